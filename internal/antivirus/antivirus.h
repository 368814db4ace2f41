// Antivirus checks of documents through ClamAV's daemon (INSTREAM over a
// Unix socket or TCP) or an ICAP server (RESPMOD over TCP or TLS).
//
// The policy is fail-closed: while it is enabled, anything short of a clear
// "clean" from the scanner blocks the document. At most `slots` documents
// are examined at once across the whole daemon; the others wait within
// their own time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/printing/pipeline.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::net {
class Resolver;
class Stream;
}  // namespace zivudez::net

namespace zivudez::antivirus {

// The settings key the policy is stored under.
inline constexpr const char* kSettingKey = "antivirus";
// Documents larger than this are refused without contacting the scanner.
inline constexpr int64_t kMaxDocument = 100LL * 1024 * 1024;

// Every validation refusal of Configure wraps this, so that a caller can
// tell bad settings (the texts below) from a failure to store them.
extern const base::Error ErrInvalidConfig;

struct Config {
  bool enabled = false;
  std::string engine;    // "clamav" or "icap"
  std::string endpoint;  // unix:///path, tcp://host:port, icap(s)://host[:port]/service

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("engine", self.engine);
    v("endpoint", self.endpoint);
  }
  bool operator==(const Config&) const = default;
};

// Time limits and trust, replaceable by tests.
struct Options {
  // One Check, from the slot wait to the scanner's verdict.
  base::Duration check_timeout = std::chrono::seconds(60);
  // The connection to the scanner, within the check's or the test's limit:
  // a scanner that does not take it soon is unavailable.
  base::Duration connect_timeout = std::chrono::seconds(5);
  // The administrator's connection test.
  base::Duration test_timeout = std::chrono::seconds(5);
  // PEM files trusted for icaps:// besides the system store.
  std::vector<std::string> ca_files;
  // Null: the system resolver.
  std::shared_ptr<net::Resolver> resolver;
};

class Service final : public printing::FileValidator {
 public:
  Service(queue::Store* store, int slots, Options options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The stored settings, or the zero value when none are stored.
  base::Result<antivirus::Config> Config(const base::Context& ctx);
  // Validates the settings and stores them under kSettingKey. A refusal
  // wraps ErrInvalidConfig and stores nothing; any other error is the
  // store's.
  base::Result<antivirus::Config> Configure(const base::Context& ctx, const antivirus::Config& config);
  // No error: the file may be used. Any error: it must not be. A scanner
  // that cannot be reached gives "antivirus unavailable; document blocked",
  // which wraps printing::ErrValidatorUnavailable: a print job waits to be
  // checked later, a scan is refused.
  base::Status Check(const base::Context& ctx, const std::string& path) override;
  // The connection test of the stored settings (enabled or not).
  base::Status Test(const base::Context& ctx);

 private:
  struct Slots;
  // The connection to the scanner, its reads and writes bound to the
  // deadline and the context.
  base::Result<std::unique_ptr<net::Stream>> connect(const base::Context& ctx, const std::string& endpoint,
                                                     base::TimePoint deadline) const;

  queue::Store* store_;
  std::shared_ptr<Slots> slots_;
  Options options_;
};

// Builds the service with all slots free; the daemon makes one.
std::unique_ptr<Service> New(queue::Store* store, int slots = 2, Options options = {});

// The settings rule shared by Configure, Check and Test; refusals wrap
// ErrInvalidConfig.
base::Status Validate(const Config& config);

}  // namespace zivudez::antivirus
