// The job store's durability through the real daemon on SQLite, with the
// disk's answers to fsync and fdatasync changed by a preloaded library
// (sync_shim.cpp):
//  - one failed sync of the log, of a document or of the spool directory:
//    that upload answers 503, nothing later is taken, the daemon exits with
//    an error naming the file and the errno, and after a restart every job
//    answered 201 is there with its document and none sent later is;
//  - one failed sync of the scan store's log stops the daemon the same way,
//    and the next start serves scans;
//  - a full disk under intake for a minute leaves a line per cause a
//    minute, with the count of the repeats;
//  - a data directory in memory is warned about at start.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/small_disk.h"
#include "tests/support/build_paths.h"
#include "tests/support/skip.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kShim = std::string(ZIVUDEZ_BINARY_DIR) + "/lib/libzivudez_sync_shim.so";
const std::string kToken(32, 'k');
const std::string kDocument = "%PDF-1.4\n% durable\n";

// A job store in `data` with one paused printer (nothing is delivered: the
// jobs stay queued); its id, "" after a failure.
std::string SeedPausedPrinter(const std::string& data) {
  auto store = queue::OpenDatabase(data, "");
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return "";
  queue::Printer p;
  p.name = "hall";
  p.uri = "socket://127.0.0.1:9";
  p.formats = {"application/pdf"};
  p.paused = true;
  auto added = (*store)->AddPrinter(base::Background(), p);
  EXPECT_TRUE(added) << added.error().message();
  EXPECT_TRUE((*store)->Close());
  return added ? added->id : "";
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path + "/data";
    arm_ = dir_.path + "/arm";
    printer_ = SeedPausedPrinter(data_);
    ASSERT_FALSE(printer_.empty());
  }

  // The daemon on the data directory; with `files` and `mode`, its syncs of
  // those files change once the arm file exists.
  void Start(ChildProcess& daemon, const std::string& files = "", const std::string& mode = "") {
    std::vector<std::string> env = {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!files.empty()) {
      // The sanitizer's runtime would otherwise insist on coming first.
      env.insert(env.end(), {"LD_PRELOAD=" + kShim, "ASAN_OPTIONS=verify_asan_link_order=0",
                             "ZIVUDEZ_SYNC_FILES=" + files, "ZIVUDEZ_SYNC_ARM=" + arm_, "ZIVUDEZ_SYNC_MODE=" + mode});
    }
    ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_}, env));
    ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
    base_ = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.Output()));
  }

  // An upload titled `title`: its status (0 when no answer came) and body.
  std::pair<int, std::string> Upload(const std::string& title) {
    httpclient::Request req;
    req.method = "POST";
    req.url = base_ + "/api/jobs?printer=" + printer_ + "&title=" + title;
    req.headers.Add("Authorization", "Bearer " + kToken);
    req.headers.Add("Content-Type", "application/pdf");
    req.body = kDocument;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto resp = client_.Do(ctx, req);
    cancel();
    if (!resp) return {0, resp.error().message()};
    return {resp->status, resp->body};
  }

  // Titles of the jobs the daemon lists, by job id.
  std::map<std::string, std::string> Listed() {
    httpclient::Response r = CallAPI(client_, base_ + "/api/jobs", "GET", "Bearer " + kToken);
    std::map<std::string, std::string> out;
    auto jobs = base::ParseJSON(r.body);
    if (!jobs || !jobs->is_array()) {
      ADD_FAILURE() << "job list: " << r.status << " " << r.body;
      return out;
    }
    for (const auto& job : *jobs) out[job["id"].get<std::string>()] = job["title"].get<std::string>();
    return out;
  }

  static std::string Id(const std::string& body) {
    auto job = base::ParseJSON(body);
    return job && job->contains("id") ? (*job)["id"].get<std::string>() : "";
  }

  void Touch(const std::string& path) { std::ofstream(path) << ""; }

  TempDir dir_;
  std::string data_, arm_, printer_, base_;
  httpclient::Client client_{{}};
};

