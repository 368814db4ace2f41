// Personal PIN codes and follow-me. Each user may set a PIN of 8 to 12
// digits, kept as a salted Argon2id hash, and switch on follow-me, which
// holds the user's new jobs until released by that PIN. A keyed digest of
// every PIN indexes it to its owner, so that a PIN alone names its user and
// no two users share one.
//
//   ZV_ASSIGN(auto personal, personal::New(data_dir, &store));
//   ZV_ASSIGN(personal::Config c, personal->Configure(ctx, user, true, "12345678"));
//   ZV_ASSIGN(std::string owner, personal->AuthenticateCode(ctx, "12345678"));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/timefmt.h"

namespace zivudez::queue {
class Store;
}

namespace zivudez::personal {

// Configure's refusals, each answered to the user with its text.
extern const base::Error ErrPINFormat;    // "код должен содержать от 8 до 12 цифр"
// An easy code and one that another user holds get the same answer.
extern const base::Error ErrPINUnusable;  // "код слишком простой или недоступен; выберите другой"
extern const base::Error ErrPINRequired;  // "сначала задайте личный код Follow Me"
// Not one of the refusals: the user's unusable choices of the day are spent.
extern const base::Error ErrPINChoicesSpent;  // "слишком много отклонённых кодов; попробуйте через сутки"

// How many unusable codes a user may choose in a day before every further
// choice is refused unchecked until the day is over.
inline constexpr int64_t kMaxRefusedChoices = 5;
inline constexpr std::chrono::seconds kRefusalDay{24 * 60 * 60};
// Every failure of AuthenticateCode: "неверный код".
extern const base::Error ErrInvalidCode;

// True for one of Configure's three refusals.
bool IsRefusal(const base::Error& err);

// A user's setting as the console sees it.
struct Config {
  bool follow_me = false;
  bool pin_configured = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("follow_me", self.follow_me);
    v("pin_configured", self.pin_configured);
  }
};

// The stored form under "pin:" and the user name. Salt and hash are
// standard base64 text.
struct Record {
  bool enabled = false;
  std::string salt;
  std::string hash;
  std::string lookup;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("salt", self.salt);
    v("hash", self.hash);
    v("lookup", self.lookup);
  }
};

// Argon2id of `pin` with `salt`: 1 pass, 32 MiB, 2 lanes, 32 bytes.
base::Result<std::string> HashPIN(std::string_view pin, std::string_view salt);

class Service {
 public:
  // Lower-case hex HMAC-SHA256 of the PIN under the follow-me key.
  std::string lookup(std::string_view pin) const;

  base::Result<personal::Config> Config(const base::Context& ctx, std::string_view user);
  // Sets follow-me to `follow_me` and, when `pin` is not empty, a new PIN.
  // Fails with one of the refusals above, or with a store or random-source
  // failure; nothing is written then.
  base::Result<personal::Config> Configure(const base::Context& ctx, std::string_view user, bool follow_me,
                                           std::string_view pin);
  // The user whose PIN this is; any failure is ErrInvalidCode.
  base::Result<std::string> AuthenticateCode(const base::Context& ctx, std::string_view pin);

  // The clock that times the day of refused choices; tests move it.
  void SetClock(std::function<base::SysTime()> clock) { clock_ = std::move(clock); }

 private:
  friend base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store);
  Service(queue::Store* store, std::string key) : store_(store), key_(std::move(key)) {}

  queue::Store* store_;
  std::function<base::SysTime()> clock_ = base::Now;
  std::string key_;
  std::mutex mu_;  // serialises Configure
};

// Reads followme.key in the data directory, creating it on first start.
// Fails with "invalid Follow Me key" or "Follow Me key requires private
// permissions".
base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store);

}  // namespace zivudez::personal
