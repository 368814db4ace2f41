// The monitoring service's stored state: the key, each printer's settings
// with the sealed SNMP secrets bound to the printer id, the notice policy
// and the snapshots.
#include <algorithm>

#include "internal/monitoring/monitoring.h"
#include "internal/monitoring/probe_internal.h"
#include "internal/queue/store.h"
#include "platform/base/seal.h"
#include "platform/base/strings.h"
#include "platform/mime/write.h"
#include "platform/net/url.h"

namespace zivudez::monitoring {

using base::Error;
using base::Result;
using base::Status;

const Error ErrInvalid = Error::Sentinel("invalid monitoring settings");

namespace {

constexpr size_t kMaxCredential = 255;
constexpr std::string_view kPolicyKey = "monitor-policy";

std::string ConfigKey(std::string_view id) { return "monitor-config:" + std::string(id); }
std::string SnapshotKey(std::string_view id) { return "monitor-snapshot:" + std::string(id); }

Error Invalid(std::string text) { return Error::WithCause(std::move(text), ErrInvalid); }

// The sealed record's plaintext.
struct Secrets {
  std::string community;
  std::string auth;
  std::string priv;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Community", self.community);
    v("Auth", self.auth);
    v("Priv", self.priv);
  }
};

// What is stored under monitor-config:<id>.
struct SavedJSON {
  Config config;
  std::string secrets;  // standard base64 of the sealed record

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("config", self.config);
    v("secrets", self.secrets, base::kOmitEmpty);
  }
};

// The checks of a request, secrets already merged, in order; the first
// failure with its text.
Status Validate(const Config& c) {
  if (c.method != "ipp" && c.method != "snmp") return Invalid("метод: ipp или snmp");
  if (c.interval < 60 || c.interval > 3600 || c.port < 1 || c.port > 65535 || c.critical < 0 || c.warning > 50 ||
      c.critical >= c.warning)
    return Invalid("интервал 60–3600 секунд, порт 1–65535, пороги 0 ≤ критический < предупреждение ≤ 50");
  if (!c.ipp_uri.empty() && !validIPPTarget(net::ParseURL(c.ipp_uri))) return Invalid("нужен IPP/IPPS URL без пароля");
  if (c.version != "2c" && c.version != "3") return Invalid("SNMP: 2c или 3");
  for (const std::string* s : {&c.community, &c.username, &c.auth_password, &c.priv_password})
    if (s->size() > kMaxCredential) return Invalid("слишком длинные учётные данные SNMP");
  if (c.enabled && c.method == "snmp") {
    bool ok = c.version == "2c" ? !c.community.empty()
                                : !c.username.empty() && c.auth_password.size() >= 8 && c.priv_password.size() >= 8;
    if (!ok) return Invalid("SNMPv2c: community; SNMPv3: имя и пароли SHA-256/AES от 8 символов");
  }
  return base::Ok();
}

}  // namespace

struct Service::Saved {
  Config config;        // without secrets
  std::string secrets;  // the sealed record, empty when none was stored
};

Service::Service(queue::Store* store, Notifier* mail, base::Sealer key, Options options)
    : Store(store), Mail(mail), key_(std::move(key)), options_(std::move(options)) {
  probe = [probe_options = options_.probe](const base::Context& ctx, const queue::Printer& printer,
                                           const Config& config) { return Probe(ctx, printer, config, probe_options); };
}

Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, Notifier* mail,
                                     Options options) {
  // A missing key is made as a private temporary linked into place, so a
  // crash at the first start never leaves a short key behind.
  Result<std::string> key = base::LoadOrCreateKey(data_dir + "/monitoring.key", /*follow_links=*/true);
  if (!key) {
    if (key.error().Is(base::ErrKeyInvalid) || key.error().Is(base::ErrKeyNotPrivate))
      return Error::New("monitoring key requires 32 bytes and private permissions");
    return key.error();
  }
  ZV_ASSIGN(base::Sealer sealer, base::Sealer::FromKey(std::move(*key)));
  return std::unique_ptr<Service>(new Service(store, mail, std::move(sealer), std::move(options)));
}

