// A document on its way to disk: a temporary file in the target directory,
// copied through a fixed byte limit, flushed, then renamed into place. The
// job store's intake and the scan store's intake share it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/ids.h"
#include "platform/base/result.h"

namespace zivudez::queue {

// Removed (and closed) on destruction unless it was renamed or kept.
class Upload {
 public:
  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // ".upload-" and a random suffix in `dir`, created exclusively with mode
  // 0600.
  base::Status Create(const std::string& dir);
  // A file made without a name in `dir` where the system allows it, and
  // given the name `path` (on the same file system) by Name or Sync: its
  // making does not hold the directory's lock while the file system finds
  // it an inode, and a name given to a file made unnamed is no new entry
  // that its flush must write the directory for. Elsewhere it is created
  // at `path`, exclusively with mode 0600.
  base::Status CreateUnnamed(const std::string& dir, const std::string& path);
  // Copies the stream, reading at most one byte more than `limit`; more
  // than `limit` bytes give ErrTooLarge. Returns the byte count (0 for an
  // empty stream). `digest`, when given, takes every byte copied.
  base::Result<int64_t> Copy(const base::Context& ctx, const Reader& body, int64_t limit = kMaxDocumentBytes,
                             base::SHA256Stream* digest = nullptr);
  // The name of a file made unnamed, given now (a no-op for one created
  // with its name).
  base::Status Name();
  // fsync, the name of a file made unnamed if Name has not given it, and
  // close. A failed fsync or close is a database::ErrDiskFailure.
  base::Status Sync();
  base::Status RenameTo(const std::string& target);
  // A second name for the named file; the temporary name stays until
  // destruction.
  base::Status LinkTo(const std::string& target);
  // Leaves the temporary name in place at destruction.
  void Keep() { path_.clear(); }

  const std::string& path() const { return path_; }
  // True after Copy failed writing (the disk's fault, not the body's).
  bool WriteFailed() const { return write_failed_; }

 private:
  // `taken`, when given, tells whether a failure was a name already taken.
  base::Status createAt(std::string path, bool* taken = nullptr);

  int fd_ = -1;
  std::string path_;      // removed at destruction, unless renamed or kept
  std::string unnamed_;   // the name Name or Sync gives a file made without one
  bool write_failed_ = false;
};

}  // namespace zivudez::queue
