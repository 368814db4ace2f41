/*
 * Wraps POSIX file calls and turns their failures into errors through SysError. The private reader
 * opens first and inspects the open descriptor, so the file that is checked is the file that is
 * read. Replacing a file goes through AtomicFile: create a temporary beside the target, write to
 * it, then Commit, which syncs, closes and renames in that order. Until the rename succeeds the
 * target is untouched, and a temporary that is not committed is removed by Abandon or the
 * destructor.
 */
#include "platform/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/ids.h"

namespace zivudez::base {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(std::strerror(err));
  Kind kind = Kind::kNone;
  if (err == EACCES || err == EPERM) kind = Kind::kAccess;
  if (err == ENOENT || err == ENOTDIR) kind = Kind::kPath;
  // WithCode adds a second layer, so the errno sits outside the kind; kind() and code() walk the
  // chain and find both.
  return Error::New(std::move(text), kind).WithCode(err);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {

Result<std::string> ReadFd(int fd, const std::string& path, size_t max_size) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so exactly max_size bytes pass, and out can exceed the limit by at
    // most one buffer before the read is refused.
    if (out.size() > max_size) return Error::New("read " + path + ": file too large");
  }
  return out;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadPrivateFile(const std::string& path, size_t max_size, std::string_view refusal,
                                    std::string_view size_refusal) {
  if (size_refusal.empty()) size_refusal = refusal;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check on the
  // descriptor then refuses it.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SysError("stat", path, errno);
  // 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return Error::New(std::string(refusal));
  if (static_cast<uint64_t>(st.st_size) > max_size) return Error::New(std::string(size_refusal));
  // The size check above is on the open file; a file that grows while it is
  // read is refused the same way.
  auto data = ReadFd(f.fd, path, max_size);
  if (!data) return Error::New(std::string(size_refusal));
  return data;
}

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return SysError("open", path, errno);
  return ReadFd(f.fd, path, max_size);
}

Status MakePrivateDir(const std::string& path, bool enforce) {
  if (path.empty()) return Error::New("mkdir: empty path");
  // Create each missing component, parents first.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // For /a/b this makes /a at pos 2 and /a/b at pos 4; starting at 1 skips the root slash.
    // Parents that already exist keep their mode.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", part, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("mkdir " + path + ": not a directory", Kind::kPath);
  if (enforce && (st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return SysError("chmod", path, errno);
  return Ok();
}

Status SyncDir(const std::string& dir) {
  Fd f{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return SysError("open", dir, errno);
  if (::fsync(f.fd) != 0) return SysError("sync", dir, errno);
  return Ok();
}

Result<AtomicFile> AtomicFile::Create(const std::string& target, int mode) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary shares the target's directory because rename() works only within one file
  // system. O_EXCL makes a taken name fail with EEXIST, which draws a new suffix, up to 16 tries;
  // another error ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    ZV_ASSIGN(std::string suffix, RandomHex(8));
    std::string temp = dir + "." + name + "." + suffix;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      // The umask may have narrowed the mode; set exactly what was asked.
      if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return SysError("chmod", temp, err);
      }
      return AtomicFile(target, temp, fd);
    }
    if (errno != EEXIST) return SysError("create", temp, errno);
  }
  return Error::New("create temporary for " + target + ": too many collisions");
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  // The source must own nothing any more, or its destructor would close the descriptor and unlink
  // the temporary now held here.
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write " + temp_ + ": file closed");
  return WriteAll(fd_, data);
}

Status AtomicFile::Commit(bool sync_dir) {
  if (fd_ < 0) return Error::New("commit " + target_ + ": file closed");
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // empty or partial file. The error is built before Abandon(), which clears temp_ and may change
  // errno.
  if (::fsync(fd_) != 0) {
    Error err = SysError("sync", temp_, errno);
    Abandon();
    return err;
  }
  int fd = fd_;
  // Cleared before close() so that Abandon() cannot close the same number a second time when
  // close() fails.
  fd_ = -1;
  if (::close(fd) != 0) {
    Error err = SysError("close", temp_, errno);
    Abandon();
    return err;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    Error err = SysError("rename", temp_, errno);
    Abandon();
    return err;
  }
  // The temporary name no longer exists, so the destructor must not unlink it. From here on an
  // error means that the target has been replaced but its directory entry may not be durable.
  temp_.clear();
  if (sync_dir) {
    size_t slash = target_.rfind('/');
    return SyncDir(slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash)));
  }
  return Ok();
}

void RemoveLeftovers(const std::string& dir, std::string_view prefix, bool owner_only) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = it->path().string();
    if (owner_only) {
      struct stat st {};
      // lstat() looks at the entry itself, so a link is judged by its own owner, not by the owner
      // of what it points to.
      if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, int mode, bool sync_dir) {
  ZV_ASSIGN(AtomicFile file, AtomicFile::Create(path, mode));
  ZV_TRY(file.Write(data));
  return file.Commit(sync_dir);
}

}  // namespace zivudez::base
