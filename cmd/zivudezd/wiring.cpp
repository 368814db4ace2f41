#include "cmd/zivudezd/wiring.h"

#include <chrono>
#include <thread>

#include "internal/antivirus/antivirus.h"
#include "internal/audit/audit.h"
#include "internal/auth/domain.h"
#include "internal/auth/kerberos.h"
#include "internal/backend/backend.h"
#include "internal/backend/smb.h"
#include "internal/drivers/catalog.h"
#include "internal/drivers/filters.h"
#include "internal/filtering/engine.h"
#include "internal/maildelivery/maildelivery.h"
#include "internal/monitoring/monitoring.h"
#include "internal/personal/personal.h"
#include "internal/queue/store.h"
#include "internal/sambaprint/sambaprint.h"
#include "internal/scaninbox/scaninbox.h"
#include "internal/scanning/scanning.h"
#include "internal/server/listeners.h"
#include "internal/server/public_url.h"
#include "internal/server/server.h"
#include "internal/watermark/watermark.h"
#include "platform/base/log.h"
#include "platform/base/files.h"
#include "platform/http/server.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace zivudez::daemon {

using base::Error;
using base::Status;

namespace {

// The watermark engine as the pipeline's marker.
class Marker final : public printing::Marker {
 public:
  explicit Marker(watermark::Engine engine) : engine_(std::move(engine)) {}
  base::Result<printing::Stamped> PrepareIsolated(const base::Context& ctx, const std::string& path,
                                                  const watermark::Config& policy, const queue::Job& job) override {
    ZV_ASSIGN(watermark::Prepared stamped, engine_.PrepareIsolated(ctx, path, policy, job));
    return printing::Stamped{std::move(stamped.path), std::move(stamped.cleanup)};
  }

 private:
  watermark::Engine engine_;
};

// The filter engine as the pipeline's preparer.
class Filters final : public printing::Preparer {
 public:
  explicit Filters(std::unique_ptr<filtering::Engine> engine) : engine_(std::move(engine)) {}
  base::Result<printing::Prepared> Prepare(const base::Context& ctx, const std::string& path,
                                           const queue::Printer& printer, const queue::Job& job) override {
    ZV_ASSIGN(filtering::Prepared prepared, engine_->Prepare(ctx, path, printer, job));
    return printing::Prepared{std::move(prepared.path), std::move(prepared.format), prepared.size,
                              std::move(prepared.chain), std::move(prepared.cleanup), prepared.copies};
  }

 private:
  std::unique_ptr<filtering::Engine> engine_;
};

// The owner of each pushed scan: local-admin as it is, anyone else through
// the directory.
scaninbox::OwnerResolver OwnerResolver(std::shared_ptr<auth::Domain> domain) {
  return [domain](const base::Context& ctx, std::string_view owner) -> base::Result<std::string> {
    if (owner == scanning::kLocalAdmin) return std::string(owner);
    auto* users = dynamic_cast<auth::UserResolver*>(domain.get());
    if (users == nullptr) return Error::New("domain directory unavailable");
    ZV_ASSIGN(auth::Identity identity, users->ResolveUser(ctx, owner));
    return identity.user;
  };
}

// The FTPS server's certificate, read anew on every call so renewed files
// take effect at the next start of the server.
scaninbox::TLSProvider TLSProvider(const std::string& cert, const std::string& key) {
  return [cert, key]() -> base::Result<std::shared_ptr<const net::TLSServerConfig>> {
    if (cert.empty() || key.empty()) return Error::New("TLS not configured");
    return net::TLSServerConfig::Load(cert, key);
  };
}

// Mail delivery as the notifier of monitoring.
class MailNotifier final : public monitoring::Notifier {
 public:
  explicit MailNotifier(maildelivery::Service* mail) : mail_(mail) {}
  monitoring::Notice SendNotice(const base::Context& ctx, const std::string& recipient, std::string_view subject,
                                std::string_view body) override {
    maildelivery::Outcome outcome = mail_->SendNotice(ctx, recipient, subject, body);
    return monitoring::Notice{std::move(outcome.word), std::move(outcome.error)};
  }

