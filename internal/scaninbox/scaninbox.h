// Scan destinations: a device signs in with a destination's id and password
// (over WebDAV, FTP or FTPS) and pushes one document into the scans of the
// destination's owner. The destinations live in the settings store under
// "scan-inboxes"; every upload of both transports ends in Receive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/queue/types.h"
#include "internal/scanning/scanning.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::net {
class TLSServerConfig;
}

namespace zivudez::scaninbox {

// The settings key of the destination list.
inline constexpr std::string_view kSettingsKey = "scan-inboxes";
inline constexpr size_t kMaxDestinations = 1000;
// Uploads at once, over WebDAV and FTP together.
inline constexpr int kUploadSlots = 8;

// Save's refusals of the request itself (its validation texts), beside
// queue::ErrNotFound; any other failure of Save is the store's.
extern const base::Error ErrInvalid;

inline constexpr std::string_view kWebDAV = "webdav";
inline constexpr std::string_view kFTP = "ftp";
inline constexpr std::string_view kFTPS = "ftps";

struct Destination {
  std::string id;
  std::string name;
  std::string scanner_id;
  std::string owner;
  bool enabled = false;
  bool webdav = false;
  bool ftp = false;
  bool ftps = false;
  int64_t max_mib = 0;
  std::string password;    // only in the answer that issued it; never stored
  std::string token_hash;  // stored; never answered
  std::string last_received;
  std::string last_protocol;
  std::string last_error;

  // What a creation or an update of a destination sets.
  template <class Self, class V>
  static void Editable(Self& self, V& v) {
    v("name", self.name);
    v("scanner_id", self.scanner_id);
    v("owner", self.owner);
    v("enabled", self.enabled);
    v("webdav", self.webdav);
    v("ftp", self.ftp);
    v("ftps", self.ftps);
    v("max_mib", self.max_mib);
  }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    Editable(self, v);
    v("password", self.password, base::kOmitEmpty);
    v("token_hash", self.token_hash, base::kOmitEmpty);
    v("last_received", self.last_received, base::kOmitEmpty);
    v("last_protocol", self.last_protocol, base::kOmitEmpty);
    v("last_error", self.last_error, base::kOmitEmpty);
  }
};

// The FTP inbox server's settings, under "scan-ftp". A stored value is read
// over the defaults, which are the members' initial values (DefaultFTP).
struct FTPConfig {
  bool enabled = false;
  std::string listen = "127.0.0.1:2121";
  std::string passive_public_ip;  // IPv4 announced by PASV; "" lets the server choose
  int64_t passive_min = 50000;
  int64_t passive_max = 50031;
  bool allow_plain_ftp = false;
  std::vector<std::string> allowed_networks;  // CIDR; empty admits every address

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("listen", self.listen);
    v("passive_public_ip", self.passive_public_ip);
    v("passive_min", self.passive_min);
    v("passive_max", self.passive_max);
    v("allow_plain_ftp", self.allow_plain_ftp);
    v("allowed_networks", self.allowed_networks);
  }
};

inline constexpr std::string_view kFTPSettingsKey = "scan-ftp";

FTPConfig DefaultFTP();
// The settings' rules, first failure first; `enabled` is not consulted.
base::Status validateFTP(const FTPConfig& config);

// What the console shows of the FTP inbox server.
struct FTPStatus {
  FTPConfig config;       // the settings in force
  bool listening = false; // a started server is held
  std::string address;    // where it listens, while it does
  bool tls_available = false;
  std::string error;      // why the enabled settings could not start at start-up

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("config", self.config);
    v("listening", self.listening);
    v("address", self.address, base::kOmitEmpty);
    v("tls_available", self.tls_available);
    v("error", self.error, base::kOmitEmpty);
  }
};

class ftpRuntime;

// (context, owner) -> the owner's principal.
using OwnerResolver = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view owner)>;
// The TLS settings of the FTPS server, loaded anew on every call.
using TLSProvider = std::function<base::Result<std::shared_ptr<const net::TLSServerConfig>>()>;

// The shared upload slots, taken without waiting.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  bool TryTake();
  void Give();

 private:
  std::mutex mu_;
  int free_;
};

