// The daemon's service wiring: builds one value of every service, wires them
// by pointer, hands them to the front end, and registers their stop actions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/zivudezd/daemon.h"
#include "cmd/zivudezd/stop_stack.h"
#include "internal/printing/pipeline.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::auth {
class Domain;
class Kerberos;
}

namespace zivudez::drivers {
class Catalog;
}

namespace zivudez::daemon {

// Starts, on `ctx`, each catalogue import whose source has brought nothing
// yet, in the order OpenPrinting (no archive digest), Sindoh, Katusha (no
// PPD counted); each runs as a task of its own, and a failure only shows
// in its status.
void StartPreload(drivers::Catalog& catalog, const base::Context& ctx);

// What the early checks yield: the directory client and the Kerberos
// acceptor, either of which may be absent.
struct EarlyServices {
  // Null without -domain-config.
  std::shared_ptr<auth::Domain> domain;
  // Null without a Kerberos section; holds a plain pointer to `domain`.
  std::shared_ptr<auth::Kerberos> sso;
};

// The public URL, the domain configuration and the Kerberos acceptor.
base::Result<EarlyServices> EarlyChecks(const Options& options);

class Wiring {
 public:
  Wiring();
  ~Wiring();

  // Builds every service after the job store is open and the listener bound.
  base::Status Build(const Options& options, const std::string& dsn, queue::Store& store, const std::string& token,
                     const EarlyServices& early, const std::string& self_exe, StopStack& stops);

  // The front end's handler, for the main server, and its routes' body
  // limits.
  http::Handler Handler() const;
  http::BodyLimits BodyLimits() const;
  // The pipeline's delivery function, for the delivery pool.
  queue::DeliverFunc Deliver() const;
  // `watcher` is called once with the cause when the scan store stops after
  // a failed disk write (database::DB::OnStop).
  void OnScanStoreStop(std::function<void(const base::Error&)> watcher);

  // With -samba-config: opens the gateway socket and serves it on a second
  // server whose final result goes to `report`.
  base::Status StartSambaGateway(const Options& options, const EarlyServices& early,
                                 std::function<void(base::Status)> report, StopStack& stops);
  // Graceful shutdown of the gateway server within the shared budget, then
  // an outright close if that fails.
  void ShutdownSambaGateway(const base::Context& budget);

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace zivudez::daemon