std::unique_lock<std::mutex> Service::lock(const std::string& printer_id) {
  std::mutex* mu = nullptr;
  {
    std::lock_guard table(locks_mu_);
    auto& entry = locks_[printer_id];
    if (!entry) entry = std::make_unique<std::mutex>();
    mu = entry.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

Result<Service::Saved> Service::saved(const base::Context& ctx, const std::string& printer_id) {
  SavedJSON json{Defaults(), ""};
  ZV_TRY(Store->Setting(ctx, ConfigKey(printer_id), &json));
  Saved out;
  out.config = publicConfig(json.config);
  if (!json.secrets.empty() && !base::Base64Decode(json.secrets, &out.secrets))
    return Error::New("stored monitoring credential is not valid base64");
  return out;
}

namespace {

// Opens a sealed record bound to `printer_id`.
Result<Secrets> OpenSecrets(const base::Sealer& key, std::string_view sealed, const std::string& printer_id) {
  if (sealed.size() < base::kSealNonceSize) return Error::New("invalid monitoring credential");
  ZV_ASSIGN(std::string plain, key.Open(sealed, printer_id));
  Secrets secrets;
  ZV_TRY(base::Overlay(plain, secrets));
  return secrets;
}

}  // namespace

Result<Config> Service::config(const base::Context& ctx, const std::string& printer_id) {
  ZV_ASSIGN(Saved stored, saved(ctx, printer_id));
  Config c = std::move(stored.config);
  if (stored.secrets.empty()) {
    c.credentials_set = false;
    return c;
  }
  ZV_ASSIGN(Secrets secrets, OpenSecrets(key_, stored.secrets, printer_id));
  c.community = std::move(secrets.community);
  c.auth_password = std::move(secrets.auth);
  c.priv_password = std::move(secrets.priv);
  c.credentials_set = !c.community.empty() || !c.auth_password.empty();
  return c;
}

Result<Config> Service::Configure(const base::Context& ctx, const std::string& printer_id, Config requested) {
  std::unique_lock held = lock(printer_id);
  ZV_TRY(Store->Printer(ctx, printer_id));
  ZV_ASSIGN(Saved stored, saved(ctx, printer_id));
  const Config& previous = stored.config;
  // A record that no longer opens (the key was lost or replaced) counts as
  // no stored secrets, so entering them again repairs the printer.
  Secrets current;
  if (!stored.secrets.empty()) {
    if (Result<Secrets> opened = OpenSecrets(key_, stored.secrets, printer_id)) current = std::move(*opened);
  }
  if (requested.community.empty()) requested.community = current.community;
  if (requested.auth_password.empty()) requested.auth_password = current.auth;
  if (requested.priv_password.empty()) requested.priv_password = current.priv;
  ZV_TRY(Validate(requested));

  Secrets secrets{requested.community, requested.auth_password, requested.priv_password};
  ZV_ASSIGN(std::string sealed, key_.Seal(base::EncodeJSONCompact(base::ToJson(secrets)), printer_id));
  requested.credentials_set = !requested.community.empty() || !requested.auth_password.empty();
  SavedJSON json{publicConfig(requested), base::Base64Encode(sealed)};
  ZV_TRY(Store->SetSetting(ctx, ConfigKey(printer_id), json));

  // Another probe target starts from nothing: the old reading, failures and
  // alerts are of another device.
  if (requested.method != previous.method || requested.ipp_uri != previous.ipp_uri ||
      requested.port != previous.port || requested.version != previous.version) {
    monitoring::Snapshot empty;
    empty.printer_id = printer_id;
    ZV_TRY(storeSnapshot(ctx, empty));
  }
  return json.config;
}

Status Service::storeSnapshot(const base::Context& ctx, const monitoring::Snapshot& snapshot) {
  // What a stored snapshot holds of the printer and its settings is never
  // read back; the settings are written without secrets all the same.
  monitoring::Snapshot stored = snapshot;
  stored.config = publicConfig(stored.config);
  return Store->SetSetting(ctx, SnapshotKey(snapshot.printer_id), stored);
}

Result<Policy> Service::Policy(const base::Context& ctx) {
  monitoring::Policy policy;
  ZV_TRY(Store->Setting(ctx, kPolicyKey, &policy));
  return policy;
}

Result<Policy> Service::SetPolicy(const base::Context& ctx, monitoring::Policy requested) {
  if (requested.reminder_hours < 1 || requested.reminder_hours > 720 || requested.recipients.size() > 20 ||
      (requested.email && requested.recipients.empty()))
    return Invalid("нужны получатели и интервал напоминания 1–720 часов");
  std::vector<std::string> cleaned;
  for (const std::string& recipient : requested.recipients) {
    std::string address(base::TrimSpace(recipient));
    if (!mime::IsBareAddress(address) || base::HasLineBreakOrNul(address))
      return Invalid("неверный адрес администратора");
    if (std::find(cleaned.begin(), cleaned.end(), address) == cleaned.end()) cleaned.push_back(std::move(address));
  }
  requested.recipients = std::move(cleaned);
  ZV_TRY(Store->SetSetting(ctx, kPolicyKey, requested));
  return requested;
}

Result<Snapshot> Service::Snapshot(const base::Context& ctx, const queue::Printer& printer) {
  // Only the public settings: a sealed record that no longer opens must not
  // hide the printer's state.
  ZV_ASSIGN(Saved stored, saved(ctx, printer.id));
  monitoring::Snapshot snapshot;
  ZV_TRY(Store->Setting(ctx, SnapshotKey(printer.id), &snapshot));
  snapshot.printer_id = printer.id;
  snapshot.printer_name = printer.name;
  snapshot.config = std::move(stored.config);
  return snapshot;
}

Result<std::vector<Snapshot>> Service::All(const base::Context& ctx) {
  ZV_ASSIGN(std::vector<queue::Printer> printers, Store->Printers(ctx));
  std::vector<monitoring::Snapshot> out;
  out.reserve(printers.size());
  for (const queue::Printer& printer : printers) {
    ZV_ASSIGN(monitoring::Snapshot snapshot, Snapshot(ctx, printer));
    out.push_back(std::move(snapshot));
  }
  return out;
}

}  // namespace zivudez::monitoring
