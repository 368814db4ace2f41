// Printer records the system accepts, and the direct delivery of a prepared
// document to a network printer: IPP Print-Job over http/https, or a raw TCP
// connection. SMB printers are served by the SMB service of this package.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// Time limits and name resolution of the direct delivery; tests shorten and
// inject them.
struct DirectOptions {
  base::Duration socket_connect_timeout = std::chrono::seconds(10);  // also an IPP connection's
  base::Duration socket_io_timeout = std::chrono::seconds(120);
  base::Duration probe_timeout = std::chrono::seconds(30);  // the whole Get-Printer-Attributes
  std::shared_ptr<net::Resolver> resolver;  // null: the system resolver
  std::vector<std::string> ca_files;        // trusted beside the system store (tests)
  // Where the start of sending is noted on the job; null: nowhere.
  printing::Journal* journal = nullptr;
};

// Asks an IPP printer (Get-Printer-Attributes) whether it takes a job now:
// a queued result ("printer busy; waiting to send", "printer unreachable;
// waiting to send") when it says it prints, is stopped or takes no jobs, or
// cannot be reached; nullopt when it may take the document, and for a
// printer not reached by IPP or one whose answer tells nothing.
std::optional<queue::DeliveryResult> Probe(const base::Context& ctx, const queue::Printer& printer,
                                           const queue::Job& job, const DirectOptions& options = {});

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

// The direct delivery as a pipeline backend.
class Direct final : public printing::Backend {
 public:
  explicit Direct(DirectOptions options = {}) : options_(std::move(options)) {}
  // The pipeline asks before it prepares the document, and sends it then.
  std::optional<queue::DeliveryResult> Ready(const base::Context& ctx, const queue::Printer& printer,
                                             const queue::Job& job) override {
    return backend::Probe(ctx, printer, job, options_);
  }
  queue::DeliveryResult Deliver(const base::Context& ctx, const std::string& path, const queue::Printer& printer,
                                const queue::Job& job) override {
    return backend::Send(ctx, printer, job, path, options_);
  }

 private:
  DirectOptions options_;
};

}  // namespace zivudez::backend
