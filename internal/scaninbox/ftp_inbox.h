// The FTP and FTPS scan inbox: one running server (ftpRuntime) with its
// admission, sign-in and attempt windows, and the upload-only file system
// of a signed-in session (uploadFS), in which a stored file becomes a scan
// through Service::Receive. Internal to the package; its tests use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/scaninbox/scaninbox.h"
#include "platform/base/context.h"
#include "platform/ftp/ftp.h"
#include "platform/net/attempts.h"

namespace zivudez::scaninbox {

// Sessions signed in at once; connections admitted at once, most of them
// waiting for their sign-in, at most 4 of those from one address (an IPv6
// /64 counting as one), so that no crowd of addresses that never sign in
// keeps a device from its turn; and the sign-in attempt windows: 20
// attempts per address and 200 failed sign-ins per IPv6 /64 in 60 s, 1024
// windows tracked in each count.
inline constexpr size_t kMaxFTPSessions = 32;
inline constexpr size_t kMaxFTPConnections = 512;
inline constexpr size_t kMaxFTPWaitingPerAddress = 4;
inline constexpr net::AttemptLimiter::Limits kSignInLimits{
    .keys = 1024, .per_address = 20, .per_network = 200, .window = std::chrono::seconds(60)};

class uploadFS;

class upload final : public ftp::Transfer {
 public:
  base::Result<size_t> Write(const char* data, size_t n) override;
  void TransferError(const base::Error& err) override;
  base::Status Close() override;

 private:
  friend class uploadFS;
  int fd = -1;              // the staging file while it is written
  std::string path;         // .ftp-<random> in the incoming directory
  std::shared_ptr<uploadFS> fs;
  std::string title;
  int64_t size = 0;
  int64_t limit = 0;
  bool failed = false;
  bool complete = false;
  bool released = false;
};

class ftpRuntime;

class uploadFS final : public ftp::FileSystem, public std::enable_shared_from_this<uploadFS> {
 public:
  uploadFS(ftpRuntime* runtime, ftp::ClientContext* cc, std::string id, std::string token, std::string protocol)
      : runtime_(runtime), cc_(cc), id_(std::move(id)), token_(std::move(token)), protocol_(std::move(protocol)) {}
  ~uploadFS() override;

  // STOR only: a new file at offset 0, never an append.
  base::Result<std::shared_ptr<ftp::Transfer>> OpenWrite(std::string_view name, bool append, int64_t offset) override;
  base::Result<std::shared_ptr<ftp::Transfer>> OpenRead(std::string_view name, int64_t offset) override;
  base::Status Rename(std::string_view from, std::string_view to) override;
  base::Status Remove(std::string_view name) override;
  base::Status Mkdir(std::string_view name) override;
  base::Result<ftp::FileInfo> Stat(std::string_view name) override;

  // The session is over (or signed in again): nothing more is accepted and
  // a staged upload is discarded.
  void cleanup();

 private:
  friend class upload;
  // The session lock held.
  base::Status commitLocked(upload& up);
  void discardLocked(upload& up);

  ftpRuntime* const runtime_;
  ftp::ClientContext* const cc_;
  const std::string id_, token_, protocol_;
  std::mutex mu_;  // the session lock
  std::shared_ptr<upload> staged_;
  bool closed_ = false;
};

// One running server; a new one for every start.
class ftpRuntime final : public ftp::Driver {
 public:
  ftpRuntime(Service* owner, FTPConfig cfg);
  ~ftpRuntime() override;

  // Binds the listener and starts serving.
  base::Status start();
  // Stops serving, ends every session and waits for their clean-up.
  void close();
  std::string Address() const;

  base::Result<ftp::Settings> GetSettings() override;
  base::Result<std::shared_ptr<const net::TLSServerConfig>> GetTLSConfig() override;
  base::Result<std::string> ClientConnected(ftp::ClientContext& cc) override;
  void ClientDisconnected(ftp::ClientContext& cc) override;
  base::Result<std::shared_ptr<ftp::FileSystem>> AuthUser(ftp::ClientContext& cc, std::string_view user,
                                                          std::string_view password) override;

  Service* owner() const { return owner_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  struct ftpClient {
    ftp::ClientContext* cc = nullptr;
    std::shared_ptr<uploadFS> fs;
  };

  Service* const owner_;
  const FTPConfig cfg_;
  std::unique_ptr<ftp::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  net::AttemptLimiter attempts_{kSignInLimits};
  std::mutex mu_;  // clients, closing, wg
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<ftpClient>> clients_;
  bool closing_ = false;
  int64_t wg_ = 0;  // admitted sessions whose end has not been handled
  std::jthread serving_;
  bool closed_ = false;
};

// A file name of the root directory, or permission denied.
base::Result<std::string> cleanName(std::string_view name);
// A path cleaned as a path is: no empty or "." elements, each ".." with
// the element before it, none above the root; "." when nothing is left.
std::string cleanPath(std::string_view path);
// Names devices store under before renaming them.
bool temporary(std::string_view name);
// Whether `cidr` parses and holds the 16-byte address `ip` (IPv4, and
// IPv4-mapped IPv6, only in IPv4 networks).
bool cidrContains(std::string_view cidr, const std::array<unsigned char, 16>& ip, bool* parsed = nullptr);

}  // namespace zivudez::scaninbox
