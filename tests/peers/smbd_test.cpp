// The Samba server fixture leaves nothing running: not smbd, not the RPC
// helpers it starts in sessions of their own, not anything else a test
// started inside the fixture's network namespace.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/smbd.h"

namespace zivudez::peers {
namespace {

using namespace std::chrono_literals;

std::string Name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Running: neither gone nor a zombie waiting to be reaped.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Waits until a process named `name` is inside the namespace.
bool WaitForProcess(const NetNamespaceId& id, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const pid_t pid : ProcessesIn(id))
      if (Name(pid) == name) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SmbdPeer, StoppingTheServerEndsItsRPCHelpers) {
  ZV_REQUIRE_SMBD();
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  auto smbd = Smbd::Start(**ns);
  ASSERT_TRUE(smbd) << smbd.error().message();
  {
    // Listing the shares goes through the server service's named pipe,
    // which smbd hands to samba-dcerpcd, started on demand.
    auto inside = (*ns)->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    auto listed = RunProgram({"smbclient", "-L", "//127.0.0.1", "-U", (*smbd)->user() + "%" + (*smbd)->password(),
                              "--client-protection=encrypt", "--use-kerberos=off"},
                             "", 30s);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->status, 0) << listed->output;
    EXPECT_NE(listed->output.find("print1"), std::string::npos) << listed->output;
  }
  ASSERT_TRUE(WaitForProcess((*ns)->id(), "samba-dcerpcd"));
  std::vector<std::string> running;
  for (const pid_t pid : ProcessesIn((*ns)->id())) running.push_back(Name(pid));
  ASSERT_GT(running.size(), 2u) << "smbd, samba-dcerpcd and its workers";

  smbd->reset();
  std::vector<std::string> left;
  for (const pid_t pid : ProcessesIn((*ns)->id())) left.push_back(std::to_string(pid) + " " + Name(pid));
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST(SmbdPeer, TheNamespaceEndsWhatRunsInsideWhenItGoes) {
  ZV_REQUIRE_SMBD();
  TempDir dir;
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  const NetNamespaceId id = (*ns)->id();
  // A daemon in a session of its own, its parent gone at once.
  auto started = RunProgram({"ip", "netns", "exec", (*ns)->name(), "setsid", "-f", "sh", "-c",
                             "echo $$ >\"$0\"; exec sleep 300 </dev/null >/dev/null 2>&1", dir.File("pid")},
                            "", 10s);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(started->status, 0) << started->output;
  ASSERT_TRUE(WaitForProcess(id, "sleep"));

  ns->reset();
  EXPECT_TRUE(ProcessesIn(id).empty());
  pid_t pid = 0;
  std::ifstream(dir.File("pid")) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace zivudez::peers
