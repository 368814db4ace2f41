// The connection tests of the diagnostics page: the directory, Kerberos
// single sign-on, the SMTP server, each printer and each scanner. A test
// stops at the connection and protocol handshake; it never prints, scans or
// sends a mail. Failures of the tested system are steps of a 200 answer.
#include <expat.h>

#include <chrono>
#include <string>
#include <utility>

#include "internal/auth/domain.h"
#include "internal/auth/kerberos.h"
#include "internal/backend/backend.h"
#include "internal/backend/smb.h"
#include "internal/diagnostics/diagnostics.h"
#include "internal/maildelivery/maildelivery.h"
#include "internal/monitoring/monitoring.h"
#include "internal/queue/store.h"
#include "internal/scanning/scanning.h"
#include "internal/server/answer.h"
#include "internal/server/diagnostic_gate.h"
#include "internal/server/public_url.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/httpclient/client.h"
#include "platform/net/dial.h"
#include "platform/net/url.h"

namespace zivudez::server {

namespace {

using diagnostics::kError;
using diagnostics::kOK;
using diagnostics::kWarning;
using diagnostics::Report;
using diagnostics::Step;

// One budget for a whole test: a printer's own check and monitoring's share it through the same
// context.
constexpr auto kTestDeadline = std::chrono::seconds(20);
// The id becomes part of a gate key that stays in memory after the test, so its length is bounded.
constexpr size_t kMaxDeviceID = 128;

// The 10 seconds here repeat kCooldown of the gate and the Retry-After header; change the three
// together.
constexpr std::string_view kBusy = "Диагностика уже выполняется или запущена слишком часто. Подождите 10 секунд.";

Step MakeStep(std::string_view code, std::string_view status, std::string_view message, std::string_view hint = "") {
  return Step{std::string(code), std::string(status), std::string(message), std::string(hint)};
}

// The steps this file makes; the other services make their own.
Step LDAPUnconfigured() {
  return MakeStep("ldap_unconfigured", kWarning, "Домен LDAP не настроен.",
                  "Настройте domain-config и перезапустите службу.");
}
Step SMTPUnavailable() {
  return MakeStep("smtp_unavailable", kError, "Сервис SMTP недоступен.", "Проверьте запуск службы и конфигурацию.");
}
Step SSOUnconfigured() {
  return MakeStep("sso_unconfigured", kWarning, "Kerberos SSO не настроен.",
                  "Настройте HTTPS, public-url и Kerberos в domain-config, затем перезапустите службу.");
}
Step SSOOrigin() {
  return MakeStep("sso_origin", kError, "HTTPS public-url не соответствует HTTP SPN.",
                  "Проверьте public-url и service_principal в конфигурации домена.");
}
Step SSOConfig() {
  return MakeStep("sso_config", kOK, "HTTPS public-url соответствует загруженной конфигурации HTTP SPN.");
}
Step SSOKeytab() { return MakeStep("sso_keytab", kOK, "Keytab загружен; AES-ключ для настроенного SPN найден."); }
Step SSOKeytabMissing() {
  return MakeStep("sso_keytab_missing", kError, "Keytab не установлен.",
                  "Создайте keytab и загрузите его в разделе «Домен и SSO».");
}
// Added whatever the other two steps say, so that a report with a good origin and keytab is not
// taken as proof that sign-on works end to end.
Step SSOTicketUnchecked() {
  return MakeStep("sso_ticket_unchecked", kWarning,
                  "Билет Windows, регистрация SPN в AD и синхронизация времени не проверены.",
                  "Выполните вход с доменного Windows-клиента. Готовность keytab не подтверждает сквозной SSO.");
}
Step SMBUnavailable() {
  return MakeStep("smb_unavailable", kError, "SMB-сервис недоступен.", "Проверьте запуск Zivudez.");
}
Step PrinterTCP() { return MakeStep("printer_tcp", kOK, "TCP-порт принтера доступен; данные не отправлялись."); }
// Shares its code with PrinterIPPUnchecked; only the message and hint differ, so a reader of the
// code alone cannot tell the two apart.
Step PrinterTCPUnchecked() {
  return MakeStep("printer_print_unchecked", kWarning, "Готовность принтера и физическая печать не проверены.",
                  "TCP-соединение не подтверждает поддержку формата документа.");
}
Step PrinterIPP() { return MakeStep("printer_ipp", kOK, "Принтер ответил на IPP Get-Printer-Attributes."); }
Step PrinterIPPUnchecked() {
  return MakeStep("printer_print_unchecked", kWarning, "Приём задания и выход бумаги не проверены.",
                  "Диагностика не отправляет Print-Job.");
}
Step ScannerURI() { return MakeStep("scanner_uri", kError, "Неверный адрес eSCL.", "Проверьте адрес сканера."); }
Step ScannerAccess() {
  return MakeStep("scanner_access", kError, "Сканер требует авторизацию или запрещает доступ.",
                  "Проверьте сетевые ограничения и разрешение eSCL на МФУ.");
}
Step ScannerPath() {
  return MakeStep("scanner_path", kError, "Адрес ScannerCapabilities не найден.",
                  "Обычно адрес сканера заканчивается на /eSCL; проверьте документацию МФУ.");
}
Step ScannerHTTP() {
  return MakeStep("scanner_http", kError, "Сканер вернул неожиданный HTTP-статус.",
                  "Проверьте eSCL/AirScan и журнал устройства.");
}
Step ScannerResponse() {
  return MakeStep("scanner_response", kError, "Ответ сканера не прочитан или слишком велик.",
                  "Проверьте адрес и ответ eSCL-сервиса.");
}
Step ScannerXML() {
  return MakeStep("scanner_xml", kError, "Ответ не является eSCL ScannerCapabilities.",
                  "Проверьте адрес: веб-страница управления МФУ не является адресом eSCL.");
}
Step ScannerCapabilities() {
  return MakeStep("scanner_capabilities", kOK, "eSCL ScannerCapabilities доступен; сканирование не запускалось.");
}
Step ScannerJobUnchecked() {
  return MakeStep("scanner_job_unchecked", kWarning, "Работа стекла, автоподатчика и получение файла не проверены.",
                  "Выполните отдельное контрольное сканирование.");
}

// A request without an identity counts as not an administrator.
bool isAdmin(const Server& s, const http::Request& req) {
  std::optional<auth::Identity> who = s.identity(req);
  return who && who->admin;
}

void noStore(http::ResponseWriter& w) { w.header().Set("Cache-Control", "no-store"); }

// A stop the body sink asks for: the answer's head has decided already.
const base::Error kStopBody = base::Error::Sentinel("body not read");

// The cast gives null both when no domain is set and when s.Domain is of another type, so both are
// reported as unconfigured. Otherwise the domain's report replaces the one passed in, so nothing
// may be added to it beforehand.
void ldapTest(Server& s, const base::Context& ctx, Report& report) {
  auto* domain = dynamic_cast<auth::Domain*>(s.Domain);
  if (domain == nullptr) return report.Add(LDAPUnconfigured());
  report = domain->Diagnose(ctx);
}

void smtpTest(Server& s, const base::Context& ctx, Report& report) {
  if (s.Mail == nullptr) return report.Add(SMTPUnavailable());
  report = s.Mail->Diagnose(ctx);
}

// Reads the loaded state only, hence no context. Origin and keytab are judged independently, so
// one run shows both problems.
void ssoTest(Server& s, Report& report) {
  auto* kerberos = dynamic_cast<auth::Kerberos*>(s.SSO);
  if (kerberos == nullptr) return report.Add(SSOUnconfigured());
  auth::KerberosStatus status = kerberos->Status();
  report.Add(KerberosOrigin(s.PublicURL, status.service_principal) ? SSOConfig() : SSOOrigin());
  report.Add(status.ready ? SSOKeytab() : SSOKeytabMissing());
  report.Add(SSOTicketUnchecked());
}

// The printer's own check by its scheme, then monitoring's.
void printerTest(Server& s, const base::Context& ctx, const queue::Printer& printer, Report& report) {
  const std::string& uri = printer.uri;
  if (base::HasPrefix(uri, "smb://")) {
    if (s.SMB != nullptr) {
      // Assignment discards what the report held, which is fine only while this is the first step;
      // monitoring's steps are appended further down.
      report = s.SMB->Diagnose(ctx, printer);
    } else {
      report.Add(SMBUnavailable());
    }
  } else if (base::HasPrefix(uri, "socket://")) {
    base::Result<net::URL> parsed = net::ParseURL(uri);
    // Collects a bad address and a failed connection alike, so both end as one printer_tcp error
    // step.
    base::Status reached = base::Ok();
    if (!parsed) {
      reached = parsed.error();
    } else {
      // Connected and closed at once: nothing is sent.
      net::Dialer dialer;
      auto conn = dialer.DialTCP(ctx, backend::SocketAddress(*parsed));
      if (!conn) reached = conn.error();
    }
    if (!reached) {
      report.Error("printer_tcp", reached.error());
    } else {
      report.Add(PrinterTCP());
      report.Add(PrinterTCPUnchecked());
    }
  } else {
    monitoring::ProbeOptions options;
    options.ca_files = s.diagnosticCAs;
    base::Result<monitoring::Reading> reading = monitoring::Probe(ctx, printer, monitoring::Defaults(), options);
    if (!reading) {
      report.Error("printer_ipp", reading.error());
    } else {
      report.Add(PrinterIPP());
      report.Add(PrinterIPPUnchecked());
    }
  }
  if (s.Monitoring == nullptr) return;
  // Runs even when the check above failed, so a report may hold a connection error followed by
  // monitoring's steps. Only the steps are taken over.
  Report monitored = s.Monitoring->Diagnose(ctx, printer);
  for (Step& step : monitored.steps) report.Add(std::move(step));
}

}  // namespace

// Namespace mode: a prefix must be bound, and the name carries its URI before
// a separator.
std::optional<std::string> XMLRootElement(std::string_view body) {
  // An XML name cannot contain a newline, so the last one in an expanded name ends the URI:
  // "urn:x\nScannerCapabilities" gives "ScannerCapabilities".
  constexpr char kSeparator = '\n';
  XML_Parser parser = XML_ParserCreateNS(nullptr, kSeparator);
  if (parser == nullptr) return std::nullopt;
  // Handed to the C callback as a bare pointer, so it must live until XML_Parse returns. It
  // carries the parser because the handler has to stop it.
  struct state {
    XML_Parser parser;
    std::optional<std::string> root;
  } st{parser, std::nullopt};
  XML_SetUserData(parser, &st);
  // Expat then parses no external DTD subset or external parameter entity, so the answer is judged
  // by its own bytes.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // Runs for the root's start tag and stops there. What follows the root tag is not checked, so a
  // document broken further on still yields its root name.
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<state*>(data);
    std::string_view full(name);
    size_t sep = full.rfind(kSeparator);
    s->root = std::string(sep == std::string_view::npos ? full : full.substr(sep + 1));
    XML_StopParser(s->parser, XML_FALSE);
  });
  // The scanner check passes at most 1 MiB, well inside an int.
  XML_Status status = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  std::optional<std::string> root = st.root;
  XML_ParserFree(parser);
  // Stopping the parser makes XML_Parse return an error even though the root was found, so the
  // status counts only when there is no root.
  if (!root && status != XML_STATUS_OK) return std::nullopt;
  return root;
}

