#include "cmd/zivudezd/daemon.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "cmd/zivudezd/signals.h"
#include "cmd/zivudezd/stop_stack.h"
#include "cmd/zivudezd/wiring.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/database/database.h"
#include "internal/queue/store.h"
#include "internal/server/listeners.h"
#include "platform/base/files.h"
#include "platform/base/flags.h"
#include "platform/base/log.h"
#include "platform/http/server.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

extern char** environ;

namespace zivudez::daemon {

using base::Error;
using base::Status;

namespace {

constexpr const char* kTokenVariable = "ZIVUDEZ_TOKEN";

void DefineOptions(base::FlagSet& flags, Options& o) {
  flags.String(&o.samba_config, "samba-config", "", "local Samba UID-to-UPN gateway JSON configuration");
  flags.String(&o.public_url, "public-url", "", "canonical HTTPS origin used by client provisioning and IPP");
  flags.String(&o.domain_config, "domain-config", "", "AD/Samba LDAPS or StartTLS JSON configuration");
  flags.String(&o.postgres_dsn_file, "postgres-dsn-file", "", "private PostgreSQL DSN file; default uses SQLite");
  flags.String(&o.data, "data", "./var/zivudez", "private data directory");
  flags.String(&o.listen, "listen", "127.0.0.1:8631", "loopback HTTP address");
  flags.String(&o.tls_cert, "tls-cert", "", "HTTPS certificate PEM file");
  flags.String(&o.tls_key, "tls-key", "", "HTTPS private key PEM file");
  flags.Int(&o.workers, "workers", 4, "delivery workers (1–50)");
  flags.Int(&o.filter_output_mib, "filter-output-mib", 512, "maximum prepared PPD document size in MiB (1–4096)");
  flags.Bool(&o.preload_ppds, "preload-ppds", true, "download OpenPrinting PPD catalog on first start");
  flags.Bool(&o.version, "version", false, "print build version");
}

// Plain HTTP only on a literal loopback address: 127.0.0.0/8 or ::1. A host
// name (localhost too), an empty host or any other address needs TLS.
bool LoopbackLiteral(const std::string& host) { return net::IsIPLiteral(host) && net::IsLoopbackIP(host); }

Status LockDataDir(const std::string& data, StopStack& stops) {
  std::string path = data + "/daemon.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("open", path, errno);
  stops.Push([fd] { ::close(fd); });
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return Error::WithCause(std::string("data directory is already in use: ") + std::strerror(errno),
                            base::SysError("flock", path, errno));
  return base::Ok();
}

// A data directory in memory keeps no job across a power loss, however
// durable the store's commits are.
void WarnVolatile(const std::string& data) {
  struct statfs fs {};
  if (::statfs(data.c_str(), &fs) != 0) return;
  const char* kind = fs.f_type == TMPFS_MAGIC ? "tmpfs" : fs.f_type == RAMFS_MAGIC ? "ramfs" : nullptr;
  if (kind != nullptr) base::log::Warn("jobs do not survive a power loss", {{"data", data}, {"filesystem", kind}});
}

}  // namespace

Token TakeToken() {
  Token token;
  // Find the original entry so its bytes can be wiped: unsetenv only drops
  // the pointer, and /proc/<pid>/environ would still show the text.
  const size_t name_len = std::strlen(kTokenVariable);
  for (char** env = environ; env && *env; ++env) {
    if (std::strncmp(*env, kTokenVariable, name_len) == 0 && (*env)[name_len] == '=') {
      char* entry = *env;
      token.value = entry + name_len + 1;
      token.set = true;
      ::unsetenv(kTokenVariable);
      explicit_bzero(entry, std::strlen(entry));
      break;
    }
  }
  return token;
}

Status Run(const std::vector<std::string>& args, const Token& token, const std::string& self_exe) {
  // 1. Options.
  Options o;
  base::FlagSet flags("zivudezd");
  DefineOptions(flags, o);
  base::ParseOrExit(flags, args);

  // 2. -version: nothing else is checked or opened.
  if (o.version) {
    std::string line = buildinfo::Text() + "\n";
    return base::WriteAll(STDOUT_FILENO, line);
  }

  // State shared with the stop actions and the daemon's threads. Declared
  // before the stop stack, so everything outlives the actions that use it.
  Events events;
  EarlyServices early;  // the front end keeps a plain pointer to its directory client
  // The job store outlives every service that holds it (its Close is a
  // stop action; the value goes after the services).
  std::shared_ptr<queue::Store> store;
  std::unique_ptr<Wiring> wiring;
  std::unique_ptr<http::Server> server;
  std::jthread pool;
  std::jthread serving;
  std::optional<SignalWatcher> signals;
  // Every resource registers its release here as it is acquired; they run in
  // reverse order when Run returns, after a failed start as after a shutdown.
  StopStack stops;

  // 3.
  if (o.filter_output_mib < 1 || o.filter_output_mib > 4096)
    return Error::New("filter-output-mib must be between 1 and 4096");

  // 4. Early checks: public URL, directory, Kerberos.
  ZV_ASSIGN(early, EarlyChecks(o));

  // 5.-9.
  if (!token.set || token.value.size() < 32) return Error::New("ZIVUDEZ_TOKEN must contain at least 32 bytes");
  ZV_ASSIGN(auto host_port, net::SplitHostPort(o.listen));
  if (o.tls_cert.empty() != o.tls_key.empty()) return Error::New("tls-cert and tls-key must be provided together");
  const bool tls = !o.tls_cert.empty();
  if (!tls && !LoopbackLiteral(host_port.first)) return Error::New("non-loopback addresses require tls-cert and tls-key");
  if (o.workers < 1 || o.workers > 50) return Error::New("workers must be between 1 and 50");

  // 10.-11. The data directory and its lock.
  ZV_TRY(base::MakePrivateDir(o.data, /*enforce=*/false));
  ZV_TRY(LockDataDir(o.data, stops));
  WarnVolatile(o.data);

  // 12.-13. The job store.
  ZV_ASSIGN(std::string dsn, database::ReadDSN(o.postgres_dsn_file));
  ZV_ASSIGN(std::unique_ptr<queue::Store> opened, queue::OpenDatabase(o.data, dsn));
  store = std::move(opened);
  stops.Push([store] {
    if (Status st = store->Close(); !st) base::log::Error("close job store", {{"error", st.error()}});
  });
  // A failed disk write stops the job store for good (nothing more is
  // committed on top of what the disk may not hold): the daemon stops too,
  // with the cause, so that its supervisor and an operator see it, and the
  // next start's open tells what the disk kept.
  store->db().OnStop([&events](const base::Error& cause) {
    events.PutResult(Error::Wrap("job store stopped after a failed disk write", cause));
  });

  // While the daemon runs, the PostgreSQL instance lock is checked and taken
  // again when its connection was lost; intake and claims pause meanwhile.
  // When another daemon took it in that time, the installation is its own:
  // this one stops rather than serve beside it.
  store->db().OnInstanceTaken([&events](const base::Error& holder) { events.PutResult(holder); });
  if (store->db().Postgres()) {
    auto [watch_ctx, stop_watch] = base::WithCancel(base::Background());
    auto watcher = std::make_shared<std::jthread>([store, ctx = watch_ctx] { store->db().WatchInstanceLock(ctx); });
    stops.Push([watcher, stop_watch = stop_watch] {
      stop_watch();
      watcher->join();
    });
  }

  // 14. The listener; from here on the address is taken.
  ZV_ASSIGN(std::unique_ptr<http::Listener> listener, http::ListenTCP(o.listen));
  const std::string bound = listener->Address();

  // 15. Every other service and the front end's handler.
  wiring = std::make_unique<Wiring>();
  ZV_TRY(wiring->Build(o, dsn, *store, token.value, early, self_exe, stops));
  // The scan store stops the daemon as the job store does.
  wiring->OnScanStoreStop([&events](const base::Error& cause) {
    events.PutResult(Error::Wrap("scan store stopped after a failed disk write", cause));
  });

  // 16. The main server. The key pair is read here, but a pair that does not
  // load fails the serve task (step 20) like any other server failure.
  http::ServerSettings settings = zivudez::server::MainListenerSettings();
  settings.handler = wiring->Handler();
  settings.body_limits = wiring->BodyLimits();
  // Request bodies too large for memory wait beside the documents they
  // become.
  settings.body_dir = store->uploads();
  Error tls_failure;
  if (tls) {
    auto config = net::TLSServerConfig::Load(o.tls_cert, o.tls_key);
    if (config)
      settings.tls = *config;
    else
      tls_failure = config.error();
  }
  server = std::make_unique<http::Server>(std::move(settings));

  // 17. The Samba gateway's server, reporting into the same channel.
  ZV_TRY(wiring->StartSambaGateway(o, early, [&events](Status st) { events.PutResult(std::move(st)); }, stops));

  // 18. Claim and delivery contexts; the delivery context ends first.
  auto [claim_ctx, cancel_claims] = base::WithCancel(base::Background());
  stops.Push(cancel_claims);
  auto [delivery_ctx, cancel_deliveries] = base::WithCancel(base::Background());
  stops.Push(cancel_deliveries);

  // 19. The delivery pool. Its thread is joined before the contexts above
  // are ended by their stop actions' turn.
  pool = std::jthread([&, claim = claim_ctx, delivery = delivery_ctx] {
    store->Run(claim, delivery, static_cast<int>(o.workers), wiring->Deliver());
    events.PoolDone();
  });
  stops.Push([&pool, cancel_claims = cancel_claims, cancel_deliveries = cancel_deliveries] {
    cancel_claims();
    cancel_deliveries();
    if (pool.joinable()) pool.join();
  });

  // 20. Serve the main listener.
  serving = std::jthread([&, l = std::move(listener)]() mutable {
    if (tls_failure) {
      events.PutResult(tls_failure);
      return;
    }
    events.PutResult(server->Serve(std::move(l)));
  });
  stops.Push([&] {
    server->Close();
    if (serving.joinable()) serving.join();
  });

  // 21. Signals.
  signals.emplace([&events](int sig) { events.PutSignal(sig); });
  stops.Push([&signals] { signals->Stop(); });
  ZV_TRY(signals->status());

  // 22.
  base::log::Info("Zivudez listening", {{"address", bound}, {"data", o.data}});

  // 23. Wait for a signal or a server result; a normal close is no error.
  Status result;
  Status served;
  if (events.WaitSignalOrResult(&served) == Events::Woke::kResult && !served &&
      !served.error().Is(http::ErrServerClosed))
    result = std::move(served);

  // Shutdown 1: no new claims.
  cancel_claims();
  // 2. Both servers within one shared 5 s budget.
  {
    auto [budget, release] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    Status main_down = server->Shutdown(budget);
    wiring->ShutdownSambaGateway(budget);
    release();
    if (!main_down) server->Close();
  }
  // 3.-4. Let running deliveries finish, unless a second signal comes or
  // 125 s pass; then cut them short and wait for the workers' results.
  base::log::Info("waiting for in-flight deliveries; send another signal to interrupt");
  if (events.WaitPoolOrSignal(base::Clock::now() + std::chrono::seconds(125)) != Events::Woke::kPoolDone) {
    cancel_deliveries();
    events.WaitPool();
  }
  return result;
}

}  // namespace zivudez::daemon
