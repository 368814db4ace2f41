#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "platform/base/files.h"
#include "platform/base/strings.h"

extern char** environ;

namespace zivudez::process {

const base::Error ErrNotFound = base::Error::Sentinel("executable file not found in search path");

namespace {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What a child that could not reach exec reports through its error pipe.
enum class Step : int { kStdio = 1, kLimit, kChdir, kExec };
struct ChildFailure {
  Step step;
  int err;
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;             // null: keep the working directory
  int stdio[3];                // sources of descriptors 0, 1, 2; -1 for 2: copy of 1
  int report_fd;               // write end of the error pipe
  bool limit_as;
  struct rlimit as_limit;
  int max_fd;                  // for closing descriptors without close_range
};

[[noreturn]] void ChildFail(int report_fd, Step step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Moves a descriptor above the standard three so that installing 0, 1 and 2
// cannot overwrite it.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void CloseFrom(int first, int last, int max_fd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= std::min(last, max_fd); ++fd) ::close(fd);
}

[[noreturn]] void ChildMain(ChildPlan plan) {
  ::setpgid(0, 0);

  // Default dispositions for every signal (an ignored SIGPIPE would survive
  // exec otherwise); the mask, still full from the parent, is emptied last.
  // The C library's sigaction refuses the two real-time signals it keeps
  // for itself (32 and 33), yet an ignored one would be inherited across
  // exec too; the system call itself resets them all.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }

  int report = AboveStdio(plan.report_fd);
  if (report < 0) ::_exit(127);
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = AboveStdio(plan.stdio[i]);
    if (plan.stdio[i] >= 0 && src[i] < 0) ChildFail(report, Step::kStdio);
  }
  for (int i = 0; i < 3; ++i) {
    int from = src[i] >= 0 ? src[i] : 1;
    if (::dup2(from, i) < 0) ChildFail(report, Step::kStdio);
  }
  CloseFrom(3, report - 1, plan.max_fd);
  CloseFrom(report + 1, INT_MAX, plan.max_fd);

  if (plan.limit_as && ::setrlimit(RLIMIT_AS, &plan.as_limit) != 0) ChildFail(report, Step::kLimit);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFail(report, Step::kChdir);

  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(report, Step::kExec);
}

// A child from fork to reaping. Destroying one that was not reaped kills its
// group and reaps it, so no path leaves a zombie or a stray process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      KillGroup();
      Reap();
    }
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  // SIGKILL to the whole group. Before the child is reaped its pid still
  // names the group, so this can never reach another process; a group that
  // is already gone is no error.
  void KillGroup() const {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // True once the child has exited (it stays a zombie until Reap).
  bool HasExited() const {
    siginfo_t info;
    ::memset(&info, 0, sizeof info);
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid_;
  }

  void Reap() {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    // ECHILD: someone else reaped it (SIGCHLD ignored, a stray wait), and
    // its status is lost; that must not pass for an exit status of 0.
    wait_errno_ = rc < 0 ? errno : 0;
    status_ = status;
    reaped_ = true;
  }
  int wait_errno() const { return wait_errno_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  int wait_errno_ = 0;
};

base::Status CheckNoNul(std::string_view what, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return base::Error::New(fmt::format("process: NUL byte in {}", what));
  }
  return base::Ok();
}

base::Status Validate(const Spec& spec) {
  if (spec.path.empty()) return base::Error::New("process: no program path");
  if (spec.argv.empty()) return base::Error::New(fmt::format("process: empty argument list for {}", spec.path));
  ZV_TRY(CheckNoNul("program path", spec.path));
  ZV_TRY(CheckNoNul("working directory", spec.dir));
  for (const auto& arg : spec.argv) ZV_TRY(CheckNoNul("argument", arg));
  for (const auto& entry : spec.env) ZV_TRY(CheckNoNul("environment", entry));
  if (!spec.stdin_bytes.empty() && !spec.stdin_path.empty()) {
    return base::Error::New("process: both stdin_bytes and stdin_path given");
  }
  if (spec.stdout_fd >= 0 && spec.stdout_cap == 0) {
    return base::Error::New("process: stdout_cap must be positive with stdout_fd");
  }
  return base::Ok();
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

base::Result<Fd> OpenNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return base::SysError("open", "/dev/null", errno);
  return Fd(fd);
}

