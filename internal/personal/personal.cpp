#include "internal/personal/personal.h"

#include <argon2.h>

#include <chrono>
#include <map>

#include "internal/queue/store.h"
#include "platform/base/ids.h"
#include "platform/base/seal.h"
#include "platform/base/strings.h"

namespace zivudez::personal {

using base::Error;
using base::Result;

const Error ErrPINFormat = Error::Sentinel("код должен содержать от 8 до 12 цифр");
const Error ErrPINUnusable = Error::Sentinel("код слишком простой или недоступен; выберите другой");
const Error ErrPINRequired = Error::Sentinel("сначала задайте личный код Follow Me");
const Error ErrPINChoicesSpent =
    Error::Sentinel("слишком много отклонённых кодов; попробуйте через сутки");
const Error ErrInvalidCode = Error::Sentinel("неверный код");

namespace {

constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

const Error kInvalidKey = Error::New("invalid Follow Me key");
const Error kKeyNotPrivate = Error::New("Follow Me key requires private permissions");

bool WellFormed(std::string_view pin) {
  if (pin.size() < 8 || pin.size() > 12) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

// The commonest 8-digit codes that no rule of Guessable covers.
constexpr std::string_view kCommonPINs[] = {"11223344", "12344321", "11112222", "11110000",
                                            "14789632", "12369874", "13572468", "12345679"};

// Whether the 8 `digits` are a calendar date of 1900 to 2099, written
// DDMMYYYY, or YYYYMMDD when `year_first`.
bool CalendarDate(std::string_view digits, bool year_first) {
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (digits[i] - '0');
    return v;
  };
  const int year = year_first ? number(0, 4) : number(4, 4);
  const int month = year_first ? number(4, 2) : number(2, 2);
  const int day = year_first ? number(6, 2) : number(0, 2);
  if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// A code anyone would try early, since a code alone releases its owner's
// jobs: one digit throughout, a run up or down (9 and 0 neighbours, as in
// 7890123), a block of 2 to 4 digits repeated (12121212, 1231231,
// 12341234), one of the commonest codes, or a birth date: an 8-digit code
// that is a date of 1900 to 2099 written DDMMYYYY or YYYYMMDD. (A DDMMYY
// date has six digits, fewer than any code.) `pin` is well formed.
bool Guessable(std::string_view pin) {
  if (pin.size() == 8 && (CalendarDate(pin, false) || CalendarDate(pin, true))) return true;
  const int step = (pin[1] - pin[0] + 10) % 10;
  if (step == 0 || step == 1 || step == 9) {
    bool run = true;
    for (size_t i = 2; i < pin.size() && run; ++i) run = (pin[i] - pin[i - 1] + 10) % 10 == step;
    if (run) return true;
  }
  for (size_t period = 2; period <= 4; ++period) {
    bool repeated = true;
    for (size_t i = period; i < pin.size() && repeated; ++i) repeated = pin[i] == pin[i - period];
    if (repeated) return true;
  }
  for (std::string_view common : kCommonPINs)
    if (pin == common) return true;
  return false;
}

std::string RecordKey(std::string_view user) { return "pin:" + std::string(user); }
std::string RefusalsKey(std::string_view user) { return "pin-refusals:" + std::string(user); }

// A user's refused PIN choices in the day that began with the first.
struct Refusals {
  int64_t since = 0;  // Unix seconds
  int64_t count = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("since", self.since);
    v("count", self.count);
  }
};
std::string IndexKey(std::string_view lookup) { return "pin-index:" + std::string(lookup); }

}  // namespace

bool IsRefusal(const Error& err) {
  return err.Is(ErrPINFormat) || err.Is(ErrPINUnusable) || err.Is(ErrPINRequired);
}

Result<std::string> HashPIN(std::string_view pin, std::string_view salt) {
  std::string out(kHashSize, '\0');
  int rc = argon2id_hash_raw(/*t_cost=*/1, /*m_cost=*/32768, /*parallelism=*/2, pin.data(), pin.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Error::New(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store) {
  Result<std::string> key = base::LoadOrCreateKey(data_dir + "/followme.key");
  if (!key) {
    // A key of the wrong size is invalid whatever its mode.
    if (key.error().Is(base::ErrKeyNotPrivate)) return kKeyNotPrivate;
    return Error::WithCause(kInvalidKey.message(), key.error());
  }
  return std::unique_ptr<Service>(new Service(store, std::move(*key)));
}

std::string Service::lookup(std::string_view pin) const { return base::HexEncode(base::HMACSHA256(key_, pin)); }

Result<Config> Service::Config(const base::Context& ctx, std::string_view user) {
  Record record;
  ZV_TRY(store_->Setting(ctx, RecordKey(user), &record));
  return personal::Config{record.enabled, !record.hash.empty()};
}

Result<Config> Service::Configure(const base::Context& ctx, std::string_view user, bool follow_me,
                                  std::string_view pin) {
  std::lock_guard lock(mu_);
  Record current;
  ZV_TRY(store_->Setting(ctx, RecordKey(user), &current));
  Record next = current;
  next.enabled = follow_me;
  if (!pin.empty()) {
    if (!WellFormed(pin)) return ErrPINFormat;
    // A code someone else holds is refused as an easy one is, and a user
    // has kMaxRefusedChoices such refusals a day: each refusal of a code
    // that is not easy says that somebody holds it, so only a few can be
    // learnt that way.
    Refusals refusals;
    ZV_TRY(store_->Setting(ctx, RefusalsKey(user), &refusals));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    if (now - refusals.since >= kRefusalDay.count() || now < refusals.since) refusals = Refusals{now, 0};
    if (refusals.count >= kMaxRefusedChoices) return ErrPINChoicesSpent;
    std::string key = lookup(pin);
    bool unusable = Guessable(pin);
    if (!unusable) {
      std::string owner;
      ZV_TRY(store_->Setting(ctx, IndexKey(key), &owner));
      unusable = !owner.empty() && owner != user;
    }
    if (unusable) {
      ++refusals.count;
      ZV_TRY(store_->SetSetting(ctx, RefusalsKey(user), base::ToJson(refusals)));
      return ErrPINUnusable;
    }
    ZV_ASSIGN(std::string salt, base::RandomBytes(kSaltSize));
    ZV_ASSIGN(std::string hash, HashPIN(pin, salt));
    next.salt = base::Base64Encode(salt);
    next.hash = base::Base64Encode(hash);
    next.lookup = key;
  }
  if (next.enabled && next.hash.empty()) return ErrPINRequired;

  std::map<std::string, base::Json> writes;
  writes[RecordKey(user)] = base::ToJson(next);
  if (!next.lookup.empty()) writes[IndexKey(next.lookup)] = std::string(user);
  if (!current.lookup.empty() && current.lookup != next.lookup) writes[IndexKey(current.lookup)] = "";
  ZV_TRY(store_->SettingsAtomic(ctx, writes));
  return personal::Config{next.enabled, !next.hash.empty()};
}

Result<std::string> Service::AuthenticateCode(const base::Context& ctx, std::string_view pin) {
  if (!WellFormed(pin)) return ErrInvalidCode;
  std::string owner;
  if (!store_->Setting(ctx, IndexKey(lookup(pin)), &owner) || owner.empty()) return ErrInvalidCode;
  Record record;
  if (!store_->Setting(ctx, RecordKey(owner), &record)) return ErrInvalidCode;
  std::string salt, stored;
  if (!base::Base64Decode(record.salt, &salt) || salt.size() != kSaltSize) return ErrInvalidCode;
  if (!base::Base64Decode(record.hash, &stored) || stored.size() != kHashSize) return ErrInvalidCode;
  Result<std::string> hash = HashPIN(pin, salt);
  if (!hash || !base::ConstantTimeEqual(*hash, stored)) return ErrInvalidCode;
  return owner;
}

}  // namespace zivudez::personal
