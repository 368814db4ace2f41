// Printer monitoring: the per-printer monitoring settings with their SNMP
// secrets sealed under monitoring.key, the probes that read a printer's
// state, supplies and counters over IPP (Get-Printer-Attributes) or SNMP (a
// Printer-MIB walk), the polling loop that turns readings into alerts, the
// notice mails about them, and the administrator's check of one printer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diagnostics/diagnostics.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/seal.h"
#include "platform/base/timefmt.h"

namespace zivudez::queue {
class Store;
}

namespace zivudez::net {
class Resolver;
}

namespace zivudez::monitoring {

// The monitoring settings of one printer. The three secrets are write-only:
// they are left out of the JSON when empty, and publicConfig empties them
// before a Config leaves the package.
struct Config {
  bool enabled = false;
  std::string method = "ipp";  // "ipp" or "snmp"
  std::string ipp_uri;         // empty: the printer's own URI
  int interval = 300;          // seconds between polls, 60 to 3600
  int port = 161;              // UDP port of the SNMP agent
  std::string version = "3";   // "2c" or "3"
  std::string username;
  std::string community;
  std::string auth_password;
  std::string priv_password;
  bool credentials_set = false;  // derived: a community or an auth pass phrase is stored
  int warning = 20;              // percent left
  int critical = 5;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("method", self.method);
    v("ipp_uri", self.ipp_uri);
    v("interval_seconds", self.interval);
    v("snmp_port", self.port);
    v("snmp_version", self.version);
    v("snmp_username", self.username);
    v("community", self.community, base::kOmitEmpty);
    v("auth_password", self.auth_password, base::kOmitEmpty);
    v("priv_password", self.priv_password, base::kOmitEmpty);
    v("credentials_set", self.credentials_set);
    v("warning_percent", self.warning);
    v("critical_percent", self.critical);
  }
};

// The settings of a printer never configured: monitoring off, IPP.
Config Defaults();
// The settings without their secrets (everything else, credentials_set
// included, unchanged).
Config publicConfig(const Config& config);

// One consumable or waste receptacle.
struct Supply {
  std::string id;  // "ipp:<i>", "ipp-supply:<i>" or "snmp:<row>"
  std::string name;
  std::string kind;
  std::string color;
  std::optional<int> percent;  // null when unknown
  bool filled = false;         // fills up (waste); percent is how full

  bool operator==(const Supply&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("kind", self.kind);
    v("color", self.color, base::kOmitEmpty);
    v("percent", self.percent);
    v("filled", self.filled);
  }
};

// One usage counter.
struct Counter {
  std::string id;  // the Printer-MIB row key of the marker
  uint64_t value = 0;
  std::string unit;

  bool operator==(const Counter&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("value", self.value);
    v("unit", self.unit);
  }
};

// What one successful probe read. The lists of a reading never taken are
// null; a parsed reading has all three, empty when there is nothing.
struct Reading {
  std::string model;   // IPP only
  std::string serial;  // SNMP only
  std::string state;   // "idle", "processing", "stopped" or "unknown"
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::vector<Supply>> supplies;
  std::optional<std::vector<Counter>> counters;

  bool operator==(const Reading&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("model", self.model, base::kOmitEmpty);
    v("serial", self.serial, base::kOmitEmpty);
    v("state", self.state, base::kOmitEmpty);
    v("reasons", self.reasons);
    v("supplies", self.supplies);
    v("counters", self.counters);
  }
};

// Time limits, name resolution and extra trust for the probes; tests
// shorten and inject them.
struct ProbeOptions {
  base::Duration budget = std::chrono::seconds(12);       // the whole probe
  base::Duration snmp_timeout = std::chrono::seconds(2);  // each SNMP request
  std::shared_ptr<net::Resolver> resolver;                // null: the system resolver
  std::vector<std::string> ca_files;                      // trusted beside the system store
};

// Reads a printer over SNMP when the settings' method is "snmp", else over
// IPP, within the budget and the caller's context. Stores nothing.
base::Result<Reading> Probe(const base::Context& ctx, const queue::Printer& printer, const Config& config,
                            const ProbeOptions& options = {});

// The instant of a time never set, as stored and answered.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The notice policy.
struct Policy {
  bool email = false;
  std::vector<std::string> recipients;  // bare addresses, at most 20, no duplicates
  int reminder_hours = 24;              // 1 to 720
  bool recovery = true;                 // mail "recovered" when a mailed alert clears

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("email", self.email);
    v("recipients", self.recipients);
    v("reminder_hours", self.reminder_hours);
    v("recovery", self.recovery);
  }
};

// One condition of a printer: "offline" or "supply:<supply id>". Alerts are
// never removed; a mailing runs from an activation, change of severity,
// clearing or reminder until every recipient has a word in `delivery`.
struct Alert {
  std::string id;
  std::string title;
  std::string severity;  // "warning" or "critical"
  bool active = false;
  bool acknowledged = false;
  std::string first_seen = std::string(kZeroTime);
  std::string changed_at = std::string(kZeroTime);
  std::string last_attempt = std::string(kZeroTime);  // start of the current mailing's latest attempt
  std::optional<std::map<std::string, std::string>> delivery;  // recipient -> sending/sent/failed/unknown
  std::string sent_severity;  // event of the last completed mailing

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("title", self.title);
    v("severity", self.severity);
    v("active", self.active);
    v("acknowledged", self.acknowledged);
    v("first_seen", self.first_seen);
    v("changed_at", self.changed_at);
    v("last_attempt", self.last_attempt);
    v("delivery", self.delivery);
    v("sent_severity", self.sent_severity);
  }
};

