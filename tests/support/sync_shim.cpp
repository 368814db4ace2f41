// Test helper, preloaded into a program under test (LD_PRELOAD): the disk's
// answer to fsync and fdatasync (or to writes) of chosen files, once a
// trigger file exists.
//
//   ZIVUDEZ_SYNC_FILES  fnmatch pattern of the files, as /proc/self/fd names
//                       them (a file made unnamed reads "<dir>/#<inode> (deleted)")
//   ZIVUDEZ_SYNC_ARM    a path: until it exists, every sync is the system's
//   ZIVUDEZ_SYNC_MODE   "fail": the first matching sync once armed fails
//                       with EIO and the later ones succeed, as the kernel
//                       reports a failed write-back once;
//                       "fail-write": the first matching write (write,
//                       pwrite, pwrite64) once armed fails with EIO, and
//                       writes nothing;
//                       "hold": each matching sync once armed creates
//                       "<arm>.held" and waits until "<arm>.release" exists
//
// The syncs still reach the system, so a test sees the disk's own state
// afterwards.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using SyncCall = int (*)(int);

std::atomic<bool> failed_once{false};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What to do with a sync of `fd`: 0 nothing, 1 fail it, 2 hold it.
int Decide(int fd) {
  const char* pattern = std::getenv("ZIVUDEZ_SYNC_FILES");
  const char* arm = std::getenv("ZIVUDEZ_SYNC_ARM");
  const char* mode = std::getenv("ZIVUDEZ_SYNC_MODE");
  if (pattern == nullptr || arm == nullptr || mode == nullptr || !Exists(arm)) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char name[4096];
  const ssize_t n = ::readlink(link, name, sizeof name - 1);
  if (n <= 0) return 0;
  name[n] = '\0';
  if (::fnmatch(pattern, name, 0) != 0) return 0;
  if (std::strcmp(mode, "fail") == 0) return failed_once.exchange(true) ? 0 : 1;
  if (std::strcmp(mode, "fail-write") == 0) return 3;
  if (std::strcmp(mode, "hold") == 0) return 2;
  return 0;
}

int Sync(const char* symbol, int fd) {
  static SyncCall fsync_next = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, "fsync"));
  static SyncCall fdatasync_next = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, "fdatasync"));
  SyncCall next = std::strcmp(symbol, "fsync") == 0 ? fsync_next : fdatasync_next;
  const int what = Decide(fd);
  if (what == 2) {
    const std::string arm = std::getenv("ZIVUDEZ_SYNC_ARM");
    const int held = ::open((arm + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (held >= 0) ::close(held);
    while (!Exists(arm + ".release")) ::usleep(1000);
  }
  const int rc = next(fd);
  if (what == 1) {
    errno = EIO;
    return -1;
  }
  return rc;
}

// A write to fail: the first matching one once armed in "fail-write" mode.
bool FailWrite(int fd) {
  const char* mode = std::getenv("ZIVUDEZ_SYNC_MODE");
  if (mode == nullptr || std::strcmp(mode, "fail-write") != 0 || failed_once.load()) return false;
  return Decide(fd) == 3 && !failed_once.exchange(true);
}

}  // namespace

extern "C" int fsync(int fd) { return Sync("fsync", fd); }
extern "C" int fdatasync(int fd) { return Sync("fdatasync", fd); }

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
  if (FailWrite(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, n);
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
  if (FailWrite(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, n, at);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(::dlsym(RTLD_NEXT, "pwrite64"));
  if (FailWrite(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, n, at);
}