// Checks in order the address, the connection, the HTTP status, the body's size and the root
// element. The first failure gives the only step; success gives two, the second a warning about
// what was not tried.
diagnostics::Report diagnoseScanner(const base::Context& ctx, std::string_view base_uri,
                                    const std::vector<std::string>& extra_ca) {
  Report report = diagnostics::New();
  std::string target(base_uri);
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += "/ScannerCapabilities";
  base::Result<net::URL> parsed = net::ParseURL(target);
  std::string scheme = parsed ? base::ToLower(parsed->scheme) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->Hostname().empty()) {
    report.Add(ScannerURI());
    return report;
  }

  httpclient::Options options;
  // Together with the Connection header below, this ends the connection after the single request
  // instead of keeping it for another.
  options.no_reuse = true;
  options.ca_files = extra_ca;
  httpclient::Client client(std::move(options));
  httpclient::Request request;
  request.method = "GET";
  request.url = target;
  request.headers.Set("Connection", "close");
  // The head decides before any body is kept: only a 200's body is read,
  // and only up to one byte past the limit.
  std::optional<int> status;
  std::string body;
  bool too_large = false;
  request.on_body = [&](const httpclient::Response& head, std::string_view chunk) -> base::Status {
    // Kept outside the response because a stopped or broken body can make Do fail although the
    // head arrived. With the status known, that failure is not reported as scanner_connect.
    status = head.status;
    if (head.status != 200) return kStopBody;
    // Compared before appending, so body never grows past the limit; a body of exactly
    // kMaxScannerCapabilities bytes still passes.
    if (body.size() + chunk.size() > kMaxScannerCapabilities) {
      too_large = true;
      return kStopBody;
    }
    body.append(chunk);
    return base::Ok();
  };
  base::Result<httpclient::Response> response = client.Do(ctx, std::move(request));
  // Covers an answer without a body, such as an empty 404, for which on_body has no chunk to see.
  if (response) status = response->status;
  // Had Do succeeded, the status would be set, so response surely holds an error here.
  if (!status) {
    report.Error("scanner_connect", response.error());
    return report;
  }
  // The status is judged before response itself: a 403 with a body is stopped by the sink, and
  // testing response first would report it as an unreadable answer.
  if (*status == 401 || *status == 403) {
    report.Add(ScannerAccess());
  } else if (*status == 404) {
    report.Add(ScannerPath());
  } else if (*status != 200) {
    report.Add(ScannerHTTP());
  } else if (!response || too_large) {
    // The head said 200, but the transfer broke off or the body passed the limit. Parsing the part
    // that was kept could find a root and report success.
    report.Add(ScannerResponse());
  } else if (std::optional<std::string> root = XMLRootElement(body); !root || *root != "ScannerCapabilities") {
    // A management web page answering 200 ends here, whether its root is "html" or it does not
    // parse as XML.
    report.Add(ScannerXML());
  } else {
    report.Add(ScannerCapabilities());
    report.Add(ScannerJobUnchecked());
  }
  return report;
}

