// An FTP and FTPS server engine driven by callbacks: passive mode only,
// explicit TLS (AUTH TLS) that is mandatory or optional, one thread per
// session under a session cap.
//
//   MyDriver driver;                          // settings, TLS, sessions
//   ftp::Server server(driver);
//   ZV_ASSIGN(int fd, net::ListenTCP("127.0.0.1:2121"));
//   ZV_TRY(server.Listen(fd));                 // asks the driver's settings
//   std::jthread serving([&] { (void)server.Serve(); });
//   ...
//   server.Stop();   // every connection closed, every disconnect reported
//
// The engine knows only files: a signed-in session gets a FileSystem from
// the driver and every file command goes to it. The working directory is
// always the root; listings are empty. Names reach the file system exactly
// as the client sent them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::net {
class TLSServerConfig;
}

namespace zivudez::ftp {

// File-layer errors a FileSystem or Transfer returns (also wrapped); both
// are answered 550. Any other error is answered with its own text.
extern const base::Error ErrPermission;  // "permission denied", kind access
extern const base::Error ErrNotExist;    // "file does not exist", kind path
// What Transfer::TransferError gets when the client aborted the transfer.
extern const base::Error ErrAborted;     // "transfer aborted"
// What Serve returns once Stop has begun.
extern const base::Error ErrServerClosed;  // "ftp: Server closed"

enum class TLSMode {
  // AUTH TLS before USER, and PROT P before every transfer.
  kMandatory,
  // Plain sessions are served; a session that called RequireTLS is held to
  // the mandatory rule.
  kOptional,
};

// Asked of the driver anew wherever they matter (at Listen, at each
// session's start, FEAT, AUTH, PASV and EPSV, each data connection).
struct Settings {
  // IPv4 address announced in PASV replies; empty: the control
  // connection's local IPv4 address.
  std::string passive_address;
  // Passive data ports, inclusive; 0 leaves the port to the system.
  int passive_port_min = 0;
  int passive_port_max = 0;
  TLSMode tls = TLSMode::kMandatory;
  // A session with no command and no data for this long is closed.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // A data connection must arrive, and data must flow, within this.
  base::Duration data_timeout = std::chrono::seconds(30);
  // A passive port whose data connection has not come within this after
  // PASV or EPSV is closed; a transfer command after that gets 425. One
  // whose connection came is closed too when no transfer command has
  // claimed it within data_timeout of the PASV or EPSV.
  base::Duration passive_timeout = std::chrono::seconds(10);
  // Transfers resume at a REST offset: FEAT lists REST STREAM. Off when
  // the file system refuses every offset but 0.
  bool resume = true;
  // Every TLS handshake, control or data, ends within this.
  base::Duration handshake_timeout = std::chrono::seconds(10);
};

struct FileInfo {
  std::string name;
  int64_t size = 0;
  bool is_dir = false;
  std::chrono::system_clock::time_point modified;
};

// One open transfer. Its methods are called from the session's thread only;
// Close comes exactly once, after TransferError when the transfer failed.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Data stored by the client; the count written, all of it unless failing.
  virtual base::Result<size_t> Write(const char* data, size_t n);
  // Data for a retrieval; 0 at the end. Default: ErrPermission.
  virtual base::Result<size_t> Read(char* buf, size_t n);
  // The data connection could not be opened, broke, timed out, or the
  // client aborted (ErrAborted).
  virtual void TransferError(const base::Error& err) = 0;
  // The end of the transfer; an error is the result the client is given.
  virtual base::Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // STOR (append false), APPE (append true); `offset` is the REST marker.
  // Called before the 150 reply, so a refusal reaches the client as is.
  virtual base::Result<std::shared_ptr<Transfer>> OpenWrite(std::string_view name, bool append, int64_t offset) = 0;
  // RETR.
  virtual base::Result<std::shared_ptr<Transfer>> OpenRead(std::string_view name, int64_t offset) = 0;
  // RNTO; RNFR is accepted only when Stat of its name succeeds.
  virtual base::Status Rename(std::string_view from, std::string_view to) = 0;
  // DELE and RMD.
  virtual base::Status Remove(std::string_view name) = 0;
  // MKD.
  virtual base::Status Mkdir(std::string_view name) = 0;
  // RNFR, MLST, SIZE, MDTM.
  virtual base::Result<FileInfo> Stat(std::string_view name) = 0;
};

// One session as the driver sees it; valid from ClientConnected until
// ClientDisconnected returns. Safe to call from any thread.
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // Unique per server, counting from 1.
  virtual uint64_t ID() const = 0;
  // "ip:port" of the client, IPv6 in brackets.
  virtual std::string RemoteAddress() const = 0;
  virtual bool HasTLSForControl() const = 0;
  // PROT P is in force: data connections are protected.
  virtual bool HasTLSForTransfers() const = 0;
  // From now on every transfer needs PROT P. Fails when the control
  // connection is not protected.
  virtual base::Status RequireTLS() = 0;
};

// The callbacks of a server. Called from session threads, several at once.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<Settings> GetSettings() = 0;
  // For FEAT, AUTH and every protected data connection; an error means
  // TLS is not offered ("431 <text>").
  virtual base::Result<std::shared_ptr<const net::TLSServerConfig>> GetTLSConfig() = 0;
  // Before anything else on a new connection: the greeting, or a refusal
  // that is answered 421 and ends the connection.
  virtual base::Result<std::string> ClientConnected(ClientContext& client) = 0;
  // Once per session, whether or not ClientConnected admitted it.
  virtual void ClientDisconnected(ClientContext& client) = 0;
  // USER and PASS: the session's file system, or a refusal ("530 <text>").
  virtual base::Result<std::shared_ptr<FileSystem>> AuthUser(ClientContext& client, std::string_view user,
                                                             std::string_view password) = 0;
};

struct ServerOptions {
  // Sessions at once. A connection beyond it closes the oldest session not
  // yet signed in of the client address that holds the most such sessions,
  // within the network (IPv4 /24, IPv6 /48) that holds the most; when every
  // session has signed in, it is refused (421).
  size_t max_sessions = 256;
  // Sessions signed in at once: a connection finding this many is refused
  // (421). 0: no limit but max_sessions. The driver keeps sign-ins within
  // it.
  size_t max_signed_in = 0;
  // Sessions not yet signed in from one client address, an IPv6 /64
  // counting as one; a connection beyond it closes the oldest of them, so
  // that a flood from one address pushes out no other client. 0: no limit
  // but max_sessions.
  size_t max_waiting_per_address = 0;
  // Where the engine's own log lines go; null discards them.
  std::function<void(std::string_view line)> log;
};

class Server {
 public:
  // `driver` must outlive the server.
  explicit Server(Driver& driver, ServerOptions options = {});
  // Stops the server (as Stop).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes over the listening TCP socket `listen_fd` (net::ListenTCP) and
  // asks the driver for its settings; on failure the socket is closed.
  base::Status Listen(int listen_fd);
  // Accepts and serves control connections until Stop; then returns
  // ErrServerClosed. A failure of the wait itself is returned as it is
  // (sessions go on until Stop).
  base::Status Serve();
  // Closes the listener, every control and data connection and every
  // passive listener, and returns once every session has ended and its
  // ClientDisconnected has run. Safe from any thread, more than once.
  void Stop();
  // "ip:port" of the listener, IPv6 in brackets; "" before Listen.
  std::string Address() const;
  // Sessions open now (tests).
  size_t Sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivudez::ftp
