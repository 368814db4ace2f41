// Printer records the system accepts, and the direct delivery of a prepared
// document to a network printer: IPP Print-Job over http/https, or a raw TCP
// connection. SMB printers are served by the SMB service of this package.
#pragma once

#include <functional>
#include <memory>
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

// Waits `pause` before a document is sent again; false when the delivery
// is to give up instead (its context ends first, or its deadline comes
// before the pause is over).
using PauseFunc = std::function<bool(const base::Context& ctx, base::Duration pause)>;
bool Pause(const base::Context& ctx, base::Duration pause);

// Time limits and name resolution of the direct delivery; tests shorten and
// inject them.
struct DirectOptions {
  base::Duration socket_connect_timeout = std::chrono::seconds(10);
  base::Duration socket_io_timeout = std::chrono::seconds(120);
  std::shared_ptr<net::Resolver> resolver;  // null: the system resolver
  std::vector<std::string> ca_files;        // trusted beside the system store (tests)
  // An IPP printer that answers server-error-busy gets the document again
  // after a pause that starts at the first and doubles up to the last.
  base::Duration busy_first_pause = std::chrono::seconds(1);
  base::Duration busy_last_pause = std::chrono::seconds(30);
  PauseFunc pause = Pause;
  // Where the wait for a busy printer is noted on the job; null: nowhere.
  printing::Journal* journal = nullptr;
};

// ipp://, ipps:// and socket:// printers. Never fails: every outcome is a
// result whose state says what the job becomes.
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
  queue::DeliveryResult Deliver(const base::Context& ctx, const std::string& path, const queue::Printer& printer,
                                const queue::Job& job) override {
    return backend::Deliver(ctx, printer, job, path, options_);
  }

 private:
  DirectOptions options_;
};

}  // namespace zivudez::backend
