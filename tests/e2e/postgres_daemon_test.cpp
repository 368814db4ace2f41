// zivudezd on PostgreSQL: the DSN file, the instance lock that keeps a
// second daemon off the same database (at start, and after a cut between
// the first daemon and the server), and a delivery result written across a
// stop and start of the server.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "platform/ipp/ipp.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/postgres.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + std::string(32, 'p'), "PATH=/usr/bin:/bin"}; }

std::string WriteDSN(const std::string& dir, const std::string& dsn, mode_t mode) {
  std::string path = dir + "/pg.dsn";
  std::ofstream(path) << "\n" << dsn << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

std::vector<std::string> Args(const std::string& data, const std::string& dsn_file) {
  return {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data, "-postgres-dsn-file", dsn_file};
}

TEST(DaemonPostgres, RunsOnPostgresAndHoldsTheInstanceLock) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  TempDir dir;
  std::string dsn = WriteDSN(dir.path, pg->VerifiedDSN(pg->NewDatabase()), 0600);

  ChildProcess first;
  ASSERT_TRUE(first.Start(kBinary, Args(dir.path + "/a", dsn), Env()));
  ASSERT_TRUE(first.WaitForOutput("Zivudez listening")) << first.Output();
  // The scan store lives in the same database; its directory has no SQLite file.
  struct stat scans {};
  ASSERT_EQ(::stat((dir.path + "/a/scans").c_str(), &scans), 0);
  EXPECT_EQ(scans.st_mode & 0777, 0700u);
  EXPECT_NE(::access((dir.path + "/a/scans/scans.db").c_str(), F_OK), 0);

  // Another data directory, the same database: refused by the instance lock.
  ChildProcess second;
  ASSERT_TRUE(second.Start(kBinary, Args(dir.path + "/b", dsn), Env()));
  EXPECT_EQ(second.Wait(30s), 1);
  EXPECT_NE(second.Output().find("PostgreSQL installation is already in use"), std::string::npos) << second.Output();

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s), 0) << first.Output();

  ChildProcess third;
  ASSERT_TRUE(third.Start(kBinary, Args(dir.path + "/b", dsn), Env()));
  EXPECT_TRUE(third.WaitForOutput("Zivudez listening")) << third.Output();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(20s), 0) << third.Output();
}

// A TCP relay on loopback to PostgreSQL whose connections can be cut: Cut
// resets every relayed connection and refuses new ones until Mend.
class CuttableRelay {
 public:
  explicit CuttableRelay(int upstream_port) : upstream_(upstream_port) {
    fd_ = ListenLoopback(&port_, 64);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~CuttableRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    Cut();
    for (std::thread& t : pumps_) t.join();
    ::close(fd_);
  }
  CuttableRelay(const CuttableRelay&) = delete;
  CuttableRelay& operator=(const CuttableRelay&) = delete;

