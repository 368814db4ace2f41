// A daemon killed while it accepts jobs, many times over, on each back end:
// after every restart each job it reported accepted is there with its
// document, and the spool holds no document without a job and no upload.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "internal/queue/store.h"
#include "internal/queue/store_test_util.h"
#ifdef QUEUE_TEST_POSTGRES
#include "tests/peers/postgres.h"
#endif

namespace zivudez::queue {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Start(const std::string& data, const std::string& printer, const std::string& dsn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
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

// Reads lines until `want` have come (or the stream ends); with want < 0,
// reads to the end.
void ReadLines(int fd, std::string* pending, std::map<std::string, int64_t>* accepted, int want) {
  char buf[4096];
  int got = 0;
  while (want < 0 || got < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending->append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending->find('\n')) != std::string::npos;) {
      std::istringstream line(pending->substr(0, nl));
      pending->erase(0, nl + 1);
      std::string id;
      int64_t size = 0;
      line >> id >> size;
      (*accepted)[id] = size;
      ++got;
    }
  }
}

class KillTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KillTest, AcceptedJobsSurviveSIGKILLAndNoDocumentIsLeftWithoutJob) {
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  std::string dsn;
  if (GetParam() == "postgres") {
#ifdef QUEUE_TEST_POSTGRES
    peers::Postgres* pg = nullptr;
    ZIVUDEZ_REQUIRE_POSTGRES(pg);
    dsn = pg->LocalDSN(pg->NewDatabase());
#else
    GTEST_SKIP() << "built without PostgreSQL";
#endif
  }
  std::string printer_id;
  {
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

    auto store = OpenDatabase(data, dsn);
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& [id, size] : accepted) {
      auto job = (*store)->Job(base::Background(), id);
      ASSERT_TRUE(job) << "round " << round << ": " << id << ": " << job.error().message();
      EXPECT_EQ(job->state, "queued");
      EXPECT_EQ(job->size, size);
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size((*store)->Document(id), ec), static_cast<uintmax_t>(size)) << id;
    }
    for (const auto& name : testing::SpoolNames((*store)->spool())) {
      ASSERT_TRUE(name.size() == 37 && name.substr(32) == ".data") << "round " << round << ": left in the spool: " << name;
      auto job = (*store)->Job(base::Background(), name.substr(0, 32));
      ASSERT_TRUE(job) << "round " << round << ": a document without a job: " << name;
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size((*store)->spool() + "/" + name, ec), static_cast<uintmax_t>(job->size));
    }
    int64_t jobs = 0;
    ASSERT_TRUE((*store)->db().QueryRowContext(base::Background(), "SELECT COUNT(*) FROM jobs").Scan(&jobs));
    EXPECT_LE(jobs, static_cast<int64_t>(accepted.size()) + round + 1)
        << "at most the one job in flight per kill beyond those reported";
  }
  ASSERT_GT(accepted.size(), static_cast<size_t>(kRounds));
}

INSTANTIATE_TEST_SUITE_P(Backends, KillTest, ::testing::Values(QUEUE_TEST_BACKENDS),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zivudez::queue
