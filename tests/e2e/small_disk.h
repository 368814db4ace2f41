// A disk of its own for whole-program tests of a full disk.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/e2e/daemon_process.h"

namespace zivudez::e2e {

// A disk of its own, small: a tmpfs mounted on a temporary directory (as
// root), unmounted when the object goes; it can be filled and freed again.
class SmallDisk {
 public:
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
  }
  bool Mount(size_t bytes, std::string* why) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("zivudez-small-disk", dir_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      *why = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  const std::string& path() const { return dir_.path; }
  // Takes all the room but `left` bytes with one file.
  bool Fill(size_t left, std::string* why) {
    struct statvfs st {};
    if (::statvfs(dir_.path.c_str(), &st) != 0) return Fail("statvfs", why);
    const size_t free = static_cast<size_t>(st.f_bavail) * st.f_frsize;
    if (free <= left) return true;
    int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("open", why);
    const bool taken = ::fallocate(fd, 0, 0, static_cast<off_t>(free - left)) == 0;
    ::close(fd);
    return taken || Fail("fallocate", why);
  }
  void Free() { ::unlink(Filler().c_str()); }

 private:
  std::string Filler() const { return dir_.path + "/filler"; }
  static bool Fail(const char* what, std::string* why) {
    *why = std::string(what) + ": " + std::strerror(errno);
    return false;
  }
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace zivudez::e2e
