// The file layer under every connection to a database file: the system's
// own, but for one change to writing the write-ahead log. SQLite writes
// each frame of the log as two writes, its 24-byte header and then the
// page right behind it, so a commit of n pages costs 2n system calls on the
// writing connection, which every other writer waits for. Here a frame
// header is held back and written together with the page that follows it,
// in one call; the bytes in the file are the same.
//
// Nothing reads a frame between its two writes: the frame belongs to no
// commit until the last frame of the commit is written and the shared
// index names it, and the other connections read the log through their
// own handles only what the index names. Any other use of the handle
// (a read, a sync, a size, a truncation, its closing) first writes a
// header still held.
#include "internal/database/sqlite_vfs.h"

#include <sqlite3.h>

#include <cstring>

namespace zivudez::database {
namespace {

constexpr int kFrameHeaderBytes = 24;
constexpr int kMaxPageBytes = 65536;

sqlite3_vfs* base_vfs = nullptr;

// A log handle: ours first, the system's handle right behind it.
struct LogFile {
  sqlite3_file file;        // what SQLite holds: our methods
  sqlite3_file* inner;      // the system's handle, in the same allocation
  sqlite3_int64 held_at;    // where the held header goes, if held
  bool held;
  unsigned char* buffer;    // a header and a page; made at the first frame
  unsigned char header[kFrameHeaderBytes];
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods* Inner(LogFile* log) { return log->inner->pMethods; }

int WriteHeld(LogFile* log) {
  if (!log->held) return SQLITE_OK;
  log->held = false;
  return Inner(log)->xWrite(log->inner, log->header, kFrameHeaderBytes, log->held_at);
}

int LogWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  LogFile* log = Log(f);
  if (log->held && offset == log->held_at + kFrameHeaderBytes && n <= kMaxPageBytes) {
    if (log->buffer == nullptr) {
      log->buffer = static_cast<unsigned char*>(sqlite3_malloc(kFrameHeaderBytes + kMaxPageBytes));
    }
    if (log->buffer != nullptr) {
      log->held = false;
      std::memcpy(log->buffer, log->header, kFrameHeaderBytes);
      std::memcpy(log->buffer + kFrameHeaderBytes, data, static_cast<size_t>(n));
      return Inner(log)->xWrite(log->inner, log->buffer, kFrameHeaderBytes + n, log->held_at);
    }
  }
  if (int rc = WriteHeld(log); rc != SQLITE_OK) return rc;
  if (n == kFrameHeaderBytes) {
    std::memcpy(log->header, data, kFrameHeaderBytes);
    log->held_at = offset;
    log->held = true;
    return SQLITE_OK;
  }
  return Inner(log)->xWrite(log->inner, data, n, offset);
}

int LogClose(sqlite3_file* f) {
  LogFile* log = Log(f);
  int rc = WriteHeld(log);
  int closed = Inner(log)->xClose(log->inner);
  sqlite3_free(log->buffer);
  log->buffer = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

// The other methods write a held header first and then pass the call on.
#define ZV_FORWARD(name, params, args)           \
  int Log_##name params {                        \
    LogFile* log = Log(f);                       \
    if (int rc = WriteHeld(log); rc != SQLITE_OK) return rc; \
    return Inner(log)->name args;                \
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
  log->held = false;
  log->held_at = 0;
  log->buffer = nullptr;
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
