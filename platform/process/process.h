// Running child programs: a fixed argument vector (never a shell), an
// explicit environment, a working directory, standard input from bytes or a
// file, standard output and error captured up to caps or streamed to a
// descriptor, and a process group of its own that is killed when the
// context ends, so that nothing the child started outlives the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::process {

struct Spec {
  // The program, executed as it is (no search path, no shell). A relative
  // path is resolved in `dir`.
  std::string path{};
  // The whole argument vector, argv[0] included; it must not be empty.
  std::vector<std::string> argv{};
  // The child's complete environment ("NAME=value" entries); nothing of the
  // caller's own environment is inherited.
  std::vector<std::string> env{};
  // Working directory of the child; empty keeps the caller's.
  std::string dir{};

  // Standard input: the bytes of `stdin_bytes`, or the file `stdin_path`
  // (opened by the caller's side, so a missing file is an ordinary error),
  // or the null device when both are empty. Giving both is an error.
  std::string stdin_bytes{};
  std::string stdin_path{};

  // Standard output and error kept in memory: at most this many bytes each,
  // the rest read and dropped with the stream's `*_exceeded` flag set.
  // 0 sends the stream to the null device.
  size_t stdout_cap = 0;
  size_t stderr_cap = 0;
  // Going over `stdout_cap` also kills the process group.
  bool kill_on_stdout_cap = false;

  // Streaming form: when set, standard output is written to this descriptor
  // (not owned; a file, typically) instead of memory. At most `stdout_cap`
  // bytes are written, and `stdout_cap` must be positive: a read that would
  // go over the cap is not written at all, sets `stdout_exceeded` and kills
  // the process group.
  int stdout_fd = -1;

  // Standard error goes wherever standard output goes (same pipe, same cap).
  bool stderr_to_stdout = false;

  // RLIMIT_AS of the child, soft and hard, in bytes.
  std::optional<uint64_t> address_space_limit{};

  // How long output pipes may stay open after the child has exited: what it
  // left running may still be writing (or, outside the process group, hold
  // them for good). Past it the group is killed and the run fails.
  base::Duration drain_timeout = std::chrono::seconds(1);
};

struct Outcome {
  // Exit status when the child exited, else -1.
  int exit_code = -1;
  // The terminating signal, 0 when the child exited.
  int signal = 0;

  std::string captured_stdout{};
  std::string captured_stderr{};
  bool stdout_exceeded = false;
  bool stderr_exceeded = false;
  // Bytes written to `stdout_fd` (streaming form).
  uint64_t stdout_written = 0;
  // The runner killed the group because of a cap.
  bool killed_on_cap = false;

  bool exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && exit_code == 0; }
  // "exit status 3" or "signal: Killed".
  std::string Describe() const;
};

// Runs the program to its end. Returns the Outcome whether the child
// succeeded or not (a non-zero exit is no error of Run, nor a cap that was
// exceeded). Errors: an invalid Spec; a start failure ("exec <path>: No such
// file or directory", "chdir <dir>: ...", "open <stdin_path>: ..."); a write
// failure on `stdout_fd`; output still open `drain_timeout` after the exit;
// and, when the context ends first, the context's error (kind canceled or
// timeout), returned after the process group has been killed and the child
// reaped. When a cap killed the group, the Outcome is returned even if the
// context ended too. No thread is started and no zombie is left behind;
// once the child has exited and its output has closed (or `drain_timeout`
// has passed), the rest of its process group is killed too.
base::Result<Outcome> Run(const base::Context& ctx, const Spec& spec);

// No executable of that name on the search path.
extern const base::Error ErrNotFound;

// The absolute path of the first regular file `name` with an execute bit in
// the colon-separated `search_path`. Empty and relative entries are skipped:
// they would find programs in the working directory. A name containing "/"
// is checked as it is and made absolute. Fails with an error wrapping
// ErrNotFound.
base::Result<std::string> LookPath(std::string_view name, std::string_view search_path);

// The absolute path of the running program's own executable.
base::Result<std::string> SelfExecutable();

// The caller's own environment, as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace zivudez::process
