// The local side of Samba print shares: the gateway file that maps Unix
// user ids to directory principals, the Unix socket the daemon takes spool
// files on, the connection hook that records the peer's user id, and the
// routine that opens a spool file without following a link.
//
//   ZV_ASSIGN(sambaprint::Config config, sambaprint::Load(path));
//   ZV_ASSIGN(auto listener, sambaprint::Listen(config));
//   settings.conn_context = sambaprint::ConnContext;
//   ... in a handler: std::optional<uint32_t> uid = sambaprint::UID(req.context);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/http/server.h"
#include "platform/net/stream.h"

namespace zivudez::sambaprint {

// The gateway file.
struct Config {
  std::string Socket;                   // absolute path, at most 100 bytes
  std::optional<int64_t> SocketGID;     // group of the socket file; absent: as created
  std::map<std::string, std::string> Users;  // decimal Unix user id -> principal

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("socket", self.Socket);
    v("socket_gid", self.SocketGID);
    v("users", self.Users);
  }
};

// Reads and checks the gateway file: a regular file of at most 1 MiB that
// neither group nor others may write, holding one JSON object with no
// unknown keys, an absolute socket path, a group id below 2^32-1, and 1 to
// 10000 entries mapping non-root user ids to principals.
base::Result<Config> Load(const std::string& path);

// Creates the socket: its directory must be owned by root or by this
// process's user and be writable by neither group nor others; a socket
// file left at the path is replaced only when nothing answers on it. The
// file gets mode 0660 and the configured group before anyone can connect,
// and is removed when the listener goes.
base::Result<std::unique_ptr<http::Listener>> Listen(const Config& config);

// The gateway server's connection hook: for a Unix-socket connection, the
// context with the peer's user id; any other connection, or one whose
// credentials cannot be read, keeps the context as it is.
base::Context ConnContext(const base::Context& ctx, const net::Stream& conn);

// The context with `uid` as the peer's user id.
base::Context WithUID(const base::Context& ctx, uint32_t uid);

// The peer's user id recorded by ConnContext; absent when none was
// recorded or the peer is root.
std::optional<uint32_t> UID(const base::Context& ctx);

// A spool file opened for reading: non-blocking, close-on-exec, refusing a
// symbolic link in the last element. Closed when the object goes.
class Spool {
 public:
  ~Spool();
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  friend base::Result<Spool> OpenSpool(const std::string& path);
  Spool(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// Opens `path` (relative to the working directory unless absolute); the
// system's error as it stands when that fails ("too many levels of symbolic
// links" for a link).
base::Result<Spool> OpenSpool(const std::string& path);

}  // namespace zivudez::sambaprint