 private:
  maildelivery::Service* mail_;
};

// Starts a background loop on a task of its own with a context of its own;
// its stop action cancels that context and waits for the loop to return. A
// loop that throws is logged and started again a second later.
void StartLoop(StopStack& stops, std::function<void(const base::Context&)> run) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto task = std::make_shared<std::jthread>([run = std::move(run), ctx = ctx] {
    while (!base::log::Contained("background loop", [&] { run(ctx); }))
      if (ctx.WaitFor(std::chrono::seconds(1))) return;
  });
  stops.Push([cancel = cancel, task] {
    cancel();
    task->join();
  });
}

}  // namespace

struct Wiring::Services {
  std::unique_ptr<drivers::Catalog> catalog;
  base::Context background;
  std::unique_ptr<scanning::Service> scans;
  std::unique_ptr<antivirus::Service> antivirus;
  std::unique_ptr<scanning::ValidatorOf<antivirus::Service>> scan_validator;
  std::unique_ptr<scaninbox::Service> inboxes;
  std::unique_ptr<personal::Service> personal;
  std::unique_ptr<maildelivery::Service> mail;
  std::unique_ptr<printing::StoreJournal> journal;
  std::unique_ptr<Marker> marker;
  std::unique_ptr<Filters> filters;
  std::unique_ptr<backend::Direct> direct;
  std::unique_ptr<backend::SMBService> smb;
  std::unique_ptr<audit::Exporter> exporter;
  std::unique_ptr<MailNotifier> notifier;
  std::unique_ptr<monitoring::Service> monitoring;
  std::unique_ptr<drivers::FilterManager> filter_packages;
  printing::Pipeline pipeline;
  server::Server front;
  http::Handler handler;
  // The Samba gateway's server, with -samba-config.
  std::unique_ptr<http::Server> gateway;
  std::jthread gateway_serving;
};

void StartPreload(drivers::Catalog& catalog, const base::Context& ctx) {
  if (catalog.Status().sha256.empty()) catalog.StartSync(ctx);
  if (catalog.SindohStatus().count == 0) catalog.StartSindohSync(ctx);
  if (catalog.KatushaStatus().count == 0) catalog.StartKatushaSync(ctx);
}

Wiring::Wiring() : services_(std::make_unique<Services>()) {}
Wiring::~Wiring() = default;

base::Result<EarlyServices> EarlyChecks(const Options& options) {
  // The public URL the daemon hands out.
  ZV_TRY(server::ValidatePublicURL(options.public_url));
  EarlyServices early;
  if (options.domain_config.empty()) return early;
  auto domain = auth::Load(options.domain_config);
  if (!domain) return Error::Wrap("domain config", domain.error());
  early.domain = std::move(*domain);
  const auth::Config& config = early.domain->config();
  if (!config.kerberos) return early;
  if (options.tls_cert.empty() || options.tls_key.empty() || options.public_url.empty())
    return Error::New("Kerberos requires tls-cert, tls-key and public-url");
  if (!server::KerberosOrigin(options.public_url, config.kerberos->service_principal))
    return Error::New("public-url DNS name must match Kerberos HTTP SPN");
  // The certificate the listener will serve, whose leaf the acceptor binds
  // tickets to.
  ZV_TRY(net::TLSServerConfig::Load(options.tls_cert, options.tls_key));
  ZV_ASSIGN(std::string pem, base::ReadFile(options.tls_cert, 1 << 20));
  ZV_ASSIGN(std::string leaf, net::FirstPEMCertificate(pem));
  auto sso = auth::NewKerberos(early.domain.get(), leaf);
  if (!sso) return Error::Wrap("Kerberos config", sso.error());
  early.sso = std::move(*sso);
  return early;
}