  int port() const { return port_; }
  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void Mend() {
    std::lock_guard lock(mu_);
    cut_ = false;
  }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(upstream_));
      std::lock_guard lock(mu_);
      if (cut_ || ::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      open_.insert(client);
      open_.insert(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (bool open = true; open && ::poll(fds, 2, -1) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    std::lock_guard lock(mu_);
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  const int upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool cut_ = false;
  std::set<int> open_;
  std::vector<std::thread> pumps_;
  std::thread accepting_;
};

// Daemon A reaches the database through a relay, daemon B directly, each
// with its own data directory. While A is cut off, B starts and takes the
// instance lock; once A is back it takes no job and stops, naming B as
// the holder. Every job either answered 201 prints once.
TEST(DaemonPostgres, ADaemonThatLostTheInstanceLockToAnotherTakesNoJobAndStops) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  TempDir dir;
  const std::string db = pg->NewDatabase();
  CuttableRelay relay(pg->port());
  std::string relayed = pg->LocalDSN(db);
  relayed.replace(relayed.find("port=" + std::to_string(pg->port())), 5 + std::to_string(pg->port()).size(),
                  "port=" + std::to_string(relay.port()));
  std::filesystem::create_directories(dir.path + "/a");
  std::filesystem::create_directories(dir.path + "/b");
  const std::string dsn_a = WriteDSN(dir.path + "/a", relayed, 0600);
  const std::string dsn_b = WriteDSN(dir.path + "/b", pg->LocalDSN(db), 0600);

  RecordingPrinter printer;
  std::string printer_id;
  {
    auto store = queue::OpenDatabase(dir.path + "/a", pg->LocalDSN(db));
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Office";
    p.uri = printer.uri();
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    printer_id = added->id;
    ASSERT_TRUE((*store)->Close());
  }

  httpclient::Client client({});
  const std::string token = "Bearer " + std::string(32, 'p');
  std::set<std::string> acknowledged;  // documents answered 201
  // An upload of a document naming `title`: its status, 0 when no answer came.
  auto upload = [&](int port, const std::string& title) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/jobs?printer=" + printer_id + "&title=" + title;
    req.headers.Add("Authorization", token);
    req.headers.Add("Content-Type", "application/pdf");
    req.body = "%PDF-1.4\n% " + title + "\n%%EOF\n";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto resp = client.Do(ctx, req);
    cancel();
    const int status = resp ? resp->status : 0;
    if (status == 201) acknowledged.insert(*req.body);
    return std::make_pair(status, resp ? resp->body : resp.error().message());
  };

  ChildProcess a;
  ASSERT_TRUE(a.Start(kBinary, Args(dir.path + "/a", dsn_a), Env()));
  ASSERT_TRUE(a.WaitForOutput("Zivudez listening")) << a.Output();
  const int port_a = ListeningPort(a.Output());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(upload(port_a, "a-" + std::to_string(i)).first, 201) << a.Output();
  ASSERT_TRUE(printer.AtLeast(3, 120s)) << a.Output();

  relay.Cut();
  // The server ends A's sessions, the lock's too, as their connections
  // close; until it has, B is refused.
  std::unique_ptr<ChildProcess> started;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    started = std::make_unique<ChildProcess>();
    ASSERT_TRUE(started->Start(kBinary, Args(dir.path + "/b", dsn_b), Env()));
    if (started->WaitForOutput("Zivudez listening", 30s)) break;
    ASSERT_EQ(started->Wait(30s), 1) << started->Output();
    ASSERT_NE(started->Output().find("PostgreSQL installation is already in use"), std::string::npos)
        << started->Output();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "A's lock outlived its connection";
  }
  ChildProcess& b = *started;
  const int port_b = ListeningPort(b.Output());
  relay.Mend();

  // A takes nothing from here on, and stops: until then it answers "try
  // again", after that nothing.
  for (int i = 0; a.Wait(0ms) == -1 && i < 200; ++i) {
    auto [status, body] = upload(port_a, "late-" + std::to_string(i));
    EXPECT_TRUE(status == 503 || status == 0) << status << " " << body;
  }
  EXPECT_EQ(a.Wait(120s), 1) << a.Output();
  const std::string out = a.Output();
  EXPECT_NE(out.find("PostgreSQL instance lock taken by another daemon"), std::string::npos) << out;
  EXPECT_NE(out.find("zivudezd pid " + std::to_string(b.pid()) + " on "), std::string::npos) << out;

  for (int i = 0; i < 3; ++i) ASSERT_EQ(upload(port_b, "b-" + std::to_string(i)).first, 201) << b.Output();
  auto printed = printer.AtLeast(acknowledged.size(), 120s);
  ASSERT_TRUE(printed) << b.Output();
  std::map<std::string, int> times;
  for (const std::string& doc : *printed) ++times[doc];
  for (const std::string& doc : acknowledged) EXPECT_EQ(times[doc], 1) << doc;
  EXPECT_EQ(printed->size(), acknowledged.size());
  // The job list holds the acknowledged jobs and nothing else.
  auto listed = base::ParseJSON(CallAPI(client, "http://127.0.0.1:" + std::to_string(port_b) + "/api/jobs", "GET",
                                        token).body);
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->size(), acknowledged.size()) << listed->dump();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(60s), 0) << b.Output();
}

// A job store in `data` on `dsn` holding a PDF printer at `uri` and two
// jobs for it; their ids, oldest first.
std::vector<std::string> SeedTwoJobs(const std::string& data, const std::string& dsn, const std::string& uri) {
  auto store = queue::OpenDatabase(data, dsn);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  queue::Printer p;
  p.name = "Office";
  p.uri = uri;
  p.formats = {"application/pdf"};
  auto added = (*store)->AddPrinter(base::Background(), p);
  EXPECT_TRUE(added) << added.error().message();
  std::vector<std::string> ids;
  for (int i = 0; added && i < 2; ++i) {
    auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "job", "application/pdf",
                                       queue::StringReader("%PDF-1.7\n%%EOF\n"), {});
    EXPECT_TRUE(job) << job.error().message();
    if (job) ids.push_back(job->id);
  }
  EXPECT_TRUE((*store)->Close());
  return ids;
}

