// The intake of documents that devices push.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/database/database.h"
#include "internal/queue/upload.h"
#include "internal/scanning/scanning.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"

namespace zivudez::scanning {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kMaxTitleBytes = 255;
// Room for blanks behind a PDF's end marker: up to 1019 of them still leave the five bytes of
// %%EOF inside the part that is read.
constexpr size_t kTailBytes = 1024;

}  // namespace

// The body is spooled into dir_, checked under its temporary name and given its final name only
// after the last check, so a refusal never leaves a document at a scan's path. The database row
// comes last.
Result<scanning::Job> Service::ReceiveFor(const Context& ctx, std::string_view scanner_id, std::string_view title,
                                          std::string_view owner, const queue::Reader& body,
                                          const CommitHook& commit) {
  // Only the error matters here: an unknown scanner is refused before a byte of the body is read.
  ZV_TRY(Get(ctx, scanner_id));
  // The limit counts bytes, not characters, and an empty title passes.
  if (title.size() > kMaxTitleBytes || base::HasLineBreakOrNul(title))
    return Error::New("invalid file name");

  scanning::Job job;
  job.owner = owner.empty() ? std::string(kLocalAdmin) : std::string(owner);
  job.id = queue::ID();
  job.scanner_id = scanner_id;
  job.title = title;
  job.source = kSourceDevice;
  job.state = kCompleted;
  job.created_at = base::FormatTime(base::Now());

  queue::Upload upload;
  ZV_TRY(upload.Create(dir_));
  ZV_ASSIGN(job.size, upload.Copy(ctx, body, kMaxScanBytes));
  // The contents must be on disk before the rename; otherwise a crash could leave the final name
  // on a partly written file.
  ZV_TRY(upload.Sync());

  ZV_TRY(CheckDocument(ctx, upload.path()));
  ZV_ASSIGN(job.format, detect(upload.path()));
  // Completeness comes before the hook, so the hook never runs for a truncated document, and an
  // error from the hook still stops the rename.
  if (commit) {
    ZV_TRY(completeDocument(upload.path(), job.format));
    ZV_TRY(commit(ctx));
  }
  const std::string target = Path(job.id);
  ZV_TRY(upload.RenameTo(target));
  // From here the document is ours to remove until its scan is recorded: a
  // document without its scan would never be listed, mailed or cleaned up.
  Status filed = syncDir(dir_);
  // The row follows the directory sync, so a recorded scan does not point at a name that a crash
  // could undo.
  if (filed) filed = insert(ctx, job);
  if (!filed) {
    // A commit that met a failed disk write may have reached the disk: its
    // scan would be listed without a document. The document stays.
    if (filed.error().Is(database::ErrDiskFailure) || filed.error().Is(database::ErrCommitUnknown)) return filed.error();
    ::unlink(target.c_str());
    (void)syncDir(dir_);
    return filed.error();
  }
  return job;
}

Status completeDocument(const std::string& path, std::string_view type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open", path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::SysError("stat", path, errno);
  // A 3000-byte file is read from offset 1976; one of 34 bytes is read whole from offset 0.
  const off_t want = std::min<off_t>(st.st_size, static_cast<off_t>(kTailBytes));
  std::string tail(static_cast<size_t>(want), '\0');
  size_t have = 0;
  while (have < tail.size()) {
    ssize_t got = ::pread(fd, tail.data() + have, tail.size() - have, st.st_size - want + static_cast<off_t>(have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read", path, errno);
    }
    // The file ended earlier than fstat said; the tail is then cut to the bytes that were read.
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  tail.resize(have);

  bool complete = false;
  if (type == "image/png") {
    // A PNG closes with a 12-byte chunk: length, type and CRC of four bytes each, so the type
    // starts eight bytes before the end.
    complete = tail.size() >= 12 && tail.compare(tail.size() - 8, 4, "IEND") == 0;
  } else if (type == "image/jpeg") {
    complete = tail.size() >= 2 && static_cast<unsigned char>(tail[tail.size() - 2]) == 0xFF &&
               static_cast<unsigned char>(tail.back()) == 0xD9;
  } else if (type == "application/pdf") {
    std::string_view text = base::TrimSpace(tail);
    complete = text.size() >= 5 && text.ends_with("%%EOF");
  }
  if (!complete) return Error::New("incomplete scan document");
  return base::Ok();
}

}  // namespace zivudez::scanning
