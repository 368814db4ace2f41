// A daemon killed while it accepts jobs, many times over, on each back end:
// after every restart each job it reported accepted is there with its
// document, and the spool holds no document without a job and no upload.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "internal/database/database.h"
#include "internal/queue/store.h"
#include "internal/queue/store_test_util.h"
#ifdef QUEUE_TEST_POSTGRES
#include "tests/peers/postgres.h"
#endif
#include "tests/support/skip.h"

namespace zivudez::queue {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// With `env`, the child also gets those variables, and its standard error
// joins its output.
Child Start(const std::string& data, const std::string& printer, const std::string& dsn,
            const std::vector<std::string>& env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> vars = env;  // putenv keeps the pointers
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (!vars.empty()) ::dup2(fds[1], 2);
    for (std::string& var : vars) ::putenv(var.data());
    if (dsn.empty()) {
      ::execl(QUEUE_KILL_CHILD, QUEUE_KILL_CHILD, data.c_str(), printer.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(QUEUE_KILL_CHILD, QUEUE_KILL_CHILD, data.c_str(), printer.c_str(), dsn.c_str(),
              static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Takes the complete lines in *pending, at most `most` of them (all with
// most < 0), as "<id> <size>" of accepted jobs; returns how many it took.
int TakeLines(std::string* pending, std::map<std::string, int64_t>* accepted, int most) {
  int got = 0;
  for (size_t nl; (most < 0 || got < most) && (nl = pending->find('\n')) != std::string::npos; ++got) {
    std::istringstream line(pending->substr(0, nl));
    pending->erase(0, nl + 1);
    std::string id;
    int64_t size = 0;
    line >> id >> size;
    (*accepted)[id] = size;
  }
  return got;
}

// Takes lines, reading more as needed, until `want` have come (or the
// stream ends); with want < 0, to the end. Lines read beyond `want` stay in
// *pending for the next call.
void ReadLines(int fd, std::string* pending, std::map<std::string, int64_t>* accepted, int want) {
  char buf[4096];
  for (int got = TakeLines(pending, accepted, want); want < 0 || got < want;
       got += TakeLines(pending, accepted, want < 0 ? -1 : want - got)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending->append(buf, static_cast<size_t>(n));
  }
}

class KillTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
#ifdef QUEUE_TEST_POSTGRES
      peers::Postgres* pg = nullptr;
      ZIVUDEZ_REQUIRE_POSTGRES(pg);
      dsn = pg->LocalDSN(pg->NewDatabase());
#else
      ZV_CANNOT_RUN("built without PostgreSQL");
#endif
    }
    auto store = OpenDatabase(data, dsn);
    ASSERT_TRUE(store) << store.error().message();
    Printer p;
    p.name = "hall";
    p.uri = "socket://127.0.0.1:9100";
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added);
    printer_id = added->id;
  }

  // The store again after its writer was killed. PostgreSQL ends the
  // killed writer's session, and with it the instance lock, once it sees
  // the connection gone, which a loaded machine may take a while for.
  base::Result<std::unique_ptr<Store>> Reopen() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto store = OpenDatabase(data, dsn);
      if (store || !base::Is(store.error(), database::ErrInstanceInUse) ||
          std::chrono::steady_clock::now() >= deadline)
        return store;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // After a restart: each accepted job is there, queued, with its whole
  // document, and the spool holds nothing else.
  void CheckStore(const std::map<std::string, int64_t>& accepted, const std::string& when) {
    auto store = Reopen();
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& [id, size] : accepted) {
      auto job = (*store)->Job(base::Background(), id);
      ASSERT_TRUE(job) << when << ": " << id << ": " << job.error().message();
      EXPECT_EQ(job->state, "queued");
      EXPECT_EQ(job->size, size);
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size((*store)->Document(id), ec), static_cast<uintmax_t>(size)) << id;
    }
    for (const auto& name : testing::SpoolNames((*store)->spool())) {
      ASSERT_TRUE(name.size() == 37 && name.substr(32) == ".data") << when << ": left in the spool: " << name;
      auto job = (*store)->Job(base::Background(), name.substr(0, 32));
      ASSERT_TRUE(job) << when << ": a document without a job: " << name;
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size((*store)->spool() + "/" + name, ec), static_cast<uintmax_t>(job->size));
    }
  }

  int64_t Jobs() {
    auto store = Reopen();
    int64_t jobs = -1;
    EXPECT_TRUE(store && (*store)->db().QueryRowContext(base::Background(), "SELECT COUNT(*) FROM jobs").Scan(&jobs));
    return jobs;
  }

  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  std::string dsn;
  std::string printer_id;
};

TEST_P(KillTest, AcceptedJobsSurviveSIGKILLAndNoDocumentIsLeftWithoutJob) {

  std::mt19937 rng(std::random_device{}());
  std::map<std::string, int64_t> accepted;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    Child child = Start(data, printer_id, dsn);
    ASSERT_GT(child.pid, 0);
    std::string pending;
    ReadLines(child.out, &pending, &accepted, 1 + static_cast<int>(rng() % 8));
    // Let the next submission get somewhere between its first byte and the
    // removal of its upload name after the commit.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: status " << status;
    ReadLines(child.out, &pending, &accepted, -1);
    ::close(child.out);

    CheckStore(accepted, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    EXPECT_LE(Jobs(), static_cast<int64_t>(accepted.size()) + round + 1)
        << "at most the one job in flight per kill beyond those reported";
  }
  ASSERT_GT(accepted.size(), static_cast<size_t>(kRounds));
}

