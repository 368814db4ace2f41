// zivudezd's drain at shutdown: a running delivery is waited for after the
// first signal and cut short by a second one, and its result is stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

// A raw printer that accepts one connection and reads nothing until told.
// Its waits end when it goes, also while the daemon holds the connection.
class StalledPrinter {
 public:
  StalledPrinter() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      const int conn = AcceptBefore(fd_, kNoDeadline, stop_.fd());
      if (conn < 0) return;
      // The daemon records the start of sending before its first byte:
      // once a byte is here the delivery is sending.
      char first;
      if (ReadableBefore(conn, kNoDeadline, stop_.fd()) && ::recv(conn, &first, 1, MSG_PEEK) == 1) sending_ = true;
      if (ReadableBefore(drain_.fd(), kNoDeadline, stop_.fd())) (void)ReadToEnd(conn, kNoDeadline, stop_.fd());
      ::close(conn);
    });
  }
  ~StalledPrinter() {
    stop_.Raise();
    thread_.join();
    ::close(fd_);
  }
  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  // Until the first bytes of the document have come.
  bool WaitSending(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!sending_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return sending_;
  }
  // Reads the rest of the document, to the daemon's end of it.
  void Drain() { drain_.Raise(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> sending_{false};
  StopPipe drain_;
  StopPipe stop_;
  std::thread thread_;
};

// Writes a socket printer and one queued 48 MiB job into a fresh data
// directory through the store; returns the job id.
std::string PrepareJob(const std::string& data, const std::string& uri) {
  auto store = queue::OpenDatabase(data, "");
  EXPECT_TRUE(store) << store.error().message();
  queue::Printer p;
  p.name = "raw";
  p.uri = uri;
  p.formats = {"application/octet-stream"};
  auto printer = (*store)->AddPrinter(base::Background(), p);
  EXPECT_TRUE(printer);
  std::string doc(48 << 20, 'x');
  auto job = (*store)->SubmitOptions(base::Background(), printer->id, "alice@example.com", "big",
                                     "application/octet-stream", queue::StringReader(doc), {});
  EXPECT_TRUE(job) << job.error().message();
  EXPECT_TRUE((*store)->Close());
  return job->id;
}

queue::Job StoredJob(const std::string& data, const std::string& id) {
  auto store = queue::OpenDatabase(data, "");
  auto job = (*store)->Job(base::Background(), id);
  EXPECT_TRUE(job);
  (void)(*store)->Close();
  return *job;
}

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + std::string(40, 'k'), "PATH=/usr/bin:/bin"}; }

// The daemon on a data directory whose one job goes to a stalled printer,
// sent the first signal once the delivery runs.
class DaemonDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = PrepareJob(dir_.path, printer_.uri());
    ASSERT_TRUE(p_.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir_.path}, Env()));
    ASSERT_TRUE(printer_.WaitSending(120s)) << p_.Output();
    p_.Signal(SIGTERM);
    ASSERT_TRUE(p_.WaitForOutput("waiting for in-flight deliveries")) << p_.Output();
  }

  TempDir dir_;
  StalledPrinter printer_;
  std::string id_;
  ChildProcess p_;
};

TEST_F(DaemonDrain, FirstSignalWaitsForTheDelivery) {
  EXPECT_EQ(p_.Wait(300ms), -1) << "the daemon must wait for the delivery";
  printer_.Drain();
  EXPECT_EQ(p_.Wait(30s), 0) << p_.Output();
  queue::Job job = StoredJob(dir_.path, id_);
  EXPECT_EQ(job.state, "submitted") << job.detail;
}

TEST_F(DaemonDrain, SecondSignalCutsTheDeliveryAndItsResultIsStored) {
  p_.Signal(SIGINT);
  EXPECT_EQ(p_.Wait(30s), 0) << p_.Output();
  queue::Job job = StoredJob(dir_.path, id_);
  EXPECT_EQ(job.state, "unknown");
  EXPECT_EQ(job.detail, "delivery interrupted; verify printer before resubmitting");
}

// A stop signal at any moment right after the start ends the daemon, and so
// does a second one close behind it.
TEST(DaemonSignals, SignalsRightAfterTheStartAreNeverLost) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> micros(0, 3000);
  auto spin = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros(rng));
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    ChildProcess p;
    ASSERT_TRUE(p.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path}, Env()));
    ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
    spin();
    p.Signal(SIGTERM);
    if (round % 2 == 1) {
      spin();
      p.Signal(SIGINT);
    }
    ASSERT_EQ(p.Wait(30s), 0) << p.Output();
  }
}

}  // namespace
}  // namespace zivudez::e2e
