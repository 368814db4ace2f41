// Printer monitoring: the per-printer monitoring settings and the probes
// that read a printer's state, supplies and counters over IPP
// (Get-Printer-Attributes) or SNMP (a Printer-MIB walk).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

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

}  // namespace zivudez::monitoring