TEST_F(Durability, OneFailedSyncStopsTheDaemonAndCostsNoAnsweredJob) {
  struct Case {
    const char* name;
    std::string files;  // as /proc/self/fd names them
    bool may_exist;     // the failed upload's commit may have reached the disk
    std::string mode = "fail";
  };
  const Case cases[] = {
      {"log", "*/queue.db-wal", true},
      // A write the library only returns, where a sync it also logs.
      {"log write", "*/queue.db-wal", true, "fail-write"},
      // A document is made unnamed ("#<inode>"), then named by the job.
      {"document", "*/spool/[#0-9a-f]*", false},
      {"spool directory", "*/spool", false},
      {"marks directory", "*/spool/.uploads", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(arm_);
    std::map<std::string, std::string> answered;  // id → title
    {
      ChildProcess daemon;
      Start(daemon, c.files, c.mode);
      for (int i = 0; i < 4; ++i) {
        const std::string title = std::string("ok-") + std::to_string(i);
        auto [status, body] = Upload(title);
        ASSERT_EQ(status, 201) << body;
        answered[Id(body)] = title;
      }
      Touch(arm_);
      auto [status, body] = Upload("failed");
      EXPECT_EQ(status, 503) << body;
      EXPECT_EQ(body, c.may_exist ? "outcome unknown; check the job list before sending again\n"
                                  : "database stopped after a failed disk write\n");
      // Nothing more is taken: refused while the daemon stops, or no answer.
      for (int i = 0; i < 3; ++i) {
        auto [later, text] = Upload("later");
        EXPECT_NE(later, 201) << text;
      }
      EXPECT_EQ(daemon.Wait(60s), 1) << daemon.Output();
      const std::string out = daemon.Output();
      EXPECT_NE(out.find("job store stopped after a failed disk write"), std::string::npos) << out;
      // The one line of the stop names the file and the errno.
      const size_t stop = out.find("msg=\"zivudezd stopped\"");
      ASSERT_NE(stop, std::string::npos) << out;
      const std::string line = out.substr(stop, out.find('\n', stop) - stop);
      EXPECT_NE(line.find("Input/output error"), std::string::npos) << line;
      EXPECT_NE(line.find(c.may_exist ? "/queue.db-wal" : "/spool"), std::string::npos) << line;
    }

    ChildProcess daemon;
    Start(daemon);
    const std::map<std::string, std::string> listed = Listed();
    for (const auto& [id, title] : answered) {
      ASSERT_TRUE(listed.count(id)) << title << " " << id << " was answered 201 and is gone";
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size(data_ + "/spool/" + id + ".data", ec), kDocument.size()) << title;
    }
    for (const auto& [id, title] : listed) {
      EXPECT_NE(title, "later") << id;
      if (!c.may_exist) {
        EXPECT_NE(title, "failed") << id;
      }
      if (!answered.count(id)) answered[id] = title;  // the failed one, committed after all
    }
    // Every document in the spool belongs to a listed job.
    for (const auto& entry : std::filesystem::directory_iterator(data_ + "/spool")) {
      const std::string name = entry.path().filename().string();
      if (name == ".uploads") continue;
      EXPECT_TRUE(name.size() == 37 && listed.count(name.substr(0, 32))) << "left in the spool: " << name;
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Output();
  }
}

TEST_F(Durability, OneFailedSyncOfTheScanStoreStopsTheDaemon) {
  // A scan filed through the WebDAV inbox with a scanner's device token:
  // its status and body.
  std::string scanner, device_token;
  auto file_scan = [&](const std::string& name) {
    httpclient::Request req;
    req.method = "PUT";
    req.url = base_ + "/inbox/" + scanner + "/" + name;
    req.headers.Add("Authorization", "Basic " + base::Base64Encode(scanner + ":" + device_token));
    req.body = kDocument + "%%EOF\n";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto resp = client_.Do(ctx, req);
    cancel();
    return resp ? std::make_pair(resp->status, resp->body) : std::make_pair(0, resp.error().message());
  };
  // The titles of the scans listed; each listed scan has its document.
  auto titles = [&] {
    httpclient::Response r = CallAPI(client_, base_ + "/api/scans", "GET", "Bearer " + kToken);
    std::set<std::string> out;
    auto scans = base::ParseJSON(r.body);
    EXPECT_TRUE(scans && scans->is_array()) << r.status << " " << r.body;
    if (!scans || !scans->is_array()) return out;
    for (const auto& scan : *scans) {
      const std::string title = scan["title"], id = scan["id"];
      out.insert(title);
      httpclient::Response doc =
          CallAPI(client_, base_ + "/api/scans/" + id + "/document", "GET", "Bearer " + kToken);
      EXPECT_EQ(doc.status, 200) << title << ": " << doc.body;
    }
    return out;
  };
  {
    ChildProcess daemon;
    Start(daemon, "*/scans/scans.db-wal", "fail");
    httpclient::Response added = CallAPI(client_, base_ + "/api/scanners", "POST", "Bearer " + kToken,
                                         R"({"name":"Lobby","uri":"http://192.0.2.5/eSCL"})", "application/json");
    ASSERT_EQ(added.status, 200) << added.body;
    auto json = base::ParseJSON(added.body);
    ASSERT_TRUE(json);
    scanner = (*json)["id"];
    device_token = (*json)["device_token"];
    auto [first, first_body] = file_scan("first.pdf");
    ASSERT_EQ(first, 201) << first_body;
    Touch(arm_);
    auto [failed, body] = file_scan("failed.pdf");
    EXPECT_EQ(failed, 503) << body;
    EXPECT_EQ(daemon.Wait(60s), 1) << daemon.Output();
    const std::string out = daemon.Output();
    EXPECT_NE(out.find("scan store stopped after a failed disk write"), std::string::npos) << out;
    EXPECT_NE(out.find("/scans/scans.db-wal"), std::string::npos) << out;
    EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
  }
  ChildProcess daemon;
  Start(daemon);
  auto [again, body] = file_scan("after.pdf");
  EXPECT_EQ(again, 201) << body;
  const std::set<std::string> listed = titles();
  EXPECT_TRUE(listed.count("first.pdf") && listed.count("after.pdf")) << daemon.Output();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Output();
}

// Every upload on a full disk is refused (its body finds no room, or its
// document none); the log tells the cause once a minute, the count of the
// repeats with it, not once per upload.
TEST(FullDisk, IntakeForAMinuteLeavesALinePerMinute) {
  ZV_REQUIRE_ROOT("a disk of its own");
  SmallDisk disk;
  std::string why;
  ASSERT_TRUE(disk.Mount(32 << 20, &why)) << why;
  const std::string data = disk.path() + "/data";
  const std::string printer = SeedPausedPrinter(data);
  ASSERT_FALSE(printer.empty());
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data},
                           {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.Output())) +
                          "/api/jobs?printer=" + printer;
  httpclient::Client client({});
  const std::string document = "%PDF-1.4\n" + std::string(64 << 10, 'x') + "\n%%EOF\n";
  ASSERT_EQ(CallAPI(client, url, "POST", "Bearer " + kToken, document, "application/pdf").status, 201);
  ASSERT_TRUE(disk.Fill(0, &why)) << why;

  int refused = 0;
  for (const auto end = std::chrono::steady_clock::now() + 62s; std::chrono::steady_clock::now() < end; ++refused) {
    httpclient::Response r = CallAPI(client, url, "POST", "Bearer " + kToken, document, "application/pdf");
    ASSERT_NE(r.status, 201) << r.body;
  }
  std::vector<std::string> lines;
  std::istringstream out(daemon.Output());
  for (std::string line; std::getline(out, line);)
    if (line.find("msg=\"job intake failed\"") != std::string::npos ||
        line.find("msg=\"http: request body could not be stored\"") != std::string::npos)
      lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << refused << " refused\n" << daemon.Output();
  EXPECT_LE(lines.size(), 3u) << refused << " refused\n" << daemon.Output();
  for (const std::string& line : lines) EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
  const size_t at = lines.back().find(" repeats=");
  ASSERT_NE(at, std::string::npos) << lines.back();
  EXPECT_GT(std::stoll(lines.back().substr(at + 9)), refused / 2) << lines.back();
  disk.Free();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Output();
}

TEST(DataDirectory, OneInMemoryIsWarnedAboutAtStart) {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) ZV_CANNOT_RUN("no tmpfs at /dev/shm");
  char tmpl[] = "/dev/shm/zivudez-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  TempDir on_disk;
  ASSERT_FALSE(InMemory(on_disk.path)) << on_disk.path << " is in memory: the quiet case needs a disk";
  struct Case {
    std::string data;
    bool warned;
  } cases[] = {{std::string(tmpl) + "/data", true}, {on_disk.path + "/data", false}};
  for (const Case& c : cases) {
    ChildProcess daemon;
    ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", c.data},
                             {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
    const std::string out = daemon.Output();
    EXPECT_EQ(out.find("level=WARN msg=\"jobs do not survive a power loss\" data=" + c.data + " filesystem=tmpfs") !=
                  std::string::npos,
              c.warned)
        << out;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Output();
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zivudez::e2e