// One failed sync, answered as the kernel answers a failed write-back (the
// next sync of the file succeeds): the intake it fails answers that its
// outcome is unknown (its commit may be on disk) or that the store stopped,
// the next intake is refused, the stop names the file and the errno, and
// the next open has every job accepted before, with its document, and no
// refused one.
TEST_P(KillTest, OneFailedSyncStopsTheStoreAndCostsNoAcceptedJob) {
  struct Case {
    const char* name;
    std::string files;  // as /proc/self/fd names them
    std::string answer;
    bool sqlite_only;
  };
  const std::string unknown = "outcome unknown; check the job list before sending again";
  const std::string stopped = "database stopped after a failed disk write";
  const Case cases[] = {
      {"log", "*/queue.db-wal", unknown, true},
      // A document is made unnamed ("#<inode>"), then named by its job.
      {"document", "*/spool/[#0-9a-f]*", stopped, false},
      {"spool directory", "*/spool", stopped, false},
      {"marks directory", "*/spool/.uploads", stopped, false},
  };
  std::map<std::string, int64_t> accepted;
  int64_t unknown_jobs = 0;  // committed, though their intakes were answered "outcome unknown"
  int arms = 0;
  for (const Case& c : cases) {
    if (c.sqlite_only && !dsn.empty()) continue;
    SCOPED_TRACE(c.name);
    const std::string arm = tmp.path() + "/arm" + std::to_string(++arms);
    Child child = Start(data, printer_id, dsn,
                        {"LD_PRELOAD=" QUEUE_SYNC_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                         "ZIVUDEZ_SYNC_FILES=" + c.files, "ZIVUDEZ_SYNC_ARM=" + arm, "ZIVUDEZ_SYNC_MODE=fail"});
    ASSERT_GT(child.pid, 0);
    std::string pending;
    ReadLines(child.out, &pending, &accepted, 3);
    std::ofstream(arm) << "";
    // The child ends at the failure; one that goes on fails the case.
    std::string rest;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (pollfd pfd{child.out, POLLIN, 0}; std::chrono::steady_clock::now() < deadline;) {
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child.pid, SIGKILL);
      ADD_FAILURE() << "no sync failed: " << rest.substr(0, 2000);
    }
    ::close(child.out);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << rest;
    // Jobs accepted before the failed one came with the lines read so far.
    std::istringstream lines(pending + rest);
    std::string failure, then, cause;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("failed ")) failure = line.substr(7);
      else if (line.starts_with("then ")) then = line.substr(5);
      else if (line.starts_with("stopped ")) cause = line.substr(8);
      else if (line.starts_with("time="))  // the store's own log line
        continue;
      else if (failure.empty()) accepted[line.substr(0, 32)] = std::stoll(line.substr(33));
    }
    EXPECT_EQ(failure, c.answer) << rest;
    EXPECT_EQ(then, stopped) << rest;
    EXPECT_NE(cause.find(c.files == "*/queue.db-wal" ? "/queue.db-wal" : "/spool"), std::string::npos) << rest;
    EXPECT_NE(cause.find("Input/output error"), std::string::npos) << rest;

    CheckStore(accepted, c.name);
    if (HasFatalFailure()) return;
    // The commit whose outcome was unknown may have reached the disk; no
    // refused intake did.
    const int64_t known = static_cast<int64_t>(accepted.size()) + unknown_jobs;
    const int64_t jobs = Jobs();
    EXPECT_GE(jobs, known);
    EXPECT_LE(jobs, known + (c.answer == unknown ? 1 : 0));
    unknown_jobs += jobs - known;
  }
}

#ifndef QUEUE_TEST_POSTGRES  // the server keeps its own log
// A commit held in its log sync: no other connection sees its job or its
// event (the audit feed reads them so) before the sync is done.
TEST_P(KillTest, NoReaderSeesACommitBeforeItsLogSync) {
  const std::string arm = tmp.path() + "/arm";
  Child child = Start(data, printer_id, dsn,
                      {"LD_PRELOAD=" QUEUE_SYNC_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                       "ZIVUDEZ_SYNC_FILES=*/queue.db-wal", "ZIVUDEZ_SYNC_ARM=" + arm, "ZIVUDEZ_SYNC_MODE=hold"});
  ASSERT_GT(child.pid, 0);
  std::map<std::string, int64_t> accepted;
  std::string pending;
  ReadLines(child.out, &pending, &accepted, 2);
  std::ofstream(arm) << "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!std::filesystem::exists(arm + ".held") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(arm + ".held"));
  // The child submits one job at a time: every job committed before the
  // held one has been reported.
  for (pollfd pfd{child.out, POLLIN, 0}; ::poll(&pfd, 1, 200) > 0;) ReadLines(child.out, &pending, &accepted, 1);
  TakeLines(&pending, &accepted, -1);
  auto counts = [&] {
    auto db = database::OpenReadOnly(data + "/queue.db");
    EXPECT_TRUE(db) << db.error().message();
    int64_t jobs = -1, events = -1;
    if (db) {
      EXPECT_TRUE((*db)->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM jobs").Scan(&jobs));
      EXPECT_TRUE((*db)->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM events").Scan(&events));
    }
    return std::pair(jobs, events);
  };
  const int64_t reported = static_cast<int64_t>(accepted.size());
  EXPECT_EQ(counts(), std::pair(reported, reported));

  // The next line is the held job's, whatever the child has written after
  // it meanwhile.
  std::ofstream(arm + ".release") << "";
  ReadLines(child.out, &pending, &accepted, 1);
  EXPECT_EQ(static_cast<int64_t>(accepted.size()), reported + 1);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  EXPECT_GE(counts().first, reported + 1);
}
#endif

INSTANTIATE_TEST_SUITE_P(Backends, KillTest, ::testing::Values(QUEUE_TEST_BACKENDS),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zivudez::queue