Status Wiring::Build(const Options& options, const std::string& dsn, queue::Store& store,
                     const std::string& token, const EarlyServices& early, const std::string& self_exe,
                     StopStack& stops) {
  Services& s = *services_;
  const std::string& data = options.data;

  // 1. The PPD catalogue.
  ZV_ASSIGN(s.catalog, drivers::Open(data + "/ppds"));

  // 2. The background context of imports and filter-package downloads
  // started now or by routes later. Its stop cancels them and waits for
  // each to return, so none writes into the data directory after its lock
  // is released.
  auto [background, cancel_background] = base::WithCancel(base::Background());
  s.background = background;
  stops.Push([&s, cancel = cancel_background] {
    cancel();
    s.catalog->Wait();
    if (s.filter_packages) s.filter_packages->Wait();
  });

  // 3. First start: fetch each catalogue source that has nothing yet.
  if (options.preload_ppds) StartPreload(*s.catalog, s.background);

  // 4. The scan store beside the job store, on the same back end.
  ZV_ASSIGN(s.scans, scanning::OpenDatabase(data + "/scans", dsn));
  stops.Push([scans = s.scans.get()] { (void)scans->Close(); });

  // 5. The antivirus service, two check slots shared by printing and
  // scanning; it vets every scan document.
  s.antivirus = antivirus::New(&store, 2);
  s.scan_validator = std::make_unique<scanning::ValidatorOf<antivirus::Service>>(s.antivirus.get());
  s.scans->Validator = s.scan_validator.get();

  // 6. The scan destinations, closed before the scan store.
  ZV_ASSIGN(s.inboxes, scaninbox::New(data, &store, s.scans.get(), OwnerResolver(early.domain),
                                      TLSProvider(options.tls_cert, options.tls_key)));
  stops.Push([inboxes = s.inboxes.get()] { inboxes->Close(); });

  // 7. The follow-me service; the daemon does not start without a usable
  // followme.key.
  ZV_ASSIGN(s.personal, personal::New(data, &store));

  // 8. Mail delivery; the daemon does not start without a usable smtp.key.
  // Its scan-mail loop stops after monitoring and before the scan
  // destinations close.
  ZV_ASSIGN(s.mail, maildelivery::New(data, &store, s.scans.get()));
  StartLoop(stops, [m = s.mail.get()](const base::Context& ctx) { m->Run(ctx); });

  // 9. The watermark engine on its own directory; its worker is this
  // executable.
  ZV_ASSIGN(watermark::Engine marker, watermark::Engine::New(data + "/watermarks"));
  marker.set_worker(self_exe);
  s.marker = std::make_unique<Marker>(std::move(marker));

  // 10. The filter engine with the output limit in bytes.
  ZV_ASSIGN(std::unique_ptr<filtering::Engine> filters,
            filtering::Engine::New(data + "/prepared", s.catalog.get(), options.filter_output_mib * 1048576));
  s.filters = std::make_unique<Filters>(std::move(filters));

  // 11. The SMB account service; the daemon does not start without a
  // usable smb.key.
  ZV_ASSIGN(s.smb, backend::NewSMB(data, &store));

  // 12. The print pipeline.
  s.journal = std::make_unique<printing::StoreJournal>(&store);
  backend::DirectOptions direct;
  direct.journal = s.journal.get();  // notes the start of sending
  // A printer's watch ends the pause of the job waiting for it as soon as
  // the printer may take it. The watches stop before the job store closes.
  direct.on_ready = [&store](const std::string& printer_id) {
    if (base::Status st = store.Wake(base::Background(), printer_id); !st && !st.error().Is(database::ErrStopped))
      base::log::Error("wake waiting job", {{"printer", printer_id}, {"error", st.error()}});
  };
  s.direct = std::make_unique<backend::Direct>(std::move(direct));
  stops.Push([direct = s.direct.get()] { direct->Stop(); });
  s.pipeline.smb = s.smb.get();
  s.pipeline.antivirus = s.antivirus.get();
  s.pipeline.store = s.journal.get();
  s.pipeline.marker = s.marker.get();
  s.pipeline.filters = s.filters.get();
  s.pipeline.direct = s.direct.get();

  // 13. The SIEM exporter; it continues after its stored cursor.
  s.exporter = audit::New(&store);
  StartLoop(stops, [e = s.exporter.get()](const base::Context& ctx) { e->Run(ctx); });

  // 14. Monitoring, mailing its notices through mail delivery; the daemon
  // does not start without a usable monitoring.key.
  s.notifier = std::make_unique<MailNotifier>(s.mail.get());
  ZV_ASSIGN(s.monitoring, monitoring::New(data, &store, s.notifier.get()));
  StartLoop(stops, [m = s.monitoring.get()](const base::Context& ctx) { m->Run(ctx); });

  // 15. The filter-package manager; it creates its directory when a
  // download starts.
  s.filter_packages = drivers::NewFilterManager(data + "/filters");

  // 16. The front end and its handler.
  s.front.SMB = s.smb.get();
  s.front.Antivirus = s.antivirus.get();
  s.front.Personal = s.personal.get();
  s.front.Monitoring = s.monitoring.get();
  s.front.Audit = s.exporter.get();
  s.front.PublicURL = options.public_url;
  s.front.Domain = early.domain.get();
  s.front.SSO = early.sso.get();
  s.front.Store = &store;
  s.front.Token = token;
  s.front.Catalog = s.catalog.get();
  s.front.Filters = s.filter_packages.get();
  s.front.Scans = s.scans.get();
  s.front.Inboxes = s.inboxes.get();
  s.front.Mail = s.mail.get();
  s.front.Background = s.background;
  ZV_ASSIGN(s.handler, s.front.Handler());
  return base::Ok();
}

