/*
 * Turns the gateway file into a checked Config, opens the Unix socket it names, and carries a
 * connecting peer's user id in the request context. Listen does not repeat Load's checks, so a
 * Config built by hand must already meet them. ConnContext stores the id through WithUID and UID
 * reads it back, both under one key. OpenSpool stands apart and passes its descriptor to a Spool,
 * which closes it.
 */
#include "internal/sambaprint/sambaprint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/files.h"

namespace zivudez::sambaprint {

using base::Error;

namespace {

constexpr off_t kMaxConfigBytes = 1048576;
// Leaves room for the terminating null in a Unix socket address, whose path field holds 108 bytes
// on Linux.
constexpr size_t kMaxSocketPath = 100;
constexpr size_t kMaxUsers = 10000;
constexpr int64_t kMaxID = 4294967294;  // 2^32-1 is "no id" to the kernel
constexpr size_t kMaxPrincipal = 254;

// The context key of the peer's user id.
struct peerKey {};
// The address of this object is the key, so WithUID and UID must both use this one instance.
const peerKey kPeerKey{};

// The canonical decimal text of a user id from 1 to kMaxID.
bool CanonicalUID(const std::string& text) {
  // Ten digits are enough for 4294967294 and keep the sum below far from overflowing. Refusing a
  // leading zero rules out root and gives each id a single spelling: "01000" cannot stand beside
  // "1000".
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxID;
}

// Needs exactly one '@', so an empty text fails as well, and refuses blanks and line breaks.
bool PlausiblePrincipal(const std::string& upn) {
  if (upn.size() > kMaxPrincipal) return false;
  size_t at = 0;
  for (char c : upn) {
    if (c == '@') ++at;
    if (c == '\r' || c == '\n' || c == '\0' || c == '\t' || c == ' ') return false;
  }
  return at == 1;
}

// "/run/a.sock" gives "/run" and "/a.sock" gives "/". The path must contain a slash, which Load
// ensures by requiring an absolute one.
std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  const Error refused = Error::New("Samba config must be a regular file without group/other write access");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SysError("lstat", path, errno);
  // lstat describes a link itself, so a symbolic link fails the regular-file test. A size of
  // exactly 1048576 bytes passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > kMaxConfigBytes)
    return refused;
  // Opened without following a link, and checked again through the open
  // file, so a swap after the status check gains nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::SysError("open", path, errno);
  struct stat opened {};
  std::string text;
  // Equal device and inode numbers show that the opened file is the one lstat saw. Size is left to
  // the read loop, since the file may still grow.
  bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
              opened.st_ino == st.st_ino && (opened.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (same) {
    char buf[65536];
    // Stops once the text exceeds the limit, so a growing file costs at most one buffer more than
    // 1 MiB before it is refused below.
    while (text.size() <= static_cast<size_t>(kMaxConfigBytes)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::SysError("read", path, err);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!same || text.size() > static_cast<size_t>(kMaxConfigBytes)) return refused;

  auto value = base::ReadOneJSON(text, static_cast<size_t>(kMaxConfigBytes));
  if (!value) {
    if (base::Is(value.error(), base::ErrNotOneJSON)) return Error::New("unexpected Samba config data");
    return Error::Wrap("Samba config", value.error());
  }
  Config config;
  if (!value->is_object()) return Error::New("Samba config: expected one JSON object");
  if (base::Status decoded = base::FromJson(*value, config, /*strict=*/true); !decoded)
    return Error::Wrap("Samba config", decoded.error());

  if (config.Socket.empty() || config.Socket[0] != '/' || config.Socket.size() > kMaxSocketPath ||
      config.Users.empty() || config.Users.size() > kMaxUsers)
    return Error::New("Samba config requires an absolute socket path and UID-to-UPN mappings");
  // Group 0 is allowed, unlike user id 0. The upper bound also lets Listen narrow the value to 32
  // bits without loss.
  if (config.SocketGID && (*config.SocketGID < 0 || *config.SocketGID > kMaxID))
    return Error::New("invalid socket group");
  for (const auto& [uid, upn] : config.Users) {
    if (!CanonicalUID(uid) || !PlausiblePrincipal(upn))
      return Error::New("map non-root numeric Unix UIDs to domain UPNs");
  }
  return config;
}

base::Result<std::unique_ptr<http::Listener>> Listen(const Config& config) {
  // Whoever may write the directory may swap the socket for one of their
  // own, so it must belong to root or to the daemon's account and be
  // closed to everyone else.
  const std::string dir = Directory(config.Socket);
  struct stat st {};
  // stat follows links, so a linked directory is judged by its target.
  if (::stat(dir.c_str(), &st) != 0) return base::SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error::New("socket directory must not be writable by group/others");
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return Error::New("socket directory " + dir + " must be owned by root or the daemon's user");
  http::UnixListenOptions options;
  // Connecting to a Unix socket on Linux takes write permission on its file, so this admits the
  // owner and the group.
  options.mode = 0660;
  if (config.SocketGID) options.group = static_cast<uint32_t>(*config.SocketGID);
  options.remove_stale = true;
  return http::ListenUnix(config.Socket, options);
}

base::Context ConnContext(const base::Context& ctx, const net::Stream& conn) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Reads this end's own address; both ends of a connection share one family, so the peer is asked
  // for credentials only on a Unix socket.
  if (::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX)
    return ctx;
  auto uid = http::PeerUID(conn.fd());
  if (!uid) return ctx;
  return WithUID(ctx, *uid);
}

base::Context WithUID(const base::Context& ctx, uint32_t uid) {
  // Root's id is stored like another; UID is where it is turned into an absent value.
  return base::WithValue(ctx, &kPeerKey, std::make_shared<uint32_t>(uid));
}

std::optional<uint32_t> UID(const base::Context& ctx) {
  auto uid = ctx.ValueAs<uint32_t>(&kPeerKey);
  if (!uid || *uid == 0) return std::nullopt;
  return *uid;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, or its destructor would close the one now held here.
Spool::Spool(Spool&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }

base::Result<Spool> OpenSpool(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return base::SysError("open", path, errno);
  return Spool(fd, path);
}

}  // namespace zivudez::sambaprint
