#include "internal/queue/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "internal/database/database.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"

namespace zivudez::queue {

namespace {
constexpr size_t kCopyBuffer = 256 * 1024;

// A failed sync: the document may not be on disk, whatever later syncs say.
base::Error DiskFailure(const base::Error& err) {
  return base::Error::WithCause(err.message(), database::ErrDiskFailure).WithCode(err.code());
}
// Write-back of what has been copied starts every this many bytes, so the
// disk works while the rest still arrives and the final fsync finds little
// left to do.
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
}

Upload::~Upload() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status Upload::createAt(std::string path, bool* taken) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (taken != nullptr) *taken = errno == EEXIST;
    return base::SysError("open", path, errno);
  }
  fd_ = fd;
  path_ = std::move(path);
  return base::Ok();
}

base::Status Upload::Create(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    ZV_ASSIGN(std::string suffix, base::RandomHex(8));
    bool taken = false;
    base::Status st = createAt(dir + "/.upload-" + suffix, &taken);
    if (st || !taken) return st;
  }
  return base::Error::New("cannot create spool file in " + dir);
}

namespace {

// Whether a file made unnamed can be named later: through its descriptor's
// entry in /proc, which needs no privilege (the empty path of linkat needs
// one), so /proc must be there.
bool CanNameUnnamed() {
  static const bool can = [] {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char target[64];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    ::close(fd);
    return n == 9 && std::string_view(target, 9) == "/dev/null";
  }();
  return can;
}

}  // namespace

base::Status Upload::CreateUnnamed(const std::string& dir, const std::string& path) {
  if (CanNameUnnamed()) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      unnamed_ = path;
      return base::Ok();
    }
    // A file system without unnamed files answers one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return base::SysError("open", dir, errno);
  }
  return createAt(path);
}

base::Result<int64_t> Upload::Copy(const base::Context& ctx, const Reader& body, int64_t limit,
                                   base::SHA256Stream* digest) {
  // Not zeroed: every byte written is first read into it.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t copied = 0;
  int64_t flushed = 0;
  while (copied <= limit) {
    if (ctx.Done()) return ctx.Err();
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyBuffer), limit + 1 - copied));
    ZV_ASSIGN(size_t got, body(buf.get(), want));
    if (got == 0) break;
    if (base::Status wrote = base::WriteAll(fd_, std::string_view(buf.get(), got)); !wrote) {
      write_failed_ = true;
      return wrote.error();
    }
    if (digest) digest->Add(std::string_view(buf.get(), got));
    copied += static_cast<int64_t>(got);
    if (copied - flushed >= kWritebackStep) {
      // Only a hint: a failure here shows again at the fsync.
      (void)::sync_file_range(fd_, flushed, copied - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = copied;
    }
  }
  if (copied > limit) return ErrTooLarge;
  return copied;
}

base::Status Upload::Name() {
  if (unnamed_.empty()) return base::Ok();
  // Exclusive, as Create's: an existing name is an error.
  if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), AT_FDCWD, unnamed_.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    return base::SysError("link", unnamed_, errno);
  }
  path_ = std::move(unnamed_);
  unnamed_.clear();
  return base::Ok();
}

base::Status Upload::Sync() {
  base::Status st;
  if (::fsync(fd_) != 0) {
    st = DiskFailure(base::SysError("fsync", unnamed_.empty() ? path_ : unnamed_, errno));
  } else {
    st = Name();
  }
  unnamed_.clear();
  int rc = ::close(fd_);
  int close_errno = errno;
  fd_ = -1;
  if (!st) return st;
  // A close may report a write-back that failed after the fsync.
  if (rc != 0) return DiskFailure(base::SysError("close", path_, close_errno));
  return base::Ok();
}

base::Status Upload::RenameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return base::SysError("rename", path_, errno);
  path_.clear();
  return base::Ok();
}

base::Status Upload::LinkTo(const std::string& target) {
  if (::link(path_.c_str(), target.c_str()) != 0) return base::SysError("link", target, errno);
  return base::Ok();
}

}  // namespace zivudez::queue