http::Handler Wiring::Handler() const { return services_->handler; }

http::BodyLimits Wiring::BodyLimits() const { return services_->front.RouteBodyLimits; }

queue::DeliverFunc Wiring::Deliver() const { return services_->pipeline.Func(); }

void Wiring::OnScanStoreStop(std::function<void(const base::Error&)> watcher) {
  services_->scans->db().OnStop(std::move(watcher));
}

Status Wiring::StartSambaGateway(const Options& options, const EarlyServices& early,
                                 std::function<void(Status)> report, StopStack& stops) {
  if (options.samba_config.empty()) return base::Ok();
  Services& s = *services_;
  ZV_ASSIGN(sambaprint::Config config, sambaprint::Load(options.samba_config));
  // The gateway confirms every account through the directory's service
  // account.
  if (!early.domain || early.domain->config().directory_bind_dn.empty() ||
      early.domain->config().directory_password_file.empty())
    return Error::New("Samba gateway requires domain configuration with directory bind");
  ZV_ASSIGN(std::unique_ptr<http::Listener> listener, sambaprint::Listen(config));

  http::ServerSettings settings = server::GatewayListenerSettings();
  settings.handler = s.front.SambaHandler(config.Users);
  s.gateway = std::make_unique<http::Server>(std::move(settings));
  stops.Push([&s] {
    s.gateway->Close();
    if (s.gateway_serving.joinable()) s.gateway_serving.join();
  });
  s.gateway_serving = std::jthread([server = s.gateway.get(), report = std::move(report),
                                    l = std::move(listener)]() mutable { report(server->Serve(std::move(l))); });
  return base::Ok();
}

void Wiring::ShutdownSambaGateway(const base::Context& budget) {
  Services& s = *services_;
  if (!s.gateway) return;
  if (Status down = s.gateway->Shutdown(budget); !down) s.gateway->Close();
}

}  // namespace zivudez::daemon
