// The FTP inbox server's settings and lifecycle: the stored settings and
// their rules, the status, starting and stopping one server, and putting
// new settings into force with the former ones restored on failure.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "internal/queue/store.h"
#include "internal/scaninbox/ftp_inbox.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace zivudez::scaninbox {

using base::Error;
using base::Result;
using base::Status;

namespace {

const char kBadListen[] = "нужен IP:порт FTP, например 0.0.0.0:2121";
const char kBadPassive[] = "пассивный диапазон: 1024–65535, до 256 портов, без управляющего порта";
const char kBadPublicIP[] = "для PASV нужен IPv4 сервера; для IPv6 используйте EPSV";
const char kBadNetworks[] = "для обычного FTP явно укажите разрешённые CIDR-подсети";
const char kBadCIDR[] = "неверная CIDR-подсеть";
const char kStartFailed[] = "Не удалось запустить FTP: проверьте адрес, порты и TLS";
const char kNoTLSProvider[] = "настройте TLS-сертификат Zivudez для FTPS";
const char kTLSUnavailable[] = "TLS-сертификат FTPS недоступен";
const char kApplyFailed[] = "не удалось применить FTP: проверьте свободные порты и TLS";

constexpr size_t kMaxNetworks = 32;
// Both ends of the range count: 50000 to 50255 is 256 ports and passes with a difference of 255,
// while 50256 as the upper end is refused.
constexpr int64_t kMaxPassivePorts = 256;

// A decimal port 1..65535, digits only.
int64_t ParsePortNumber(std::string_view text) {
  // At most five characters are let through, so the sum below cannot overflow. Every refusal is
  // -1, which validateFTP tests as a negative port.
  if (text.empty() || text.size() > 5) return -1;
  int64_t port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : -1;
}

}  // namespace

FTPConfig DefaultFTP() { return FTPConfig{}; }

// Checks settings without touching the network or the service, so SetFTP can refuse them before it
// stops anything. startFTP applies the same rules to stored settings, but only when they are
// enabled.
Status validateFTP(const FTPConfig& c) {
  auto split = net::SplitHostPort(c.listen);
  const int64_t control = split ? ParsePortNumber(split->second) : -1;
  // The host must be a literal IP address; a name or an empty host is refused, so "all interfaces"
  // has to be written out.
  if (!split || control < 0 || split->first.empty() || !net::IsIPLiteral(split->first)) return Error::New(kBadListen);
  if (c.passive_min < 1024 || c.passive_max > 65535 || c.passive_max < c.passive_min ||
      c.passive_max - c.passive_min > kMaxPassivePorts - 1 || (control >= c.passive_min && control <= c.passive_max))
    return Error::New(kBadPassive);
  if (!c.passive_public_ip.empty()) {
    // peerIP expects host and port, so a dummy port 0 is joined on. It returns IPv4 as 16 bytes
    // with a fixed 12-byte prefix, and comparing that prefix tells IPv4 from genuine IPv6.
    auto ip = peerIP(net::JoinHostPort(c.passive_public_ip, "0"));
    const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!ip || std::memcmp(ip->data(), mapped, sizeof mapped) != 0) return Error::New(kBadPublicIP);
  }
  if (c.allowed_networks.size() > kMaxNetworks || (c.allow_plain_ftp && c.allowed_networks.empty()))
    return Error::New(kBadNetworks);
  // Only the parsed flag matters here; whether this placeholder address lies in the network is
  // ignored.
  const std::array<unsigned char, 16> any{};
  for (const auto& n : c.allowed_networks) {
    bool parsed = false;
    cidrContains(n, any, &parsed);
    if (!parsed) return Error::New(kBadCIDR);
  }
  return base::Ok();
}

// Only a failed read of the settings is returned as an error. Invalid settings or a failed start
// are kept in ftpError_ and the call still succeeds, so the rest of the service comes up without
// FTP.
Status Service::startFTP() {
  FTPConfig config = DefaultFTP();
  if (Store != nullptr) ZV_TRY(Store->Setting(base::Background(), kFTPSettingsKey, &config));
  std::lock_guard lock(runtimeMu_);
  // Set before the checks, so status() shows the stored settings even when they turn out to be
  // unusable.
  ftpConfig_ = config;
  if (!config.enabled) return base::Ok();
  if (Status valid = validateFTP(config); !valid) {
    ftpError_ = valid.error().message();
    return base::Ok();
  }
  auto started = start(config);
  if (!started) {
    ftpError_ = kStartFailed;
    return base::Ok();
  }
  runtime_ = std::move(*started);
  return base::Ok();
}

scaninbox::FTPStatus Service::FTPStatus() {
  std::lock_guard lock(runtimeMu_);
  return status();
}

// Expects runtimeMu_ to be held: FTPStatus and SetFTP both lock it before calling.
scaninbox::FTPStatus Service::status() {
  scaninbox::FTPStatus s;
  s.config = ftpConfig_;
  s.error = ftpError_;
  if (runtime_) {
    s.listening = true;
    s.address = runtime_->Address();
  }
  if (TLSConfig) {
    auto tls = TLSConfig();
    s.tls_available = tls && *tls != nullptr;
  }
  return s;
}

// Leaves runtime_ alone; the caller decides whether to install the result. On failure the
// unique_ptr destroys the half-built runtime, whose destructor closes it.
Result<std::unique_ptr<ftpRuntime>> Service::start(const FTPConfig& config) {
  auto runtime = std::make_unique<ftpRuntime>(this, config);
  ZV_TRY(runtime->start());
  return runtime;
}