// Registers the list of devices that can be tested and the route that runs one test. Handlers keep
// this, so the server must outlive the router's use of them.
base::Status Server::diagnosticRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/diagnostics", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    // Repeats in the handler what the route's access level asks for, so the answer does not rest
    // on the registration alone.
    if (!isAdmin(*this, req)) return http::Error(w, "administrator access required", 403);
    base::Json targets = base::Json::array();
    auto target = [&](std::string_view kind, const std::string& id, const std::string& name) {
      base::Json t = base::Json::object();
      t["kind"] = std::string(kind);
      t["id"] = id;
      t["name"] = name;
      targets.push_back(std::move(t));
    };
    base::Result<std::vector<queue::Printer>> printers = Store->Printers(req.context);
    if (!printers) return http::Error(w, "internal server error", 500);
    for (const queue::Printer& p : *printers) target("printer", p.id, p.name);
    // Without a scanning service the list simply holds the printers.
    if (Scans != nullptr) {
      base::Result<std::vector<scanning::Scanner>> scanners = Scans->List(req.context);
      if (!scanners) return http::Error(w, "internal server error", 500);
      // A scanner without an address is left out because the POST route answers 404 for it.
      for (const scanning::Scanner& sc : *scanners)
        if (!sc.uri.empty()) target("scanner", sc.id, sc.name);
    }
    base::Json out = base::Json::object();
    out["targets"] = std::move(targets);
    noStore(w);
    respond(w, out);
  }));

  ZV_TRY(api.Handle("POST /api/diagnostics/{kind}", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (!isAdmin(*this, req)) return http::Error(w, "administrator access required", 403);
    const std::string kind = req.PathValue("kind");
    const bool device = kind == "printer" || kind == "scanner";
    // Unknown kinds and bad ids are refused before the gate, so they neither occupy it nor start a
    // cooldown.
    if (!device && kind != "ldap" && kind != "sso" && kind != "smtp") return http::Error(w, "404 page not found", 404);
    // For the other kinds a given id is ignored, so their gate key is fixed, for example "ldap:",
    // and varying the id cannot get round the cooldown.
    const std::string id = device ? req.query().Get("id") : "";
    if (id.size() > kMaxDeviceID) return http::Error(w, "invalid device id", 400);
    if (device && id.empty()) return http::Error(w, "device id required", 400);
    // Comes before the device is looked up, so an id that turns out not to exist still starts the
    // cooldown for its key.
    if (!diagGate.enter(kind + ":" + id)) {
      w.header().Set("Retry-After", "10");
      return http::Error(w, kBusy, 429);
    }
    // Must follow admission directly: the 404 returns below would otherwise leave the gate busy.
    // Being declared before the context guard, it is destroyed after it, so the context is
    // cancelled before the next test can enter.
    gateLeave leave(diagGate);
    auto [ctx, cancel] = base::WithTimeout(req.context, kTestDeadline);
    // Cancels on every return, so the timeout does not outlast the request. It holds a reference,
    // so it must be declared after cancel.
    struct cancelOnExit {
      base::CancelFunc& f;
      ~cancelOnExit() { f(); }
    } cancel_guard{cancel};

    Report report = diagnostics::New();
    if (kind == "ldap") {
      ldapTest(*this, ctx, report);
    } else if (kind == "smtp") {
      smtpTest(*this, ctx, report);
    } else if (kind == "sso") {
      ssoTest(*this, report);
    } else if (kind == "printer") {
      base::Result<queue::Printer> printer = Store->Printer(ctx, id);
      if (!printer) return http::Error(w, "404 page not found", 404);
      printerTest(*this, ctx, *printer, report);
    } else {
      // A missing scanning service is turned into a not-found result, so one check below covers
      // it, an unknown id and a scanner without an address.
      base::Result<scanning::Scanner> scanner =
          Scans != nullptr ? Scans->Get(ctx, id) : base::Result<scanning::Scanner>(queue::ErrNotFound);
      if (!scanner || scanner->uri.empty()) return http::Error(w, "404 page not found", 404);
      report = diagnoseScanner(ctx, scanner->uri, diagnosticCAs);
    }
    // Set after the test because most branches assign a whole new report, which would overwrite an
    // earlier time.
    report.checked_at = base::Now();
    noStore(w);
    respond(w, report.ToJSON());
  }));
  return base::Ok();
}

}  // namespace zivudez::server
