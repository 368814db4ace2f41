// The file layer under every connection to a database file: the system's
// own, but for one change to writing the write-ahead log. SQLite writes a
// commit of n pages to the log as 2n writes, each frame's 24-byte header
// and then the page right behind it, on the writing connection, which
// every other writer waits for. Here the frames appended to the log are
// gathered as they come and written together, in one call for each
// 128 KiB, once the last frame of a commit (the one whose header names the
// database's size) is complete; the bytes in the file are the same.
//
// Nothing reads a frame before it is written: a frame belongs to no commit
// until the last frame of the commit is written and the shared index names
// it, and the other connections read the log through their own handles
// only what the index names. Any other use of the handle (a write
// elsewhere, a read, a sync, a size, a truncation, its closing) first
// writes what is gathered. A header written over one already in the log
// is written at once: that is SQLite rewriting, after a commit's last
// frame, the checksums of a transaction that wrote one of its pages again
// once its frames had reached the log, and it may be the commit's last
// write.
#include "internal/database/sqlite_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace zivudez::database {
namespace {

constexpr sqlite3_int64 kFrameHeaderBytes = 24;
constexpr sqlite3_int64 kMaxPageBytes = 65536;
// The most gathered: the system's layer writes at most 128 KiB - 1 bytes
// in one call (and reports a longer write as a full disk).
constexpr sqlite3_int64 kMaxGathered = 0x1ffff;

sqlite3_vfs* base_vfs = nullptr;

// A log handle: ours first, the system's handle right behind it.
struct LogFile {
  sqlite3_file file;       // what SQLite holds: our methods
  sqlite3_file* inner;     // the system's handle, in the same allocation
  unsigned char* gathered; // frames not yet written, made at the first one
  sqlite3_int64 size;      // of what `gathered` holds
  sqlite3_int64 at;        // where it goes in the file
  sqlite3_int64 end;       // the end of the log as this handle wrote it
  sqlite3_int64 page;      // the size of the last page gathered
  bool page_next;          // it ends with a header, whose page comes next
  bool commit;             // that header is a commit's last
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods* Inner(LogFile* log) { return log->inner->pMethods; }

int WriteGathered(LogFile* log) {
  if (log->size == 0) return SQLITE_OK;
  const int n = static_cast<int>(log->size);
  log->size = 0;
  log->page_next = false;
  return Inner(log)->xWrite(log->inner, log->gathered, n, log->at);
}

int LogWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  LogFile* log = Log(f);
  const bool header = n == kFrameHeaderBytes;
  // The log's own header, at its start, begins it anew.
  if (offset == 0) log->end = 0;
  const bool appends = offset >= log->end;
  log->end = std::max(log->end, offset + n);
  if (header && appends && log->gathered == nullptr) {
    log->gathered = static_cast<unsigned char*>(sqlite3_malloc64(kMaxGathered));
  }
  // A page joins the header it follows; a header, the frames before it,
  // when its page will fit behind it too (else the page would go alone).
  const bool joins = log->size > 0 && offset == log->at + log->size &&
                     (log->page_next ? !header && n <= kMaxPageBytes && log->size + n <= kMaxGathered
                                     : header && log->size + n + log->page <= kMaxGathered);
  if (!joins) {
    if (int rc = WriteGathered(log); rc != SQLITE_OK) return rc;
    // What gathers next is the header of a frame appended.
    if (!header || !appends || log->gathered == nullptr) return Inner(log)->xWrite(log->inner, data, n, offset);
    log->at = offset;
  }
  std::memcpy(log->gathered + log->size, data, static_cast<size_t>(n));
  log->size += n;
  if (header) {
    // Bytes 4-7: the database's size in pages after a commit, else zero.
    const auto* bytes = static_cast<const unsigned char*>(data);
    log->commit = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    log->page_next = true;
    return SQLITE_OK;
  }
  log->page = n;
  log->page_next = false;
  return log->commit ? WriteGathered(log) : SQLITE_OK;
}

int LogClose(sqlite3_file* f) {
  LogFile* log = Log(f);
  int rc = WriteGathered(log);
  int closed = Inner(log)->xClose(log->inner);
  sqlite3_free(log->gathered);
  log->gathered = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

// The other methods write what is gathered first and then pass the call on.
#define ZV_FORWARD(name, params, args)                         \
  int Log_##name params {                                      \
    LogFile* log = Log(f);                                     \
    if (int rc = WriteGathered(log); rc != SQLITE_OK) return rc; \
    return Inner(log)->name args;                              \
  }
ZV_FORWARD(xRead, (sqlite3_file * f, void* data, int n, sqlite3_int64 offset), (log->inner, data, n, offset))
ZV_FORWARD(xTruncate, (sqlite3_file * f, sqlite3_int64 size), (log->inner, size))
ZV_FORWARD(xSync, (sqlite3_file * f, int flags), (log->inner, flags))
ZV_FORWARD(xFileSize, (sqlite3_file * f, sqlite3_int64* size), (log->inner, size))
ZV_FORWARD(xLock, (sqlite3_file * f, int level), (log->inner, level))
ZV_FORWARD(xUnlock, (sqlite3_file * f, int level), (log->inner, level))
ZV_FORWARD(xCheckReservedLock, (sqlite3_file * f, int* out), (log->inner, out))
ZV_FORWARD(xFileControl, (sqlite3_file * f, int op, void* arg), (log->inner, op, arg))
#undef ZV_FORWARD

int LogSectorSize(sqlite3_file* f) { return Inner(Log(f))->xSectorSize(Log(f)->inner); }
int LogDeviceCharacteristics(sqlite3_file* f) { return Inner(Log(f))->xDeviceCharacteristics(Log(f)->inner); }

// A log is neither shared memory nor mapped: version 1 methods.
const sqlite3_io_methods kLogMethods = {
    .iVersion = 1,
    .xClose = LogClose,
    .xRead = Log_xRead,
    .xWrite = LogWrite,
    .xTruncate = Log_xTruncate,
    .xSync = Log_xSync,
    .xFileSize = Log_xFileSize,
    .xLock = Log_xLock,
    .xUnlock = Log_xUnlock,
    .xCheckReservedLock = Log_xCheckReservedLock,
    .xFileControl = Log_xFileControl,
    .xSectorSize = LogSectorSize,
    .xDeviceCharacteristics = LogDeviceCharacteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return base_vfs->xOpen(base_vfs, name, f, flags, out_flags);
  LogFile* log = Log(f);
  log->file.pMethods = nullptr;
  log->inner = reinterpret_cast<sqlite3_file*>(log + 1);
  log->gathered = nullptr;
  log->size = 0;
  log->at = 0;
  log->end = 0;
  log->page = 0;
  log->page_next = false;
  log->commit = false;
  int rc = base_vfs->xOpen(base_vfs, name, log->inner, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (log->inner->pMethods != nullptr) log->inner->pMethods->xClose(log->inner);
    return rc;
  }
  log->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

}  // namespace

const char* FrameWritingVFS() {
  static const char* name = [] () -> const char* {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) return nullptr;
    static sqlite3_vfs vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "zivudez-frames";
    vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + base_vfs->szOsFile;
    vfs.xOpen = Open;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

}  // namespace zivudez::database