// What is known of one printer.
struct Snapshot {
  std::string printer_id;
  std::string printer_name;
  Config config;  // without secrets
  Reading reading;
  std::string checked_at = std::string(kZeroTime);    // start of the last probe attempt
  std::string last_success = std::string(kZeroTime);  // start of the last successful probe
  std::string error;
  int failures = 0;
  std::vector<Alert> alerts;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("printer_id", self.printer_id);
    v("printer_name", self.printer_name);
    v("config", self.config);
    v("reading", self.reading);
    v("checked_at", self.checked_at);
    v("last_success", self.last_success);
    v("error", self.error, base::kOmitEmpty);
    v("failures", self.failures);
    v("alerts", self.alerts);
  }
};

// How one notice ended: "sent", "failed" or "unknown", and why when not sent.
struct Notice {
  std::string word;
  base::Error error;
};

// Where notices leave: the mail delivery service in the daemon.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Notice SendNotice(const base::Context& ctx, const std::string& recipient, std::string_view subject,
                            std::string_view body) = 0;
};

// Validation failures of Configure and SetPolicy wrap this; their text is
// for the administrator. Other failures (store, random source, cipher) are
// internal.
extern const base::Error ErrInvalid;

// The probe polling calls.
using ProbeFunc =
    std::function<base::Result<Reading>(const base::Context&, const queue::Printer&, const Config&)>;

// Time limits, the clock and the probes' options; tests shorten and inject
// them.
struct Options {
  ProbeOptions probe;
  std::function<base::SysTime()> clock = base::Now;
  base::Duration tick = std::chrono::seconds(15);           // between passes
  base::Duration notice_budget = std::chrono::seconds(60);  // sending of one poll's notices
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  queue::Store* Store;
  Notifier* Mail;  // notices are attempted only while set
  // Polling reads printers only through this; New sets it to Probe.
  ProbeFunc probe;

  // Checks and stores a printer's settings; empty secrets keep the stored
  // ones. Returns the settings without secrets.
  base::Result<Config> Configure(const base::Context& ctx, const std::string& printer_id, Config requested);
  base::Result<monitoring::Policy> Policy(const base::Context& ctx);
  base::Result<monitoring::Policy> SetPolicy(const base::Context& ctx, monitoring::Policy requested);
  // The stored snapshot with the printer's id, name and current settings;
  // reads no secret.
  base::Result<monitoring::Snapshot> Snapshot(const base::Context& ctx, const queue::Printer& printer);
  // Every printer's snapshot, ordered by printer name.
  base::Result<std::vector<monitoring::Snapshot>> All(const base::Context& ctx);

  // A pass at once, then one per tick until the context ends.
  void Run(const base::Context& ctx);
  // One pass over all printers, at most four polls at once; returns when
  // every poll it started has finished.
  void Tick(const base::Context& ctx);
  // Polls the printer when it is due (force skips the interval, not the 15 s
  // spacing), raises and clears alerts, mails notices; returns the snapshot.
  base::Result<monitoring::Snapshot> Poll(const base::Context& ctx, bool force, const queue::Printer& printer);
  // Marks the first alert with that id as taken in hand; ErrNotFound when
  // there is none.
  base::Result<monitoring::Snapshot> Acknowledge(const base::Context& ctx, const queue::Printer& printer,
                                                 const std::string& alert_id);

  // The step-by-step check of one printer's monitoring; stores nothing.
  diagnostics::Report Diagnose(const base::Context& ctx, const queue::Printer& printer);

 private:
  friend base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store,
                                                    Notifier* mail, Options options);
  Service(queue::Store* store, Notifier* mail, base::Sealer key, Options options);

  struct Saved;
  // Waits for the printer's lock.
  std::unique_lock<std::mutex> lock(const std::string& printer_id);
  // The stored record over the defaults, secrets still sealed.
  base::Result<Saved> saved(const base::Context& ctx, const std::string& printer_id);
  // The stored settings with their secrets opened.
  base::Result<Config> config(const base::Context& ctx, const std::string& printer_id);
  base::Status storeSnapshot(const base::Context& ctx, const monitoring::Snapshot& snapshot);
  base::Status notify(const base::Context& ctx, const queue::Printer& printer, monitoring::Snapshot& snapshot,
                      base::SysTime now, const monitoring::Policy& policy);

  base::Sealer key_;
  Options options_;
  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;  // entries kept for the service's life
};

// Reads monitoring.key in `data_dir`, creating it on the first start; a key
// that is not 32 bytes or not private stops the start with its text.
base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, Notifier* mail,
                                           Options options = {});

}  // namespace zivudez::monitoring
