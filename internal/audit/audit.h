// The SIEM feed: every job event, in id order, as one RFC 5424 syslog line
// carrying the event as JSON, sent with octet-counted framing over TCP or
// TLS. A cursor in the settings store names the last event the collector
// is known to have read, so outages, pauses and restarts lose nothing; an
// event may reach the collector twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::net {
class Resolver;
}

namespace zivudez::audit {

// The settings, stored under "siem".
struct Config {
  bool enabled = false;
  std::string endpoint;  // "tcp://host:port" or "tls://host:port"

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("endpoint", self.endpoint);
  }
};

// What the console shows of the exporter.
struct Status {
  int64_t last_event = 0;  // the last event the collector has read
  std::string last_sent;   // when, UTC in whole seconds
  std::string error;       // the last failed pass, until events go out again

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("last_event", self.last_event);
    v("last_sent", self.last_sent, base::kOmitEmpty);
    v("error", self.error, base::kOmitEmpty);
  }
};

// The settings check of the route and of every pass.
base::Status Validate(bool enabled, std::string_view endpoint);

// The syslog line of one event, without framing.
std::string Message(const queue::AuditEvent& event);

// Time limits, name resolution and extra trust; tests shorten and inject
// them.
struct Options {
  base::Duration tick = std::chrono::seconds(2);    // between passes
  base::Duration budget = std::chrono::seconds(5);  // connect, and then the whole batch
  std::shared_ptr<net::Resolver> resolver;          // null: the system resolver
  std::vector<std::string> ca_files;                // trusted beside the system store
  // How long a missing id below newer events is waited for: on PostgreSQL
  // ids are taken before their transactions commit, so a lower id can
  // appear after a higher one. A gap still open after this is taken for a
  // transaction that rolled back.
  base::Duration gap_wait = std::chrono::seconds(15);
};

class Exporter {
 public:
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  audit::Status Status() const;
  // A pass at once, then one per tick until the context ends; a failed
  // pass's text becomes the status's error.
  void Run(const base::Context& ctx);
  // One pass: at most 100 events after the cursor over one connection.
  // After a batch the collector did not take whole, the next pass sends
  // at most half as many (down to one), so that a collector cutting
  // connections after some amount still gets the stream through; each
  // batch taken whole doubles the size again, up to 100: one interruption
  // costs one smaller pass, while a collector that always cuts at the
  // same point gets batches that fit every other pass.
  base::Status Once(const base::Context& ctx);

 private:
  friend std::unique_ptr<Exporter> New(queue::Store* store, Options options);
  Exporter(queue::Store* store, Options options);

  queue::Store* store_;
  Options options_;
  // The first missing id of each gap seen after the cursor, and when it was
  // first seen; only the loop's task touches it.
  std::map<int64_t, base::TimePoint> gaps_;
  // The most events the next pass sends; only the loop's task touches it.
  size_t batch_;
  // The last event the collector took whole, whether or not the store
  // could keep the cursor (its disk full, say): the passes go on from
  // here, so nothing is sent twice while the daemon runs, and a cursor not
  // yet stored is stored again. Only the loop's task touches it.
  int64_t sent_ = 0;
  mutable std::mutex mu_;
  audit::Status status_;
};

// Continues after the stored cursor (0 when none can be read).
std::unique_ptr<Exporter> New(queue::Store* store, Options options = {});

}  // namespace zivudez::audit