// One slot held for a scope; empty when none was free.
class SlotHold {
 public:
  explicit SlotHold(Slots* slots) : slots_(slots && slots->TryTake() ? slots : nullptr) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (slots_) slots_->Give();
  }
  explicit operator bool() const { return slots_ != nullptr; }

 private:
  Slots* slots_;
};

class Service {
 public:
  // Stops the FTP inbox server, as Close.
  ~Service();
  queue::Store* Store = nullptr;
  scanning::Service* Scans = nullptr;
  OwnerResolver ResolveOwner;  // may be empty: then only local-admin resolves
  TLSProvider TLSConfig;

  // Every destination without password and hash.
  base::Result<std::vector<Destination>> List(const base::Context& ctx);
  // Creates (empty id) or updates a destination; the answer carries the
  // newly issued password, if any, and never the hash.
  base::Result<Destination> Save(const base::Context& ctx, std::string_view id, bool rotate, Destination request);
  base::Result<Destination> Rotate(const base::Context& ctx, std::string_view id);
  // The destination with this id, without password and hash.
  base::Result<Destination> Lookup(const base::Context& ctx, std::string_view id);
  // The destination, without password and hash, when the id, the password
  // and the protocol word admit an upload.
  base::Result<Destination> Authenticate(const base::Context& ctx, std::string_view id, std::string_view password,
                                         std::string_view protocol);
  // Files one pushed document as a scan of the destination's owner. "webdav"
  // takes an upload slot here; FTP sessions hold theirs already.
  base::Result<scanning::Job> Receive(const base::Context& ctx, std::string_view id, std::string_view password,
                                      std::string_view protocol, std::string_view title, const queue::Reader& body);
  // Stops the FTP inbox server if it runs, for good.
  void Close();

  // The FTP inbox server: its status, and new settings put into force (the
  // running server is stopped first, the former one restarted when the new
  // one cannot start).
  scaninbox::FTPStatus FTPStatus();
  base::Result<scaninbox::FTPStatus> SetFTP(const base::Context& ctx, const FTPConfig& config);

  // The clock of the FTP sign-in attempt windows (tests set it before a
  // server starts).
  std::function<std::chrono::steady_clock::time_point()> Clock = [] { return std::chrono::steady_clock::now(); };

  Slots& slots() { return slots_; }
  // The incoming directory (FTP staging files).
  const std::string& dir() const { return dir_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store,
                                                    scanning::Service* scans, OwnerResolver resolve_owner,
                                                    TLSProvider tls_config);
  friend class ftpRuntime;
  friend class uploadFS;
  Service();

  base::Result<std::vector<Destination>> load(const base::Context& ctx);
  base::Result<Destination> find(const base::Context& ctx, std::string_view id);
  void record(const base::Context& ctx, std::string_view id, std::string_view protocol, bool accepted);
  base::Result<std::string> resolve(const base::Context& ctx, std::string_view owner);
  // The FTP lock held.
  scaninbox::FTPStatus status();
  base::Result<std::unique_ptr<ftpRuntime>> start(const FTPConfig& config);
  // The start-time FTP step of New.
  base::Status startFTP();

  std::string dir_;
  std::mutex mu_;  // every read-modify-write of the destination list
  Slots slots_;

  // The FTP lock: held across a whole stop and start; no FTP session
  // callback takes it.
  std::mutex runtimeMu_;
  std::unique_ptr<ftpRuntime> runtime_;
  FTPConfig ftpConfig_;
  std::string ftpError_;
};

// Creates the incoming directory (0700) under the data directory, removes
// FTP staging files an earlier run left there, and builds the service.
base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, scanning::Service* scans,
                                           OwnerResolver resolve_owner, TLSProvider tls_config);

// The owner rule: "local-admin", or a plausible user principal.
bool validOwner(std::string_view owner);

// The IP address of a "host:port" network address in its 16-byte form
// (IPv4 mapped into IPv6), or none.
std::optional<std::array<unsigned char, 16>> peerIP(std::string_view address);

// A reader that allows `left` bytes and fails with ErrTooLarge beyond them.
class limitReader {
 public:
  limitReader(queue::Reader inner, int64_t left) : inner_(std::move(inner)), left_(left) {}
  base::Result<size_t> operator()(void* buf, size_t n);

 private:
  queue::Reader inner_;
  int64_t left_;
};

}  // namespace zivudez::scaninbox