// PostgreSQL stops while the printer holds the first job and is still down
// when the printer takes it, so that writing its result fails and is tried
// again; meanwhile the API answers at once. Once the server is back the
// result is recorded and the printer's next job is delivered after it; no
// document is sent twice.
TEST(DaemonPostgres, AResultWrittenDuringARestartIsRecordedAfterIt) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  TempDir dir;
  const std::string dsn = pg->VerifiedDSN(pg->NewDatabase());
  const std::string dsn_file = WriteDSN(dir.path, dsn, 0600);

  std::mutex mu;
  std::condition_variable cv;
  int print_jobs = 0;
  bool answer_first = false;
  peers::FakePrinter printer([&](const peers::CapturedRequest& request) -> std::optional<std::string> {
    auto asked = ipp::Decode(request.body, ipp::kMaxMessageBytes);
    if (!asked) return "";
    ipp::Message answer;
    answer.version_major = 2;
    answer.code = 0;
    answer.request_id = asked->request_id;
    answer.AddOperationGroup("en");
    if (asked->code == ipp::kGetPrinterAttributes) {
      ipp::Group& g = answer.AddGroup(ipp::GroupTag::kPrinter);
      g.Add("printer-state", ipp::Value::Enum(3));
      g.Add("printer-is-accepting-jobs", ipp::Value::Boolean(true));
    } else {
      std::unique_lock lock(mu);
      const int number = ++print_jobs;
      cv.notify_all();
      // The first job is answered only when the test says so.
      if (number == 1) cv.wait(lock, [&] { return answer_first; });
      answer.AddGroup(ipp::GroupTag::kJob).Add("job-id", ipp::Value::Integer(number));
    }
    auto encoded = ipp::Encode(answer);
    return peers::HTTPAnswer(200, encoded ? *encoded : "");
  });
  const std::vector<std::string> ids = SeedTwoJobs(dir.path + "/a", dsn, printer.Uri());
  ASSERT_EQ(ids.size(), 2u);

  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, Args(dir.path + "/a", dsn_file), Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  const std::string api = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.Output())) + "/api/jobs";
  httpclient::Client client({});
  auto job = [&](const std::string& id) {
    auto json = base::ParseJSON(CallAPI(client, api + "/" + id, "GET", "Bearer " + std::string(32, 'p')).body);
    return json ? *json : base::Json();
  };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return print_jobs == 1; })) << daemon.Output();
  }
  pg->Halt();
  {
    std::lock_guard lock(mu);
    answer_first = true;
    cv.notify_all();
  }
  const bool retried = daemon.WaitForOutput("persist delivery result", 120s);
  // Reads that need the store answer at once while it is away.
  for (const std::string& path : {std::string(), "/" + ids[0]}) {
    const auto asked = std::chrono::steady_clock::now();
    const httpclient::Response during = CallAPI(client, api + path, "GET", "Bearer " + std::string(32, 'p'));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(during.status, 503) << path << ": " << during.body;
    EXPECT_LT(took, 20s) << path;
    std::printf("GET /api/jobs%s during the outage: %d in %.2f s\n", path.c_str(), during.status,
                std::chrono::duration<double>(took).count());
  }
  std::string why;
  ASSERT_TRUE(pg->Resume(&why)) << why;
  ASSERT_TRUE(retried) << "the result write failed while the server was down\n" << daemon.Output();
  const auto back = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 180s, [&] { return print_jobs == 2; })) << daemon.Output();
  }
  std::printf("next job delivered %.1f s after the server was back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (job(ids[1]).value("state", "") != "submitted" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  for (size_t i = 0; i < ids.size(); ++i) {
    const base::Json j = job(ids[i]);
    EXPECT_EQ(j.value("state", ""), "submitted") << i << ": " << j.dump() << "\n" << daemon.Output();
    EXPECT_EQ(j.value("remote_id", ""), std::to_string(i + 1)) << i << ": in order";
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(print_jobs, 2) << "each document sent once";
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(60s), 0) << daemon.Output();
}

TEST(DaemonPostgres, DSNFileMustBePrivate) {
  TempDir dir;
  std::string dsn = WriteDSN(dir.path, "host=127.0.0.1 dbname=x", 0640);
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, Args(dir.path + "/a", dsn), Env()));
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Output().find("PostgreSQL DSN file must be a regular private file (0600), at most 64 KiB"),
            std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace zivudez::e2e
