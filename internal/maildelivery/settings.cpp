// The SMTP settings record, the sealed password and the two tests every
// mail path applies.
#include <algorithm>

#include "internal/maildelivery/maildelivery.h"
#include "internal/maildelivery/stored.h"
#include "internal/queue/store.h"
#include "platform/base/casefold.h"
#include "platform/base/seal.h"
#include "platform/base/strings.h"
#include "platform/mime/write.h"

namespace zivudez::maildelivery {

using base::Error;
using base::Result;

const Error ErrInvalidSettings = Error::Sentinel("invalid SMTP settings");

namespace {

constexpr size_t kMaxPassword = 4096;
constexpr std::string_view kSettingsKey = "smtp";

// The text is for the user, and the cause lets callers recognise any refusal with
// Is(ErrInvalidSettings), whatever it says.
Error Invalid(std::string text) { return Error::WithCause(std::move(text), ErrInvalidSettings); }

bool HasAny(std::string_view s, std::string_view bytes) { return s.find_first_of(bytes) != std::string_view::npos; }

}  // namespace

bool address(std::string_view text) { return mime::IsBareAddress(text); }

Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, Options options) {
  // The key is read through a link like any other file; the base platform
  // creates it as a private temporary linked into place, so a failed write
  // never leaves a short key behind.
  Result<std::string> key = base::LoadOrCreateKey(data_dir + "/smtp.key", /*follow_links=*/true);
  if (!key) {
    // Only these two key faults get a message of their own; any other error, such as a failed
    // read, is passed on unchanged.
    if (key.error().Is(base::ErrKeyInvalid)) return Error::New("invalid SMTP encryption key");
    if (key.error().Is(base::ErrKeyNotPrivate)) return Error::New("SMTP key requires private permissions");
    return key.error();
  }
  ZV_ASSIGN(base::Sealer sealer, base::Sealer::FromKey(std::move(*key)));
  return std::unique_ptr<Service>(new Service(store, std::move(sealer), std::move(options)));
}

// Adds the scan store to the service. Without it scans_ stays null and Tick returns at once, which
// suits a caller that only sends notices. The pointer is kept as given, so the scan service must
// outlive this one.
Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, scanning::Service* scans,
                                     Options options) {
  ZV_ASSIGN(std::unique_ptr<Service> service, New(data_dir, store, std::move(options)));
  service->scans_ = scans;
  return service;
}

// With nothing stored, the config keeps its initial values and the ciphertext is empty, which is
// not an error. The password field is cleared whatever the record held; the secret is available
// only through ciphertext and open.
Result<Service::Stored> Service::load(const base::Context& ctx) {
  StoredJSON json;
  ZV_TRY(store_->Setting(ctx, kSettingsKey, &json));
  Stored stored;
  stored.config = std::move(json.config);
  stored.config.password.clear();
  if (json.ciphertext && !base::Base64Decode(*json.ciphertext, &stored.ciphertext))
    return Error::New("stored SMTP ciphertext is not valid base64");
  return stored;
}

Result<Config> Service::Config(const base::Context& ctx) {
  ZV_ASSIGN(Stored stored, load(ctx));
  maildelivery::Config config = std::move(stored.config);
  config.password_set = !stored.ciphertext.empty();
  // Configure never stores an empty mode, so an empty one means nothing was saved yet. Only then
  // are the defaults filled in; saved values are returned as they are.
  if (config.mode.empty()) {
    config.mode = "starttls";
    config.port = 587;
    config.max_mib = 20;
  }
  return config;
}

// Checks everything before it writes, so a refused save leaves the old record whole. Mode, port
// and size are tested even when SMTP is off; server, sender and domains are required only when it
// is on.
Result<Config> Service::Configure(const base::Context& ctx, maildelivery::Config settings) {
  if (settings.mode != "tls" && settings.mode != "starttls") return Invalid("выберите TLS или STARTTLS");
  if (settings.port < 1 || settings.port > 65535 || settings.max_mib < 1 || settings.max_mib > 20)
    return Invalid("порт 1–65535, размер 1–20 МиБ");
  if (settings.enabled && (!address(settings.from) || !settings.domains || settings.domains->empty() ||
                           settings.host.empty()))
    return Invalid("нужны SMTP-сервер, адрес отправителя и разрешённые домены");
  // The length is given because the set ends in a NUL byte, and a view made from the bare literal
  // would stop before it.
  if (HasAny(settings.host, std::string_view("/ \r\n\0", 5)) || base::HasLineBreakOrNul(settings.username))
    return Invalid("неверный SMTP-сервер или пользователь");
  if (settings.domains) {
    for (std::string& domain : *settings.domains) {
      // Trimming comes before the empty test, so a domain of spaces is refused. "  Example.COM\t"
      // is stored as "example.com"; "localhost" fails for lack of a dot and "*.example.com" for
      // its asterisk. Duplicates are kept.
      std::string normal = base::LowerUnicode(base::TrimUnicodeSpace(domain));
      if (normal.empty() || HasAny(normal, std::string_view("@/ *\r\n\0", 7)) ||
          normal.find('.') == std::string::npos)
        return Invalid("нужны точные домены получателей без масок");
      domain = std::move(normal);
    }
  }

  // Two saves must not interleave between reading the stored ciphertext
  // and writing the record, or a new password could be lost.
  std::lock_guard lock(configure_mu_);
  ZV_ASSIGN(Stored stored, load(ctx));
  if (settings.password.size() > kMaxPassword) return Invalid("слишком длинный пароль");
  // An empty password means "keep the stored one", so a form that never shows the password can be
  // saved without losing it.
  if (!settings.password.empty()) {
    ZV_ASSIGN(stored.ciphertext, seal(settings.password));
    std::fill(settings.password.begin(), settings.password.end(), '\0');
  }
  // Must come before the record is built from settings, or the plain password would be handed to
  // the store with it.
  settings.password.clear();
  settings.password_set = !stored.ciphertext.empty();
  StoredJSON json{settings, std::nullopt};
  if (!stored.ciphertext.empty()) json.ciphertext = base::Base64Encode(stored.ciphertext);
  ZV_TRY(store_->SetSetting(ctx, kSettingsKey, json));
  return settings;
}

Result<std::string> Service::seal(std::string_view plaintext) const { return key_.Seal(plaintext); }

Result<std::string> Service::open(std::string_view sealed) const {
  // No ciphertext means that no password was saved, which gives an empty password rather than an
  // error.
  if (sealed.empty()) return std::string();
  if (sealed.size() < base::kSealNonceSize) return Error::New("invalid encrypted SMTP credential");
  return key_.Open(sealed);
}

// One failing part refuses the whole request, so a list with one unknown format fails even if the
// others are known. Without a domain list nobody is allowed.
bool Service::allowed(const maildelivery::Config& settings, const Request& request) const {
  static constexpr std::string_view kFormats[] = {"application/pdf", "image/jpeg", "image/png", "application/zip"};
  if (!address(request.recipient)) return false;
  if (request.max_mib < 1 || request.max_mib > settings.max_mib) return false;
  if (request.formats.empty()) return false;
  for (const std::string& format : request.formats)
    if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats)) return false;
  if (!settings.domains) return false;
  const std::string_view domain = std::string_view(request.recipient).substr(request.recipient.find('@') + 1);
  return std::any_of(settings.domains->begin(), settings.domains->end(),
                     [domain](const std::string& allowed) { return base::UnicodeEqualFold(domain, allowed); });
}

}  // namespace zivudez::maildelivery
