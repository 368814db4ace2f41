// Printer records the system accepts, and the direct delivery of a prepared
// document to a network printer: IPP Print-Job over http/https, or a raw TCP
// connection. SMB printers are served by the SMB service of this package.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/printing/pipeline.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::net {
class Resolver;
struct URL;
}

namespace zivudez::backend {

// The printer rule, run before a printer is stored and before every SMB
// delivery and check. English texts; the REST route answers 400 with them.
base::Status Validate(const queue::Printer& printer);
// The rule for a printer about to be stored: Validate, and a name without
// control characters. Only new records are held to it, so a printer stored
// before keeps its SMB deliveries.
base::Status ValidateNew(const queue::Printer& printer);

// The direct delivery's limits on a printer that does not answer. A
// connection and a question about the printer's state each have a short
// limit of their own; a delivery worker waits for the question's answer
// only briefly, and the printer's watch (Direct) goes on asking off the
// workers.
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kProbeAnswerWait = std::chrono::milliseconds(500);
// How often the watch asks a printer that a job waits for: a busy one
// often, so that the next job follows the last closely; one that is away
// every second; and how long a printer that no job asks for stays watched.
inline constexpr base::Duration kBusyProbeInterval = std::chrono::milliseconds(250);
inline constexpr base::Duration kAwayProbeInterval = std::chrono::seconds(1);
inline constexpr base::Duration kWatchKeep = std::chrono::minutes(2);

// Time limits and name resolution of the direct delivery; tests shorten and
// inject them.
struct DirectOptions {
  base::Duration socket_connect_timeout = kConnectTimeout;  // also an IPP connection's
  base::Duration socket_io_timeout = std::chrono::seconds(120);
  base::Duration probe_timeout = kProbeTimeout;  // the whole Get-Printer-Attributes
  base::Duration probe_answer_wait = kProbeAnswerWait;
  base::Duration busy_probe_interval = kBusyProbeInterval;
  base::Duration away_probe_interval = kAwayProbeInterval;
  base::Duration watch_keep = kWatchKeep;
  std::shared_ptr<net::Resolver> resolver;  // null: the system resolver
  std::vector<std::string> ca_files;        // trusted beside the system store (tests)
  // Where the start of sending is noted on the job; null: nowhere.
  printing::Journal* journal = nullptr;
  // Called by a printer's watch, off the delivery workers, each time a
  // printer that a job waits for says it may take it (queue::Store::Wake).
  std::function<void(const std::string& printer_id)> on_ready;
};

// Asks an IPP printer (Get-Printer-Attributes) whether it takes a job now:
// a queued result ("printer busy; waiting to send", "printer unreachable;
// waiting to send") when it is stopped, takes no jobs, prints without
// saying that it accepts jobs (or, `one_at_a_time`, prints at all), or
// cannot be reached; nullopt when it may take the document (idle, or
// printing and accepting jobs), and for a printer not reached by IPP or one
// whose answer tells nothing.
std::optional<queue::DeliveryResult> Probe(const base::Context& ctx, const queue::Printer& printer,
                                           const queue::Job& job, const DirectOptions& options = {},
                                           bool one_at_a_time = false);

// Sends the document to an ipp://, ipps:// or socket:// printer. Never
// fails: every outcome is a result whose state says what the job becomes.
// A printer that took nothing of it (busy, not listening, not reachable or
// resolved, silent until the connection's limit) gives a queued result;
// only a failure once its first byte has gone out leaves the job unknown.
queue::DeliveryResult Send(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                           const std::string& path, const DirectOptions& options = {});

// Probe, then Send when the printer may take the document.
queue::DeliveryResult Deliver(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                              const std::string& path, const DirectOptions& options = {});

// The "host:port" a socket:// printer is dialled at. Printer validation
// allows leading zeros in the port, which the dialer would refuse past five
// digits: the port goes as a number.
std::string SocketAddress(const net::URL& uri);

// Whether the direct delivery sends `printer` a job's media, sides and
// colour mode beside the document: an IPP printer without PPD gets them as
// job attributes and prints as told. Every other printer gets only the
// document, as its PPD's filter chain left it or as it came.
bool SendsPrintOptions(const queue::Printer& printer);

// The direct delivery as a pipeline backend, with a watch on each printer
// it serves. The watch asks an IPP printer before each job on a thread of
// its own, and the worker waits for the answer at most
// `probe_answer_wait`; a printer that a job waits for (busy, away, or not
// yet answering) is asked again by its watch, often, and `on_ready` is
// called as soon as it may take the job, while the worker's tries meanwhile
// get the last answer at once. A printer that answered a job sent while it
// printed busy is counted busy while it prints from then on. A raw-socket
// printer is watched (by connecting, and closing at once) only once it left
// a connection unanswered until the connection's limit.
class Direct final : public printing::Backend {
 public:
  explicit Direct(DirectOptions options = {});
  ~Direct() override;
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // The pipeline asks before it prepares the document, and sends it then.
  std::optional<queue::DeliveryResult> Ready(const base::Context& ctx, const queue::Printer& printer,
                                             const queue::Job& job) override;
  queue::DeliveryResult Deliver(const base::Context& ctx, const std::string& path, const queue::Printer& printer,
                                const queue::Job& job) override;
  // Ends the watches and waits for their threads; Ready and Deliver go on
  // without them. Also done by the destructor.
  void Stop();

 private:
  struct Watch;
  DirectOptions options_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace zivudez::backend
