// TCP and Unix-socket listeners for the server.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/files.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"

namespace zivudez::http {

namespace {

// A listening socket; Accept waits on a context that Shutdown ends, so it
// never blocks on a descriptor another thread closes.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string unix_path = "", ino_t inode = 0)
      : fd_(fd), unix_(!unix_path.empty()), path_(std::move(unix_path)), inode_(inode) {
    std::tie(ctx_, stop_) = base::WithCancel(base::Background());
  }

  ~SocketListener() override {
    if (unix_) {
      // Remove the socket file only while it is still ours.
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
    }
    ::close(fd_);
  }

  base::Result<std::unique_ptr<net::Stream>> Accept() override {
    if (ctx_.Done()) return net::ErrClosed;
    auto conn = net::Accept(fd_, ctx_);
    if (!conn && ctx_.Done()) return net::ErrClosed;
    return conn;
  }

  void Shutdown() override { stop_(); }

  std::string Address() const override { return unix_ ? path_ : net::SocketAddress(fd_); }
  bool IsUnix() const override { return unix_; }

 private:
  int fd_;
  bool unix_;
  std::string path_;
  ino_t inode_;
  base::Context ctx_;
  base::CancelFunc stop_;
};

// Whether something accepts connections on the Unix socket at `addr`.
bool SocketAnswers(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: treat it as alive
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  ZV_ASSIGN(int fd, net::ListenTCP(address, SOMAXCONN));
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(fd));
}

base::Result<uint32_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::SysError("SO_PEERCRED", "", errno);
  if (len != sizeof cred) return base::Error::New("SO_PEERCRED: short answer");
  return static_cast<uint32_t>(cred.uid);
}

base::Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, const UnixListenOptions& options) {
  std::string where = "listen unix " + std::string(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos)
    return base::Error::New(where + ": invalid Unix socket path", base::Kind::kPath);
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::string spath(path);

  if (options.remove_stale) {
    struct stat st {};
    if (::lstat(spath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !SocketAnswers(addr)) ::unlink(spath.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SysError(where + ": socket", "", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return base::SysError(where + ": bind", "", err);
  }
  struct stat st {};
  ::lstat(spath.c_str(), &st);
  // From here on the file is ours; the listener removes it again on failure.
  auto listener = std::make_unique<SocketListener>(fd, spath, st.st_ino);
  // Mode and group are set before listen(): until then nobody can connect.
  if (::chmod(spath.c_str(), options.mode) != 0) return base::SysError("chmod", spath, errno);
  if (options.group) {
    int rc;
    do {
      rc = ::chown(spath.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*options.group));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::SysError("chown", spath, errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return base::SysError(where + ": listen", "", errno);
  return std::unique_ptr<Listener>(std::move(listener));
}

}  // namespace zivudez::http
