// zivudezd on PostgreSQL: the DSN file, the instance lock that keeps a
// second daemon off the same database, and a delivery result written
// across a stop and start of the server.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "platform/ipp/ipp.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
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
