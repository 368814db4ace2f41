/*
 * Starts real system programs through Run and checks what comes back: exit status, captured or
 * forwarded output, error text and the processes left behind. A typical test fills a Spec, often
 * by way of Sh, hands it to Run with a context and compares the outcome. Where a descendant
 * outlives the child, the script writes its pid to a file in a TempDir, and the test reads it with
 * WaitForPid and reaps the process. The tests share process-wide state, namely signal
 * dispositions, the signal mask, the subreaper flag and the set of children, so they must run one
 * after another within a process.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zivudez::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Resolves a program against the caller's own PATH. A miss records a failure but does not stop the
// test: the bare name is returned and the start that follows fails as well. The streamed error
// text is evaluated only when the check fails, so error() is not called on a found result.
std::string Tool(std::string_view name) {
  const char* path = ::getenv("PATH");
  auto found = LookPath(name, path != nullptr ? path : "/usr/bin:/bin");
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : std::string(name);
}

// The shell itself is found through the test's PATH, while the commands inside the script are
// found through the fixed PATH in env. argv[2] holds the script, and a test may replace it later.
Spec Sh(std::string script) {
  Spec spec;
  spec.path = Tool("sh");
  spec.argv = {"sh", "-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin"};
  // 1 << 20 is 1,048,576 bytes for each stream. Tests with larger output raise the cap, and
  // CapsCutOutputAndReportIt expects exactly this size for its cut stderr.
  spec.stdout_cap = 1 << 20;
  spec.stderr_cap = 1 << 20;
  return spec;
}

// Owns a fresh directory for one scope. The destructor also runs when an ASSERT returns early, so
// files do not pile up, and nothing inside may be needed after the scope ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets a writable string and
    // not a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that does not exist yet reads as an empty string, which lets WaitForPid poll before the
// child has created it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a file to hold a line (a pid written by a child).
pid_t WaitForPid(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadText(path);
    // The newline is the last byte echo writes, so its presence shows the number is whole. A read
    // that catches only "12" of "1234\n" goes round again.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::yield();
  }
  ADD_FAILURE() << "no pid in " << path;
  // Callers check for a positive pid before using the result, because kill with -1 would signal
  // every process the user may signal.
  return -1;
}

// Reaps `pid` (a child, or an orphan handed to us as subreaper) and returns
// its wait status; fails instead of hanging when it does not end.
int ReapWithin(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the process still runs, which lets the loop watch the deadline. A
    // blocking wait could hang the whole test run.
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) return status;
    // ECHILD lands here when the pid is no child of ours, for instance an orphan whose parent died
    // before the subreaper flag was set.
    if (rc < 0) {
      ADD_FAILURE() << "waitpid " << pid << ": " << ::strerror(errno);
      return -1;
    }
    std::this_thread::yield();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "process " << pid << " is still running";
  return -1;
}

// Every child of this process has been reaped.
void ExpectNoChildren() {
  int status;
  // With WNOHANG the call gives 0 for a running child and a pid for a zombie. It gives -1 with
  // ECHILD only when no child of either sort exists.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child or zombie is left";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, ExitStatusAndSignal) {
  // The two ways of ending exclude each other: a normal exit has signal 0, and a death by signal
  // has exit_code -1.
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string describe;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: Terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: Killed"},
  };
  for (const auto& c : cases) {
    auto outcome = process::Run(base::Background(), Sh(c.script));
    // A child that fails or is killed still yields an outcome. The error side of the result is for
    // runs that could not be carried out or observed.
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(outcome->signal, c.signal) << c.script;
    EXPECT_EQ(outcome->Success(), c.exit_code == 0) << c.script;
    EXPECT_EQ(outcome->Describe(), c.describe);
  }
  ExpectNoChildren();
}

TEST(Run, ArgumentsAndEnvironmentExactlyAsGiven) {
  // Puts a variable into the caller's environment that the child must not inherit. The check
  // compares the whole output of env, so one extra variable or a changed order fails it.
  ASSERT_EQ(::setenv("ZIVUDEZ_PROCESS_TEST_SECRET", "leaked", 1), 0);
  Spec spec;
  spec.path = Tool("env");
  spec.argv = {"env"};
  spec.env = {"A=1", "B=two words", "EMPTY="};
  spec.stdout_cap = 4096;
  auto outcome = process::Run(base::Background(), spec);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "A=1\nB=two words\nEMPTY=\n");

  // No shell sees the arguments: metacharacters arrive verbatim.
  spec.path = Tool("printf");
  // printf repeats its format for each remaining argument, so five arguments give five bracketed
  // lines. The empty last one must arrive too and prints "[]".
  spec.argv = {"printf", "[%s]\n", "a b", "$HOME", "; rm -rf /", "`id`", ""};
  outcome = process::Run(base::Background(), spec);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "[a b]\n[$HOME]\n[; rm -rf /]\n[`id`]\n[]\n");
}

TEST(Run, StartFailuresAreClearErrors) {
  TempDir dir;
  // The first four cases fail in a system call, and the message names the operation and the path.
  // The last four are contradictions or gaps in the Spec itself. The NUL case passes a length of
  // 3, since the literal would otherwise end at "a".
  struct Case {
    Spec spec;
    std::string message;
  } cases[] = {
      {Spec{.path = "/nonexistent/prog", .argv = {"prog"}}, "exec /nonexistent/prog: No such file or directory"},
      {Spec{.path = dir.path(), .argv = {"dir"}}, "exec " + dir.path() + ": Permission denied"},
      {Spec{.path = Tool("true"), .argv = {"true"}, .dir = dir.Join("missing")},
       "chdir " + dir.Join("missing") + ": No such file or directory"},
      {Spec{.path = Tool("true"), .argv = {"true"}, .stdin_path = dir.Join("missing")},
       "open " + dir.Join("missing") + ": No such file or directory"},
      {Spec{.path = Tool("true"), .argv = {}}, "empty argument list"},
      {Spec{.path = Tool("true"), .argv = {"true", std::string("a\0b", 3)}}, "NUL byte in argument"},
      {Spec{.path = Tool("true"), .argv = {"true"}, .stdin_bytes = "x", .stdin_path = "/dev/null"}, "both"},
      {Spec{.path = Tool("true"), .argv = {"true"}, .stdout_fd = 1}, "stdout_cap must be positive"},
  };
  for (const auto& c : cases) {
    auto outcome = process::Run(base::Background(), c.spec);
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_THAT(outcome.error().message(), HasSubstr(c.message));
  }
  // A start that failed must not leave an unreaped child behind either.
  ExpectNoChildren();
}

TEST(Run, WorkingDirectoryAndStandardInput) {
  TempDir dir;
  // pwd shows the working directory, then cat sends stdin back while it is still arriving. Writing
  // all the input before reading any output would block both sides once the pipes are full.
  Spec spec = Sh("pwd; cat");
  spec.dir = dir.path();
  std::string big(3 << 20, 'x');  // far more than a pipe holds
  // Marks the start of each 4096-byte block so that lost or swapped blocks show up: offset 0 gets
  // 'a', 4096 gets 'o' (4096 % 26 is 14) and 8192 gets 'c'.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  spec.stdin_bytes = big;
  // The echoed 3 MiB and the directory line would not fit in the 1 MiB that Sh sets.
  spec.stdout_cap = 4 << 20;
  auto outcome = process::Run(base::Background(), spec);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, dir.path() + "\n" + big);

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the child opens it.
  std::ofstream(dir.Join("order.json")) << "{\"Input\":\"doc.pdf\"}";
  spec = Sh("cat");
  spec.stdin_path = dir.Join("order.json");
  outcome = process::Run(base::Background(), spec);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "{\"Input\":\"doc.pdf\"}");

  // Without input the child reads the null device, not our stdin.
  spec = Sh("cat; echo end");
  outcome = process::Run(base::Background(), spec);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "end\n");
}

TEST(Run, CapsCutOutputAndReportIt) {
  // Both streams far beyond a pipe's buffer, stderr first: reading them
  // one after the other would deadlock.
  auto outcome = process::Run(base::Background(), Sh("head -c 3000000 /dev/zero >&2; head -c 200000 /dev/zero; echo done >&2"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout.size(), 200000u);
  EXPECT_FALSE(outcome->stdout_exceeded);
  // The child writes 3,000,005 bytes here, counting "done\n". The first 1,048,576 are kept and the
  // rest must still be read and dropped, or head would block on a full pipe.
  EXPECT_EQ(outcome->captured_stderr.size(), 1u << 20);
  EXPECT_TRUE(outcome->stderr_exceeded);
  EXPECT_TRUE(outcome->Success()) << "a cut stream does not stop the child";

  // Output that just fills the cap is not an excess; it takes one more byte. Five bytes under a
  // cap of 5 are complete, while under a cap of 4 they become "1234" with the flag set.
  Spec exact = Sh("printf 12345");
  exact.stdout_cap = 5;
  outcome = process::Run(base::Background(), exact);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "12345");
  EXPECT_FALSE(outcome->stdout_exceeded);
  exact.stdout_cap = 4;
  outcome = process::Run(base::Background(), exact);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "1234");
  EXPECT_TRUE(outcome->stdout_exceeded);

  // A child that would print forever is killed at the cap when asked.
  Spec endless;
  endless.path = Tool("yes");
  endless.argv = {"yes"};
  endless.stdout_cap = 65536;
  endless.kill_on_stdout_cap = true;
  outcome = process::Run(base::Background(), endless);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->stdout_exceeded);
  // The kill was asked for in the Spec, so the run returns an outcome with this flag and not an
  // error.
  EXPECT_TRUE(outcome->killed_on_cap);
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_EQ(outcome->captured_stdout.size(), 65536u);
  EXPECT_EQ(outcome->captured_stdout.substr(0, 4), "y\ny\n");

  // Merged streams share the one capture.
  Spec merged = Sh("echo out; echo err >&2; echo out2");
  merged.stderr_to_stdout = true;
  outcome = process::Run(base::Background(), merged);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "out\nerr\nout2\n");
  EXPECT_EQ(outcome->captured_stderr, "");
  ExpectNoChildren();
}

TEST(Run, StreamsOutputToADescriptorUpToTheCap) {
  TempDir dir;
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    size_t bytes;
    bool exceeded;
  } cases[] = {{kLimit, false}, {kLimit + 1, true}, {0, false}};
  for (const auto& c : cases) {
    std::string path = dir.Join("document.data");
    // Each round reuses the path, so O_TRUNC is needed: without it the round with zero bytes would
    // still find the megabyte of an earlier one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The sleep keeps an exceeding child alive after its output, so that it is still there to be
    // killed. The rounds that fit drop the sleep, as they have to end by themselves with status 0.
    Spec spec = Sh("head -c " + std::to_string(c.bytes) + " /dev/zero; sleep 30");
    if (!c.exceeded) spec.argv[2] = "head -c " + std::to_string(c.bytes) + " /dev/zero";
    spec.stdout_fd = fd;
    spec.stdout_cap = kLimit;
    auto outcome = process::Run(base::Background(), spec);
    ::close(fd);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->stdout_exceeded, c.exceeded) << c.bytes;
    // kill_on_stdout_cap is not set in this Spec, yet going over the cap ends the child when the
    // output goes to a descriptor. Captured output without that option is cut and the child runs
    // on.
    EXPECT_EQ(outcome->killed_on_cap, c.exceeded) << c.bytes;
    EXPECT_EQ(outcome->Success(), !c.exceeded) << c.bytes;
    // The byte that went over the cap must not reach the file, and stdout_written has to agree
    // with what the file really holds.
    EXPECT_LE(std::filesystem::file_size(path), kLimit);
    EXPECT_EQ(std::filesystem::file_size(path), outcome->stdout_written);
    if (!c.exceeded) {
      EXPECT_EQ(outcome->stdout_written, c.bytes);
    }
  }

  // A destination that fails is an error, and the child does not go on.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Spec spec = Sh("echo data; sleep 30");
  spec.stdout_fd = full;
  spec.stdout_cap = kLimit;
  auto outcome = process::Run(base::Background(), spec);
  ::close(full);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().message(), HasSubstr("No space left on device"));
  ExpectNoChildren();
}

TEST(Run, CancelKillsTheWholeGroup) {
  // Orphaned grandchildren come back to us, so their end can be observed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  std::string pid_file = dir.Join("grandchild");
  // The grandchild holds the output pipes and would outlive a kill of the
  // child alone.
  Spec spec = Sh("sleep 1000 & echo $! > " + pid_file + "; wait");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  pid_t grandchild = -1;
  // Cancelling only after the pid has been read makes sure the grandchild exists by then. A cancel
  // on a timer might come before the shell has started it.
  std::thread canceller([&, cancel = cancel] {
    grandchild = WaitForPid(pid_file);
    cancel();
  });
  auto outcome = process::Run(ctx, spec);
  // The join comes before the first ASSERT, because returning with a joinable thread would
  // terminate the program. It also makes the thread's write to grandchild visible here.
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().Is(base::ErrCanceled)) << outcome.error().message();
  EXPECT_EQ(outcome.error().kind(), base::Kind::kCanceled);
  ASSERT_GT(grandchild, 0);
  // With the shell dead the grandchild has become our child, so its wait status can be read.
  // SIGKILL there shows that the kill reached the whole group.
  int status = ReapWithin(grandchild, 60s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "grandchild status " << status;
  ExpectNoChildren();
  // Clears the process-wide flag so that later tests do not receive orphans.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(Run, DeadlineEndsTheRunAsTimeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto started = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so there is one process to kill and no orphan to collect.
  auto outcome = process::Run(ctx, Sh("exec sleep 1000"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().Is(base::ErrDeadlineExceeded)) << outcome.error().message();
  EXPECT_EQ(outcome.error().kind(), base::Kind::kTimeout);
  // The bound is loose on purpose: it only has to tell a 200 ms deadline from the 1000 s sleep,
  // even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ExpectNoChildren();

  // A context that has already ended starts nothing.
  outcome = process::Run(ctx, Sh("exit 0"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), base::Kind::kTimeout);
}

TEST(Run, OutputHeldOpenOutsideTheGroupFailsAfterTheDrainTime) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  std::string pid_file = dir.Join("escaped");
  // The child exits once the grandchild has left its process group.
  Spec spec = Sh(Tool("setsid") + " sh -c 'echo $$ > " + pid_file + "; exec sleep 1000' & until [ -s " + pid_file +
                 " ]; do :; done");
  spec.drain_timeout = 100ms;
  auto outcome = process::Run(base::Background(), spec);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().message(), HasSubstr("output still open after the process exited"));
  // A kill of the child's group cannot reach this process, so the test has to end it and reap it
  // itself.
  pid_t escaped = WaitForPid(pid_file);
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
  ASSERT_EQ(::waitpid(escaped, nullptr, 0), escaped);
  ExpectNoChildren();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(Run, OutputOfWhatTheChildLeftRunningIsDrainedThenTheGroupIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  std::string pid_file = dir.Join("writer");
  // The child exits at once; a background writer in its group goes on.
  auto spec_with = [&](std::string background) {
    // For a parenthesised command $! is the pid of the subshell, the process that prints B and
    // whose status is checked below.
    Spec spec = Sh("printf A; " + background + " & echo $! > " + pid_file);
    spec.drain_timeout = 30s;  // far more than the late writer's 0.3 s, however slow the machine
    return spec;
  };

  auto late = process::Run(base::Background(), spec_with("(sleep 0.3; printf B)"));
  ASSERT_TRUE(late) << late.error().message();
  // A comes from the child and B about 0.3 s later from the writer, after the child has exited.
  // Success still goes by the child's own status.
  EXPECT_EQ(late->captured_stdout, "AB");
  EXPECT_TRUE(late->Success());
  pid_t writer = WaitForPid(pid_file);
  ASSERT_GT(writer, 0);
  int status = ReapWithin(writer, 60s);
  // An exit with status 0 shows that the writer finished by itself and was not cut off by the kill
  // of the group.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;

  // A writer that holds the output past the drain time fails the run and is
  // killed with the group.
  std::filesystem::remove(pid_file);
  Spec held = spec_with("sleep 1000");
  held.drain_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto failed = process::Run(base::Background(), held);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("output still open after the process exited"));
  // The lower bound shows that the drain time was really waited out. There is no upper bound,
  // since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  writer = WaitForPid(pid_file);
  ASSERT_GT(writer, 0);
  status = ReapWithin(writer, 60s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer status " << status;
  ExpectNoChildren();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(Run, ChildStartsClean) {
  // The caller ignores SIGPIPE and blocks signals, and holds a descriptor
  // without close-on-exec; none of it reaches the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  ::sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // F_DUPFD takes the lowest free number from 100 up and clears close-on-exec on the copy. The
  // high number cannot be mistaken for one of the child's own descriptors.
  int leaked = ::fcntl(null_fd, F_DUPFD, 100);  // close-on-exec not set
  ::close(null_fd);
  ASSERT_GE(leaked, 100);

  // The programs look at themselves; a shell would show its own changing
  // mask instead.
  auto run = [](std::vector<std::string> argv) {
    Spec spec{.path = Tool(argv[0]), .argv = argv, .stdout_cap = 65536};
    auto outcome = process::Run(base::Background(), spec);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? outcome->captured_stdout : std::string();
  };
  std::string status = run({"cat", "/proc/self/status"});
  std::string fds = run({"ls", "/proc/self/fd"});
  std::string stat = run({"cat", "/proc/self/stat"});

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The fields are hexadecimal bit sets in which signal n is bit n-1. An inherited mask would show
  // SIGTERM (15) as 4000, and an inherited SIGPIPE (13) would show as 1000 in SigIgn.
  EXPECT_THAT(status, HasSubstr("\nSigBlk:\t0000000000000000\n"));
  EXPECT_THAT(status, HasSubstr("\nSigIgn:\t0000000000000000\n"));
  // ls holds one more descriptor for the directory it lists.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
  // The child leads a process group of its own: pgrp (field 5) is its pid.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  // The program name in field 2 may itself hold spaces or parentheses, so reading starts after the
  // last ')'. From "42 (cat) R 7 42" this takes R, 7 and 42, and the last must equal the 42 at the
  // front.
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, stat.substr(0, stat.find(' ')));
}

TEST(Run, LostExitStatusIsAnError) {
  // With SIGCHLD ignored the kernel reaps the child itself; the run must
  // not report the unknown status as a success.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto outcome = process::Run(base::Background(), Sh("exit 0"));
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(outcome);
  // This is the text for ECHILD, which waitpid gives when there is no status left to collect.
  EXPECT_THAT(outcome.error().message(), HasSubstr("No child processes"));
}

TEST(Run, AddressSpaceLimit) {
  // The first ulimit prints the soft limit and the second the hard one, both in KiB: 256u << 20
  // bytes divided by 1024 is 262144.
  Spec spec = Sh("ulimit -v; ulimit -H -v");
  spec.address_space_limit = 256u << 20;
  auto outcome = process::Run(base::Background(), spec);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->captured_stdout, "262144\n262144\n");
}

TEST(LookPath, FindsExecutableFilesOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("a/tool"));  // a directory is no program
  std::filesystem::create_directories(dir.Join("b"));
  std::filesystem::create_directories(dir.Join("c"));
  std::ofstream(dir.Join("b/tool")) << "#!/bin/sh\n";  // not executable
  std::ofstream(dir.Join("c/tool")) << "#!/bin/sh\n";
  ::chmod(dir.Join("c/tool").c_str(), 0755);
  // The directory in a and the plain file in b have the right name and must be passed over. The
  // empty and the relative entry must not end the search before it gets to c.
  std::string search = dir.Join("a") + ":" + dir.Join("b") + "::relative:" + dir.Join("c");

  auto found = LookPath("tool", search);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir.Join("c/tool"));
  // A name that is already a path is found without the search list, which is empty here.
  EXPECT_EQ(*LookPath(dir.Join("c/tool"), ""), dir.Join("c/tool"));

  // The four misses are a name with only unusable matches, an absent name, an empty name and an
  // empty search list. They all give the same error.
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"tool", dir.Join("a") + ":" + dir.Join("b")}, {"missing", search}, {"", search}, {"tool", ""}}) {
    auto missing = LookPath(name, path);
    ASSERT_FALSE(missing) << name << " in " << path;
    EXPECT_TRUE(missing.error().Is(ErrNotFound));
  }
}

TEST(SelfExecutable, NamesThisTestProgram) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self) << self.error().message();
  // Only the last component is compared, as the build directory varies. Renaming the test binary
  // breaks this check.
  EXPECT_EQ(std::filesystem::path(*self).filename(), "process_test");
}

}  // namespace
}  // namespace zivudez::process
