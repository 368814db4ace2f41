// Mail delivery: the one SMTP submission server of the installation, its
// settings with the password sealed under smtp.key, the notice mails of
// monitoring and the administrator's connection check. Every operation
// reads the settings afresh; the key never changes after New.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diagnostics/diagnostics.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/seal.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::net {
class Resolver;
}
namespace zivudez::scanning {
class Service;
struct Job;
}
namespace zivudez::smtp {
class Client;
}

namespace zivudez::maildelivery {

// The settings as the console sees them. `password` is write-only: taken
// from an update and sealed, never stored in the record nor returned.
struct Config {
  bool enabled = false;
  std::string host;
  int port = 0;
  std::string mode;  // "tls" or "starttls"
  std::string from;
  std::string username;
  std::string password;
  bool password_set = false;
  std::optional<std::vector<std::string>> domains;  // null until set
  int max_mib = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("host", self.host);
    v("port", self.port);
    v("mode", self.mode);
    v("from", self.from);
    v("username", self.username);
    v("password", self.password, base::kOmitEmpty);
    v("password_set", self.password_set);
    v("allowed_domains", self.domains);
    v("max_mib", self.max_mib);
  }
};

// What one mail asks of the settings: its recipient, the media types it
// carries and its size limit in MiB.
struct Request {
  std::string recipient;
  std::vector<std::string> formats;
  int max_mib = 0;
};

// One user's scan-to-mail rule (settings key "scan-rule:" and the user).
struct Rule {
  bool enabled = false;
  std::string recipient;
  std::vector<std::string> formats;
  int max_mib = 0;
  std::string since;  // when the rule was last saved

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("recipient", self.recipient);
    v("formats", self.formats);
    v("max_mib", self.max_mib);
    v("since", self.since, base::kOmitEmpty);
  }
};

// The delivery words.
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";

// How one mail ended: a delivery word and, unless sent, the reason.
struct Outcome {
  std::string word;
  base::Error error;
};

// Validation failures of Configure wrap this; their text is for the
// administrator. Other failures (store, sealing) are internal.
extern const base::Error ErrInvalidSettings;

// Time limits, name resolution and extra trusted certificates; tests
// shorten and inject them.
struct Options {
  base::Duration mail_timeout = std::chrono::seconds(45);
  base::Duration check_timeout = std::chrono::seconds(15);
  std::shared_ptr<net::Resolver> resolver;  // null: the system resolver
  std::vector<std::string> ca_files;        // trusted beside the system store
  base::Duration scan_period = std::chrono::seconds(3);  // of the scan-mail loop
};

// True when `text` is one bare mail address and nothing else.
bool address(std::string_view text);

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The current settings with the defaults applied ("starttls", 587, 20
  // MiB when nothing was stored), `password` empty.
  base::Result<maildelivery::Config> Config(const base::Context& ctx);
  // Checks and stores new settings; returns them as stored. Validation
  // failures wrap ErrInvalidSettings and store nothing.
  base::Result<maildelivery::Config> Configure(const base::Context& ctx, maildelivery::Config settings);

  // One text notice to one recipient, over its own connection.
  Outcome SendNotice(const base::Context& ctx, const std::string& recipient, std::string_view subject,
                     std::string_view body);

  // Scan mail. A user's rule over its defaults (a read failure is returned
  // beside them); SetRule checks an enabled rule against the SMTP policy
  // (refusals wrap ErrInvalidSettings) and stamps `since`.
  base::Result<maildelivery::Rule> Rule(const base::Context& ctx, std::string_view user);
  base::Result<maildelivery::Rule> SetRule(const base::Context& ctx, std::string_view user, maildelivery::Rule rule);
  // The scan-mail loop: one pass at once, then one per period, until the
  // context ends.
  void Run(const base::Context& ctx);
  // One pass over the finished scans without a delivery record.
  void Tick(const base::Context& ctx);
  // Mails one scan; the word and, unless sent, the reason.
  Outcome send(const base::Context& ctx, const std::string& recipient, const maildelivery::Config& settings,
               const scanning::Job& scan);

  // The administrator's check of the stored settings: the road of a mail
  // up to authentication; nothing is sent.
  diagnostics::Report Diagnose(const base::Context& ctx);

  // Whether mail under `settings` may go as `request` asks.
  bool allowed(const maildelivery::Config& settings, const Request& request) const;
  base::Result<std::string> seal(std::string_view plaintext) const;
  base::Result<std::string> open(std::string_view sealed) const;

 private:
  friend base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store,
                                                    Options options);
  friend base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store,
                                                    scanning::Service* scans, Options options);
  Service(queue::Store* store, base::Sealer sealer, Options options)
      : store_(store), key_(std::move(sealer)), options_(std::move(options)) {}

  struct Stored;
  base::Result<Stored> load(const base::Context& ctx);
  // The submission dialogue of one message.
  Outcome submit(const base::Context& ctx, const maildelivery::Config& settings, std::string_view password,
                 const std::string& recipient, std::string_view message);
  // Its steps up to RCPT (within the budget that ends at `deadline`), and
  // the rest: DATA and the message.
  base::Result<std::unique_ptr<smtp::Client>> envelope(const base::Context& ctx, base::TimePoint deadline,
                                                       const maildelivery::Config& settings,
                                                       std::string_view password, const std::string& recipient);
  Outcome deliver(smtp::Client& client, std::string_view message);

  queue::Store* store_;
  scanning::Service* scans_ = nullptr;
  base::Sealer key_;
  Options options_;
  std::mutex configure_mu_;  // one read-change-write of the settings at a time
};

// Reads smtp.key in `data_dir`, creating it on the first start. A key that
// is not 32 bytes or not private stops the start with its text.
base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, Options options = {});
// The same with the scan store whose finished scans Run mails.
base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store,
                                           scanning::Service* scans, Options options = {});

}  // namespace zivudez::maildelivery
