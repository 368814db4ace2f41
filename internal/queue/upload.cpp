#include "internal/queue/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/ids.h"

namespace zivudez::queue {

namespace {
constexpr size_t kCopyBuffer = 256 * 1024;
// Write-back of what has been copied starts every this many bytes, so the
// disk works while the rest still arrives and the final fsync finds little
// left to do.
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
}

Upload::~Upload() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status Upload::Create(const std::string& dir, const std::string& name) {
  for (int attempt = 0; attempt < (name.empty() ? 16 : 1); ++attempt) {
    std::string suffix = name;
    if (suffix.empty()) {
      ZV_ASSIGN(suffix, base::RandomHex(8));
    }
    std::string path = dir + "/.upload-" + suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(path);
      return base::Ok();
    }
    if (errno != EEXIST || !name.empty()) return base::SysError("open", path, errno);
  }
  return base::Error::New("cannot create spool file in " + dir);
}

base::Result<int64_t> Upload::Copy(const base::Context& ctx, const Reader& body, int64_t limit) {
  std::vector<char> buf(kCopyBuffer);
  int64_t copied = 0;
  int64_t flushed = 0;
  while (copied <= limit) {
    if (ctx.Done()) return ctx.Err();
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - copied));
    ZV_ASSIGN(size_t got, body(buf.data(), want));
    if (got == 0) break;
    ZV_TRY(base::WriteAll(fd_, std::string_view(buf.data(), got)));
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

base::Status Upload::Sync() {
  base::Status st;
  if (::fsync(fd_) != 0) st = base::SysError("fsync", path_, errno);
  int rc = ::close(fd_);
  int close_errno = errno;
  fd_ = -1;
  if (st) return st;
  if (rc != 0) return base::SysError("close", path_, close_errno);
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