Result<scaninbox::FTPStatus> Service::SetFTP(const base::Context& ctx, const FTPConfig& config) {
  ZV_TRY(validateFTP(config));
  std::lock_guard lock(runtimeMu_);
  // Checked while the former server still runs, so a missing certificate leaves it undisturbed.
  if (config.enabled && !config.allow_plain_ftp) {
    if (!TLSConfig) return Error::New(kNoTLSProvider);
    auto tls = TLSConfig();
    if (!tls || *tls == nullptr) return Error::New(kTLSUnavailable);
  }
  const FTPConfig former = ftpConfig_;
  // The former server goes first, so the new one may take its address and
  // ports.
  if (runtime_) {
    runtime_->close();
    runtime_.reset();
  }
  std::unique_ptr<ftpRuntime> started;
  Status applied = base::Ok();
  if (config.enabled) {
    auto s = start(config);
    if (s) {
      started = std::move(*s);
    } else {
      applied = s.error();
    }
  }
  // Settings are stored only after their server has started. A failed write counts as a failed
  // change and takes the same way back as a failed start.
  if (applied) applied = Store != nullptr ? Store->SetSetting(ctx, kFTPSettingsKey, config) : base::Ok();
  if (!applied) {
    // The new server must release its ports before the former one tries to bind them again.
    // ftpConfig_ has not been changed yet, so it still describes the former settings.
    if (started) started->close();
    if (former.enabled) {
      // When the former settings cannot start again either, no server runs;
      // the answer stays the one below.
      auto again = start(former);
      if (again) runtime_ = std::move(*again);
    }
    return Error::New(kApplyFailed);
  }
  ftpConfig_ = config;
  // For disabled settings started is null, which leaves no server in place.
  runtime_ = std::move(started);
  ftpError_.clear();
  return status();
}

void Service::Close() {
  std::lock_guard lock(runtimeMu_);
  if (!runtime_) return;
  runtime_->close();
  runtime_.reset();
}

Service::Service() : slots_(kUploadSlots) {}

Service::~Service() { Close(); }

// ---- one server ----

ftpRuntime::ftpRuntime(Service* owner, FTPConfig cfg) : owner_(owner), cfg_(std::move(cfg)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  // The clock is read through the owner at each call, so the owner must outlive this runtime.
  attempts_.set_clock([owner] { return owner->Clock(); });
}

ftpRuntime::~ftpRuntime() { close(); }

// A failed start cancels ctx_ for good, so another attempt needs a new ftpRuntime, as
// Service::start makes one.
Status ftpRuntime::start() {
  auto fd = net::ListenTCP(cfg_.listen);
  if (!fd) {
    cancel_();
    return fd.error();
  }
  ftp::ServerOptions options;
  // The engine's log stays off.
  options.max_sessions = kMaxFTPConnections;
  options.max_signed_in = kMaxFTPSessions;
  options.max_waiting_per_address = kMaxFTPWaitingPerAddress;
  server_ = std::make_unique<ftp::Server>(*this, std::move(options));
  if (Status listening = server_->Listen(*fd); !listening) {
    cancel_();
    server_.reset();
    return listening;
  }
  // The thread holds a bare pointer to the server. close() stops the server and joins the thread,
  // and the destructor calls it before server_ is destroyed.
  serving_ = std::jthread([server = server_.get()] { (void)server->Serve(); });
  return base::Ok();
}

void ftpRuntime::close() {
  {
    std::lock_guard lock(mu_);
    // An explicit close() is followed by another from the destructor; the second one ends here.
    if (closed_) return;
    closed_ = true;
    closing_ = true;
  }
  cancel_();
  // Closes the listener and every connection, and returns once every
  // session has been reported gone.
  if (server_) server_->Stop();
  if (serving_.joinable()) serving_.join();
  std::unique_lock lock(mu_);
  // The wait releases mu_ while it sleeps, so the count can be lowered under that lock. The
  // runtime must not go away before wg_ is zero.
  cv_.wait(lock, [&] { return wg_ == 0; });
}

std::string ftpRuntime::Address() const { return server_ ? server_->Address() : ""; }

Result<ftp::Settings> ftpRuntime::GetSettings() {
  ftp::Settings s;
  if (!cfg_.passive_public_ip.empty()) {
    // The IPv4 form, also of an IPv4-mapped IPv6 address.
    if (auto ip = peerIP(net::JoinHostPort(cfg_.passive_public_ip, "0"))) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, ip->data() + 12, text, sizeof text);
      s.passive_address = text;
    }
  }
  // A lower bound of zero leaves the engine's own passive port settings untouched.
  if (cfg_.passive_min > 0) {
    s.passive_port_min = static_cast<int>(cfg_.passive_min);
    s.passive_port_max = static_cast<int>(cfg_.passive_max);
  }
  // Allowing plain FTP makes TLS optional rather than switching it off.
  s.tls = cfg_.allow_plain_ftp ? ftp::TLSMode::kOptional : ftp::TLSMode::kMandatory;
  s.idle_timeout = std::chrono::seconds(120);
  s.data_timeout = std::chrono::seconds(30);
  s.resume = false;  // uploads start at offset 0 (uploadFS::OpenWrite)
  return s;
}

Result<std::shared_ptr<const net::TLSServerConfig>> ftpRuntime::GetTLSConfig() {
  // Asked anew each time, so replaced certificate files count from the
  // next session on. The provider's settings require TLS 1.2 already.
  if (owner_->TLSConfig) {
    auto tls = owner_->TLSConfig();
    if (tls && *tls) return tls;
  }
  // Reached without a provider as well as when the provider fails or returns null.
  return Error::New("TLS unavailable");
}

}  // namespace zivudez::scaninbox
