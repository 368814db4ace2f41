// Files: private-file reading without a stat-then-open race, atomic
// replacement, private directories. Every descriptor is close-on-exec.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::base {

// Opens `path` (following symbolic links), then checks the open file: a
// regular file, no group or other permission bits, at most `max_size` bytes.
// A file failing the checks gives Error::New(refusal); errors of opening or
// reading come back as they are ("open <path>: <reason>"). With
// `size_refusal`, a file over the size, or one that cannot be read, gives
// that text instead.
Result<std::string> ReadPrivateFile(const std::string& path, size_t max_size, std::string_view refusal,
                                    std::string_view size_refusal = {});

// Reads a whole file of at most `max_size` bytes.
Result<std::string> ReadFile(const std::string& path, size_t max_size);

// Creates the directory and missing parents with mode 0700 and sets the
// final directory to 0700 even when it already existed (when `enforce`).
Status MakePrivateDir(const std::string& path, bool enforce = true);

// Removes what a crash left in `dir`: every entry whose name begins with
// `prefix`, a directory with all its contents. A symbolic link is removed
// itself, never followed. With `owner_only` (a shared directory such as
// /tmp), entries of other users are left alone. Errors are ignored: a
// leftover that cannot go is tried again at the next start.
void RemoveLeftovers(const std::string& dir, std::string_view prefix, bool owner_only = false);

// A temporary file in the directory of `target` (".<name>.<random>"), to be
// written and then committed by renaming it over `target`. Destroying an
// uncommitted one removes the temporary.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& target, int mode = 0600);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_; }
  Status Write(std::string_view data);
  // fsync, close, rename over the target; with `sync_dir`, fsync the
  // directory too. The temporary is gone afterwards whatever happened.
  Status Commit(bool sync_dir = true);
  // Removes the temporary now.
  void Abandon();

 private:
  AtomicFile(std::string target, std::string temp, int fd) : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

// Writes `data` to `path` through an AtomicFile.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0600, bool sync_dir = true);

// fsync of a directory.
Status SyncDir(const std::string& dir);

// The system error text of errno `err` wrapped as "<op> <path>: <reason>".
Error SysError(std::string_view op, std::string_view path, int err);

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

}  // namespace zivudez::base