base::Result<Fd> OpenStdin(const Spec& spec) {
  if (!spec.stdin_path.empty()) {
    int fd = ::open(spec.stdin_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return base::SysError("open", spec.stdin_path, errno);
    return Fd(fd);
  }
  if (spec.stdin_bytes.empty()) return OpenNull(O_RDONLY);
  // An anonymous file rather than a pipe: the child reads at its own pace,
  // nothing here has to feed it, and a child that never reads cannot block
  // the run.
  Fd fd(::memfd_create("stdin", MFD_CLOEXEC));
  if (!fd) return base::SysError("memfd_create", "stdin", errno);
  ZV_TRY(base::WriteAll(fd.get(), spec.stdin_bytes));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::SysError("lseek", "stdin", errno);
  return fd;
}

struct Pipe {
  Fd read;   // ours, non-blocking
  Fd write;  // the child's
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SysError("pipe", "", errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  int flags = ::fcntl(p.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK) < 0) return base::SysError("fcntl", "pipe", errno);
  return p;
}

base::Error StartError(const Spec& spec, const ChildFailure& failure) {
  switch (failure.step) {
    case Step::kStdio:
      return base::SysError("dup2", "standard descriptors", failure.err);
    case Step::kLimit:
      return base::SysError("setrlimit", "RLIMIT_AS", failure.err);
    case Step::kChdir:
      return base::SysError("chdir", spec.dir, failure.err);
    case Step::kExec:
      break;
  }
  return base::SysError("exec", spec.path, failure.err);
}

// One output stream of the child, read in the poll loop.
struct Stream {
  Fd fd;
  std::string* captured = nullptr;  // memory form
  size_t cap = 0;
  bool* exceeded = nullptr;
  bool kill_on_cap = false;
  int dest_fd = -1;                 // streaming form
  uint64_t* written = nullptr;
};

}  // namespace

std::string Outcome::Describe() const {
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    return name != nullptr ? fmt::format("signal: {}", name) : fmt::format("signal {}", signal);
  }
  return fmt::format("exit status {}", exit_code);
}

base::Result<Outcome> Run(const base::Context& ctx, const Spec& spec) {
  ZV_TRY(Validate(spec));
  if (ctx.Done()) return ctx.Err();

  Outcome outcome;
  ZV_ASSIGN(Fd child_stdin, OpenStdin(spec));

  Stream out, err;
  Fd child_stdout, child_stderr;
  if (spec.stdout_fd >= 0 || spec.stdout_cap > 0) {
    ZV_ASSIGN(Pipe p, MakePipe());
    out.fd = std::move(p.read);
    child_stdout = std::move(p.write);
    out.cap = spec.stdout_cap;
    out.exceeded = &outcome.stdout_exceeded;
    out.kill_on_cap = spec.kill_on_stdout_cap || spec.stdout_fd >= 0;
    if (spec.stdout_fd >= 0) {
      out.dest_fd = spec.stdout_fd;
      out.written = &outcome.stdout_written;
    } else {
      out.captured = &outcome.captured_stdout;
    }
  } else {
    ZV_ASSIGN(child_stdout, OpenNull(O_WRONLY));
  }
  if (!spec.stderr_to_stdout) {
    if (spec.stderr_cap > 0) {
      ZV_ASSIGN(Pipe p, MakePipe());
      err.fd = std::move(p.read);
      child_stderr = std::move(p.write);
      err.cap = spec.stderr_cap;
      err.exceeded = &outcome.stderr_exceeded;
      err.captured = &outcome.captured_stderr;
    } else {
      ZV_ASSIGN(child_stderr, OpenNull(O_WRONLY));
    }
  }

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return base::SysError("pipe", "", errno);
  Fd report_read(report_fds[0]), report_write(report_fds[1]);

  std::vector<char*> argv = CStrings(spec.argv);
  std::vector<char*> envp = CStrings(spec.env);
  ChildPlan plan{};
  plan.path = spec.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  plan.stdio[0] = child_stdin.get();
  plan.stdio[1] = child_stdout.get();
  plan.stdio[2] = child_stderr.get();  // -1 with stderr_to_stdout
  plan.report_fd = report_write.get();
  if (spec.address_space_limit) {
    struct rlimit current;
    if (::getrlimit(RLIMIT_AS, &current) != 0) return base::SysError("getrlimit", "RLIMIT_AS", errno);
    rlim_t want = static_cast<rlim_t>(*spec.address_space_limit);
    if (current.rlim_max != RLIM_INFINITY) want = std::min(want, current.rlim_max);
    plan.limit_as = true;
    plan.as_limit.rlim_cur = want;
    plan.as_limit.rlim_max = want;
  }
  long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 ? static_cast<int>(std::min<long>(open_max, 1 << 20)) : 1024;

  // All signals stay blocked from before fork until the child has reset its
  // dispositions, so no handler of ours ever runs in the child.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) ChildMain(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::SysError("fork", spec.path, fork_errno);

  Child child(pid);
  // Also from this side, so that the group exists before either side runs on.
  ::setpgid(pid, pid);
  child_stdin.Reset();
  child_stdout.Reset();
  child_stderr.Reset();
  report_write.Reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child.Reap();
    return StartError(spec, failure);
  }
  report_read.Reset();

  // A pidfd turns the child's exit into a readable descriptor beside the
  // pipes; without one (old kernels) the loop checks every few milliseconds.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kExitPollMs = 10;

  bool ctx_ended = false;
  bool drain_expired = false;
  base::Error write_error;
  std::optional<base::TimePoint> drain_deadline;
  std::vector<char> buf(64 * 1024);

  // The exited child stays a zombie until the end of the run: its pid keeps
  // naming the group, so the final kill reaches what it left running and
  // nothing else. Until then the descendants may still finish their output.
  bool exited = false;
  auto on_exit = [&] {
    exited = true;
    drain_deadline = base::Clock::now() + spec.drain_timeout;
  };
  auto kill_on_cap = [&] {
    if (!outcome.killed_on_cap) {
      outcome.killed_on_cap = true;
      child.KillGroup();
    }
  };
  auto consume = [&](Stream& s) {
    ssize_t n;
    do {
      n = ::read(s.fd.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      s.fd.Reset();
      return;
    }
    size_t len = static_cast<size_t>(n);
    if (s.dest_fd >= 0) {
      if (*s.exceeded || write_error) return;
      if (*s.written + len > s.cap) {
        *s.exceeded = true;
        kill_on_cap();
        return;
      }
      if (auto st = base::WriteAll(s.dest_fd, std::string_view(buf.data(), len)); !st) {
        write_error = base::Error::Wrap(fmt::format("write output of {}", spec.path), st.error());
        child.KillGroup();
        return;
      }
      *s.written += len;
      return;
    }
    size_t room = s.cap - s.captured->size();
    if (len > room) {
      *s.exceeded = true;
      if (s.kill_on_cap) kill_on_cap();
    }
    s.captured->append(buf.data(), std::min(len, room));
  };

  const int done_fd = ctx.DoneFd();
  for (;;) {
    if (exited && (ctx_ended || (!out.fd && !err.fd))) break;

    pollfd fds[4];
    nfds_t nfds = 0;
    auto watch = [&](bool want, int fd) {
      if (!want) return -1;
      fds[nfds] = pollfd{fd, POLLIN, 0};
      return static_cast<int>(nfds++);
    };
    const int out_i = watch(bool(out.fd), out.fd.get());
    const int err_i = watch(bool(err.fd), err.fd.get());
    const int pid_i = watch(!exited && bool(pidfd), pidfd.get());
    const int done_i = watch(!ctx_ended && done_fd >= 0, done_fd);

    int timeout_ms = -1;
    if (drain_deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_deadline - base::Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    } else if (!pidfd) {
      timeout_ms = kExitPollMs;
    }
    int rc = ::poll(fds, nfds, timeout_ms);
    if (rc < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; end the child and report.
      int poll_errno = errno;
      child.KillGroup();
      return base::SysError("poll", spec.path, poll_errno);
    }
    auto ready = [&](int i) { return rc > 0 && i >= 0 && fds[i].revents != 0; };

    if (!ctx_ended && (ready(done_i) || ctx.Done())) {
      ctx_ended = true;
      child.KillGroup();
    }
    if (ready(out_i)) consume(out);
    if (ready(err_i)) consume(err);
    if (!exited && (ready(pid_i) || (!pidfd && child.HasExited()))) on_exit();
    if (drain_deadline && base::Clock::now() >= *drain_deadline && (out.fd || err.fd)) {
      drain_expired = true;
      break;
    }
  }
  // Nothing of the group outlives the run, whether its output closed in
  // time or not.
  child.KillGroup();
  child.Reap();

  if (child.wait_errno() != 0 && !ctx_ended) return base::SysError("wait", spec.path, child.wait_errno());
  int status = child.status();
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }

  if (outcome.killed_on_cap) return outcome;
  if (ctx_ended) return ctx.Err();
  if (write_error) return write_error;
  if (drain_expired) {
    return base::Error::New(fmt::format("{}: output still open after the process exited", spec.path));
  }
  return outcome;
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

base::Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::SysError("getcwd", "", errno);
  std::string dir = cwd;
  std::string_view rest = path;
  while (base::HasPrefix(rest, "./")) rest.remove_prefix(2);
  return dir == "/" ? "/" + std::string(rest) : dir + "/" + std::string(rest);
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  auto not_found = [&] { return base::Error::Wrap(base::Quote(name), ErrNotFound); };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (!IsExecutableFile(path)) return not_found();
    return Absolute(path);
  }
  for (const std::string& entry : base::Split(search_path, ':')) {
    // An empty or relative entry would run whatever lies in the working
    // directory; a daemon never does that.
    if (entry.empty() || entry[0] != '/') continue;
    std::string candidate = entry + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

base::Result<std::string> SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::SysError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) >= sizeof buf) return base::Error::New("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace zivudez::process
