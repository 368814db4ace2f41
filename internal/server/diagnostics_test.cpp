// The connection tests on an in-process front end: the admission gate on a
// test clock, the routes' refusals and target list, and each kind against
// its peer (a TCP listener, the scripted printer, ippeveprinter, the
// scripted eSCL scanner over HTTP and TLS, the MIT KDC's key table), or
// without the service it needs.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "internal/auth/config.h"
#include "internal/auth/domain.h"
#include "internal/auth/kerberos.h"
#include "internal/auth/test_domain.h"
#include "internal/monitoring/monitoring.h"
#include "internal/scanning/scanning.h"
#include "internal/server/front_test_fixture.h"
#include "internal/server/public_url.h"
#include "platform/base/files.h"
#include "platform/net/dial.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/mit_kdc.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Root context without a deadline; cases that need one derive it with WithTimeout.
const base::Context kCtx = base::Background();

// The comparable part of a check's result: the overall status and the step codes in the order they
// were reported. Message texts stay out, so tests that care about wording search the body
// themselves.
struct Outcome {
  std::string status;
  std::vector<std::string> codes;
};

Outcome Of(const diagnostics::Report& r) {
  Outcome o{r.status, {}};
  for (const auto& s : r.steps) o.codes.push_back(s.code);
  return o;
}

// Reads the same outcome from a route's JSON. A status other than 200 is recorded as a failure but
// does not stop the test, and a body that is not JSON gives an empty Outcome, so the caller's
// comparison fails instead of the parser throwing.
Outcome Of(const Answer& a) {
  EXPECT_EQ(a.status, 200) << a.body;
  Outcome o;
  auto j = base::Json::parse(a.body, nullptr, false);
  if (j.is_discarded()) return o;
  o.status = j.value("status", "");
  for (const auto& s : j["steps"]) o.codes.push_back(s.value("code", ""));
  EXPECT_FALSE(j.value("checked_at", "").empty());
  return o;
}

// Two rules are tested apart: one slot shared by all keys, and a cool-down per key. The clock
// stands still between enter and leave, so the test does not fix which of the two starts the 10
// seconds.
TEST(DiagnosticGate, AdmitsOneTestAtATimeAndEachKeyEvery10Seconds) {
  diagnosticGate gate;
  Clock::time_point now{};
  gate.set_clock([&] { return now; });
  ASSERT_TRUE(gate.enter("printer:a"));
  EXPECT_FALSE(gate.enter("printer:b")) << "another key while a test runs";
  EXPECT_FALSE(gate.enter("ldap:"));
  gate.leave();
  // The same key was refused a moment ago at the same clock time, so a refusal for a busy slot
  // must not start a cool-down.
  EXPECT_TRUE(gate.enter("printer:b")) << "another key right after";
  gate.leave();
  now += 5s;
  EXPECT_FALSE(gate.enter("printer:a")) << "same key 5 s later";
  now += 5s;
  // The refused try at 5 s did not extend the wait: the key is admitted 10 s after its last
  // admission, not 10 s after its last attempt.
  EXPECT_TRUE(gate.enter("printer:a")) << "same key 10 s later";
  gate.leave();
}

// Fills the gate's memory at clock time 0, then looks at it at 30 s and at 61 s. The slot is left
// after every admission, so the later refusals come from the full memory and not from a running
// test.
TEST(DiagnosticGate, RemembersAtMost1024KeysForAMinute) {
  diagnosticGate gate;
  Clock::time_point now{};
  gate.set_clock([&] { return now; });
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(gate.enter("printer:" + std::to_string(i)));
    gate.leave();
  }
  now += 30s;
  EXPECT_FALSE(gate.enter("printer:new"));
  // Key 7 is 30 s old, well past its 10 s, and still refused: while 1024 keys are remembered, a
  // known key gets no better treatment than a new one.
  EXPECT_FALSE(gate.enter("printer:7")) << "a remembered key past its cool-down";
  // 30 s + 31 s = 61 s, just past the minute, so the keys entered at 0 make room.
  now += 31s;
  EXPECT_TRUE(gate.enter("printer:new")) << "keys older than 60 s are forgotten";
  gate.leave();
}

// Front end whose gate runs on now_, with scanning and monitoring added by the tests that want
// them. The fixture owns both services and server_ holds plain pointers to them, so a test calls
// WithScans or WithMonitoring before the requests that depend on them.
class DiagnosticsTest : public FrontEndTest {
 protected:
  // The base set-up comes first, since the cookie and the gate are taken from server_. The clock
  // lambda reads now_ at each call, so moving now_ takes effect at once.
  void SetUp() override {
    FrontEndTest::SetUp();
    admin_ = Cookie(server_, "local-admin", true);
    server_.diagGate.set_clock([this] { return now_; });
  }
  // Closes the scan service before the base fixture is torn down, and a failed close fails the
  // test. Tests without WithScans have nothing to close.
  void TearDown() override {
    if (scans_) {
      EXPECT_TRUE(scans_->Close());
    }
    FrontEndTest::TearDown();
  }

  // Both roles use the same account name and differ in the administrator flag alone, so a 403
  // comes from the role. The clock is not moved here, which lets a test provoke the cool-down on
  // purpose.
  Answer As(bool admin, const std::string& method, const std::string& target) {
    return Call(handler_, method, target, {{"Cookie", admin ? admin_ : Cookie(server_, "local-admin", false)}});
  }
  // A test after the previous one's cool-down.
  Answer Run(const std::string& target) {
    // One second more than the 10 s cool-down, so the same key can be run again and again.
    now_ += 11s;
    return As(true, "POST", target);
  }
  // Writes to the store directly, not through a route. On failure it returns "" and the test goes
  // on, with the failure already recorded.
  std::string AddPrinter(const std::string& name, const std::string& uri) {
    queue::Printer p;
    p.name = name;
    p.uri = uri;
    auto added = store_->AddPrinter(kCtx, p);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->id : "";
  }
  // A failed ASSERT leaves this helper but not the calling test; server_.Scans then stays as it
  // was.
  void WithScans() {
    auto scans = scanning::OpenDatabase(dir_ + "/data/scans", "");
    ASSERT_TRUE(scans) << scans.error().message();
    scans_ = std::move(*scans);
    server_.Scans = scans_.get();
  }
  // With monitoring present, a printer check reports a further step after the connection's own,
  // which the expected codes of the calling test include.
  void WithMonitoring() {
    auto m = monitoring::New(dir_ + "/data", store_.get(), nullptr, {});
    ASSERT_TRUE(m) << m.error().message();
    monitoring_ = std::move(*m);
    server_.Monitoring = monitoring_.get();
  }

  std::string admin_;
  // Starts at the clock's zero and moves only when a test or Run adds to it.
  Clock::time_point now_{};
  std::unique_ptr<scanning::Service> scans_;
  std::unique_ptr<monitoring::Service> monitoring_;
};

TEST_F(DiagnosticsTest, RefusalsComeBeforeTheGateAndUnknownDevicesStillCoolDown) {
  // Each entry is a method and a target, split at the first space.
  for (const char* m : {"GET /api/diagnostics", "POST /api/diagnostics/ldap"}) {
    std::string_view s(m);
    Answer a = As(false, std::string(s.substr(0, s.find(' '))), std::string(s.substr(s.find(' ') + 1)));
    EXPECT_EQ(a.status, 403) << m;
    EXPECT_EQ(a.body, "administrator access required\n");
  }
  // The kind is matched by exact case, so LDAP is unknown although ldap exists. An id of 129
  // characters is refused as invalid, while a missing id and an empty one get the same answer. The
  // last row names a well-formed but unknown printer, and the lines after the loop rely on it
  // having run.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/diagnostics/LDAP", 404, "404 page not found\n"},
      {"/api/diagnostics/dns", 404, "404 page not found\n"},
      {"/api/diagnostics/printer?id=" + std::string(129, 'p'), 400, "invalid device id\n"},
      {"/api/diagnostics/scanner?id=" + std::string(129, 's'), 400, "invalid device id\n"},
      {"/api/diagnostics/printer", 400, "device id required\n"},
      {"/api/diagnostics/scanner?id=", 400, "device id required\n"},
      {"/api/diagnostics/scanner?id=x", 404, "404 page not found\n"},  // no scan store
      {"/api/diagnostics/printer?id=nope", 404, "404 page not found\n"},
  };
  // Sent with As, so the clock stays at zero for the whole table and the last row's cool-down has
  // not begun to run out when the loop ends.
  for (const Case& c : cases) {
    Answer a = As(true, "POST", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // The unknown printer's key took its turn: refused until 10 s passed.
  Answer again = As(true, "POST", "/api/diagnostics/printer?id=nope");
  EXPECT_EQ(again.status, 429);
  // No time has passed since the 404, so the full 10 seconds remain.
  EXPECT_EQ(again.header.Get("Retry-After"), "10");
  EXPECT_EQ(again.body, "Диагностика уже выполняется или запущена слишком часто. Подождите 10 секунд.\n");
  now_ += 10s;
  EXPECT_EQ(As(true, "POST", "/api/diagnostics/printer?id=nope").status, 404);

  // A kind without a device ignores the id, however long: one key.
  Answer ldap = Run("/api/diagnostics/ldap?id=" + std::string(200, 'x'));
  EXPECT_EQ(ldap.header.Get("Cache-Control"), "no-store");
  // The id has 200 characters, more than the 129 that the device kinds refuse, yet the answer is
  // the check's own result and not a 400.
  EXPECT_EQ(Of(ldap).codes, std::vector<std::string>{"ldap_unconfigured"});
  // Sent without the id and without moving the clock: the 429 shows that both targets share one
  // key.
  EXPECT_EQ(As(true, "POST", "/api/diagnostics/ldap").status, 429);
}

TEST_F(DiagnosticsTest, TargetsArePrintersByNameThenScannersWithAnAddress) {
  // No scan store is set yet, and the list is still answered, as an empty array.
  Answer empty = As(true, "GET", "/api/diagnostics");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"targets\":[]}\n");
  EXPECT_EQ(empty.header.Get("Cache-Control"), "no-store");

  WithScans();
  // Added in reverse, Б before А, so that a list in order of insertion would fail.
  std::string b = AddPrinter("Б-принтер", "socket://127.0.0.1:9");
  std::string a = AddPrinter("А-принтер", "socket://127.0.0.1:9");
  auto net_scanner = scans_->Add(kCtx, "Сканер", "http://127.0.0.1:9/eSCL");
  ASSERT_TRUE(net_scanner) << net_scanner.error().message();
  // A receiver has no address to test, so it must not appear in the list.
  ASSERT_TRUE(scans_->AddReceiver(kCtx, "Приёмник"));
  auto j = base::Json::parse(As(true, "GET", "/api/diagnostics").body);
  base::Json want = base::Json::array({
      {{"kind", "printer"}, {"id", a}, {"name", "А-принтер"}},
      {{"kind", "printer"}, {"id", b}, {"name", "Б-принтер"}},
      {{"kind", "scanner"}, {"id", net_scanner->id}, {"name", "Сканер"}},
  });
  // Compares the whole array, so an extra entry such as the receiver fails as surely as a wrong
  // order.
  EXPECT_EQ(j["targets"], want);
}

// The fixture is used bare, without monitoring, so each kind yields a single step. Missing
// settings for ldap and sso are a warning, while a missing service for smtp or an smb printer is
// an error.
TEST_F(DiagnosticsTest, KindsWithoutTheirService) {
  std::string smb = AddPrinter("smb", "smb://files.example/print");
  struct Case {
    std::string target;
    Outcome want;
  } cases[] = {
      {"/api/diagnostics/ldap", {"warning", {"ldap_unconfigured"}}},
      {"/api/diagnostics/smtp", {"error", {"smtp_unavailable"}}},
      {"/api/diagnostics/sso", {"warning", {"sso_unconfigured"}}},
      {"/api/diagnostics/printer?id=" + smb, {"error", {"smb_unavailable"}}},
  };
  for (const Case& c : cases) {
    Outcome got = Of(Run(c.target));
    EXPECT_EQ(got.status, c.want.status) << c.target;
    EXPECT_EQ(got.codes, c.want.codes) << c.target;
  }
}

// Every row ends in monitor_disabled: the monitoring step follows even when the connection failed,
// and it does not soften the error.
TEST_F(DiagnosticsTest, PrinterConnectionsThenMonitoringSteps) {
  WithMonitoring();
  // Port 0 lets the system pick a free port. The test never accepts on this socket; the kernel
  // completes the handshake, which is enough for a TCP check.
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string open_addr = net::SocketAddress(*listener);
  // A port that was free a moment ago and is closed now.
  auto closing = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closing);
  const std::string closed_addr = net::SocketAddress(*closing);
  ::close(*closing);
  // The spaces around each path match it as a whole word of the request line. Any other path,
  // /missing among them, gets 404.
  peers::FakePrinter fake([](const peers::CapturedRequest& req) -> std::optional<std::string> {
    if (req.head.find(" /denied ") != std::string::npos) return peers::HTTPAnswer(401, "");
    if (req.head.find(" /busy ") != std::string::npos) return peers::HTTPAnswer(503, "");
    return peers::HTTPAnswer(404, "");
  });
  struct Case {
    std::string uri;
    Outcome want;
  } cases[] = {
      // The port with leading zeros goes as a number.
      {"socket://" + open_addr.substr(0, open_addr.rfind(':') + 1) + "000" + open_addr.substr(open_addr.rfind(':') + 1),
       {"warning", {"printer_tcp", "printer_print_unchecked", "monitor_disabled"}}},
      {"socket://" + closed_addr, {"error", {"printer_tcp_refused", "monitor_disabled"}}},
      {"smb://files.example/print", {"error", {"smb_unavailable", "monitor_disabled"}}},
      {fake.Uri("/denied"), {"error", {"printer_ipp_access", "monitor_disabled"}}},
      {fake.Uri("/missing"), {"error", {"printer_ipp_path", "monitor_disabled"}}},
      {fake.Uri("/busy"), {"error", {"printer_ipp_unavailable", "monitor_disabled"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = AddPrinter("p" + std::to_string(n++), c.uri);
    Answer a = Run("/api/diagnostics/printer?id=" + id);
    Outcome got = Of(a);
    EXPECT_EQ(got.status, c.want.status) << c.uri;
    EXPECT_EQ(got.codes, c.want.codes) << c.uri << "\n" << a.body;
    // The size is checked before the second code is read; of these rows, the open socket is the
    // one that gets here.
    if (got.codes.size() > 1 && got.codes[1] == "printer_print_unchecked") {
      EXPECT_NE(a.body.find("TCP-соединение не подтверждает"), std::string::npos);
    }
  }
  ::close(*listener);
}

TEST_F(DiagnosticsTest, IppPrinterAnswersTheProbe) {
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer);
  std::string id = AddPrinter("ipp", printer->Uri());
  Answer a = Run("/api/diagnostics/printer?id=" + id);
  Outcome got = Of(a);
  EXPECT_EQ(got.status, "warning");
  // Monitoring is not set up in this test, so no monitoring step follows. The status stays a
  // warning because printing itself was not tried.
  EXPECT_EQ(got.codes, (std::vector<std::string>{"printer_ipp", "printer_print_unchecked"}));
  EXPECT_NE(a.body.find("Диагностика не отправляет Print-Job."), std::string::npos);
}

TEST_F(DiagnosticsTest, ScannerThroughTheRoute) {
  WithScans();
  auto fake = peers::FakeEscl::Start();
  ASSERT_TRUE(fake);
  auto scanner = scans_->Add(kCtx, "Сканер", (*fake)->Uri());
  ASSERT_TRUE(scanner) << scanner.error().message();
  auto receiver = scans_->AddReceiver(kCtx, "Приёмник");
  ASSERT_TRUE(receiver);
  Outcome got = Of(Run("/api/diagnostics/scanner?id=" + scanner->id));
  EXPECT_EQ(got.status, "warning");
  EXPECT_EQ(got.codes, (std::vector<std::string>{"scanner_capabilities", "scanner_job_unchecked"}));
  auto requests = (*fake)->Requests();
  // The whole check is a single GET, so no scan job was created on the device.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/eSCL/ScannerCapabilities");
  // Connection options are case-insensitive in HTTP, hence the lower-casing.
  EXPECT_EQ(base::ToLower(requests[0].Header("Connection")), "close");
  // A receiver exists in the database but has no address, and is answered like an unknown id.
  EXPECT_EQ(Run("/api/diagnostics/scanner?id=" + receiver->id).status, 404);
}

// Calls the check directly, without the route and its gate, so the cases can follow each other
// with no clock to move.
TEST(DiagnoseScanner, EachAnswerGivesItsStep) {
  auto started = peers::FakeEscl::Start();
  ASSERT_TRUE(started);
  peers::FakeEscl& fake = **started;
  const std::string ns = "http://schemas.hp.com/imaging/escl/2011/05/03";
  // A missing answer leaves the fake on its own capabilities page. The root is judged by namespace
  // and local name: prefix s bound to the eSCL namespace passes, while the usual prefix scan
  // without a binding does not. A body of 2 MiB gives scanner_response, where other unusable 200
  // bodies give scanner_xml.
  struct Case {
    const char* what;
    std::optional<peers::EsclPage> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"namespaced capabilities", std::nullopt, {"scanner_capabilities", "scanner_job_unchecked"}},
      {"another prefix", peers::EsclPage{200, "<s:ScannerCapabilities xmlns:s=\"" + ns + "\"/>", 0, false, "text/xml"},
       {"scanner_capabilities", "scanner_job_unchecked"}},
      {"HTML page", peers::EsclPage{200, "<!DOCTYPE html><html><body>Вход</body></html>", 0, false, "text/html"},
       {"scanner_xml"}},
      {"other root", peers::EsclPage{200, "<scan:ScannerStatus xmlns:scan=\"" + ns + "\"/>", 0, false, "text/xml"},
       {"scanner_xml"}},
      {"unbound prefix", peers::EsclPage{200, "<scan:ScannerCapabilities/>", 0, false, "text/xml"}, {"scanner_xml"}},
      {"not XML", peers::EsclPage{200, "%PDF-1.4", 0, false, "text/xml"}, {"scanner_xml"}},
      {"2 MiB", peers::EsclPage{200, "<ScannerCapabilities>", 2u << 20, false, "text/xml"}, {"scanner_response"}},
      {"redirect to a login page", peers::EsclPage{302, "", 0, false, "text/html", "Location: /login\r\n"},
       {"scanner_http"}},
      {"401", peers::EsclPage{401}, {"scanner_access"}},
      {"403", peers::EsclPage{403}, {"scanner_access"}},
      {"404", peers::EsclPage{404}, {"scanner_path"}},
      {"500", peers::EsclPage{500}, {"scanner_http"}},
  };
  for (const Case& c : cases) {
    // Scripted answers leave the connection open: the check closes it.
    std::optional<peers::EsclPage> answer = c.answer;
    if (answer) answer->keep_open = true;
    fake.Capabilities(answer);
    // The fake keeps the requests of all cases, so this count is also the index of the request
    // about to be made.
    size_t before = fake.Requests().size();
    auto [ctx, cancel] = base::WithTimeout(kCtx, 10s);
    // The added slashes must not reach the device: the target expected below has a single slash
    // before ScannerCapabilities.
    diagnostics::Report r = diagnoseScanner(ctx, fake.Uri() + "//");
    cancel();
    EXPECT_EQ(Of(r).codes, c.want) << c.what;
    auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), before + 1) << c.what << ": one request, no redirect followed";
    EXPECT_EQ(requests.back().target, "/eSCL/ScannerCapabilities") << c.what;
    if (answer) {
      // The fake notices the close on its own time, so the test waits for it instead of looking
      // once. The row without a scripted answer is left out, as keep_open was not set for it.
      EXPECT_TRUE(fake.WaitFor([&](const auto& rs) { return rs.size() > before && rs[before].client_closed; }, 60s))
          << c.what << ": the connection is closed after the check";
    }
  }
  // A foreign scheme, an empty host and a control character are each refused as an address.
  for (const char* uri : {"ftp://127.0.0.1/eSCL", "http:///eSCL", "not a uri\x7f"}) {
    EXPECT_EQ(Of(diagnoseScanner(kCtx, uri)).codes, std::vector<std::string>{"scanner_uri"}) << uri;
  }

  // A scanner that never answers ends with the context.
  fake.Capabilities(peers::EsclPage{200, "", 0, true});
  auto [ctx, cancel] = base::WithTimeout(kCtx, 1s);
  // The code is the connection timeout even though the fake is listening: silence after connecting
  // counts the same.
  EXPECT_EQ(Of(diagnoseScanner(ctx, fake.Uri())).codes, std::vector<std::string>{"scanner_connect_timeout"});
  cancel();
}

// One CA signs both certificates, so they differ in the name they cover, and the trust list is the
// other variable. That separates the two TLS failures.
TEST(DiagnoseScanner, TlsTrustAndName) {
  peers::TempDir dir;
  auto ca = peers::TestCA::Create(dir.path(), "Zivudez scanner test CA");
  ASSERT_TRUE(ca);
  peers::CertSpec right;
  right.ips = {"127.0.0.1"};
  peers::CertSpec other;
  other.common_name = "scanner.example";
  other.dns_names = {"scanner.example"};
  auto right_cert = (*ca)->Issue("right", right);
  auto other_cert = (*ca)->Issue("other", other);
  ASSERT_TRUE(right_cert && other_cert);
  auto good = peers::FakeEscl::Start({.cert_file = right_cert->cert_file, .key_file = right_cert->key_file});
  auto misnamed = peers::FakeEscl::Start({.cert_file = other_cert->cert_file, .key_file = other_cert->key_file});
  ASSERT_TRUE(good && misnamed);
  const std::vector<std::string> trust = {(*ca)->cert_file()};
  // The name fits, but no trust list is passed and the test CA is unknown to the system.
  EXPECT_EQ(Of(diagnoseScanner(kCtx, (*good)->Uri())).codes, std::vector<std::string>{"scanner_connect_tls_ca"});
  // The CA is now trusted, which leaves the name as the sole reason to fail.
  EXPECT_EQ(Of(diagnoseScanner(kCtx, (*misnamed)->Uri(), trust)).codes,
            std::vector<std::string>{"scanner_connect_tls_name"});
  Outcome trusted = Of(diagnoseScanner(kCtx, (*good)->Uri(), trust));
  EXPECT_EQ(trusted.status, "warning");
  EXPECT_EQ(trusted.codes, (std::vector<std::string>{"scanner_capabilities", "scanner_job_unchecked"}));
}

TEST_F(DiagnosticsTest, KerberosOriginAndKeyTable) {
  ZV_REQUIRE_MIT_KDC();
  auto kdc = peers::MitKDC::Start({"ZIVTEST.LAN"});
  ASSERT_TRUE(kdc) << kdc.error().message();
  // The key table is exported from the KDC but not yet installed, so the first rows below find
  // none.
  ASSERT_TRUE((*kdc)->AddPrincipal("HTTP/print.zivtest.lan@ZIVTEST.LAN", ""));
  auto exported = (*kdc)->ExportKeytab("HTTP/print.zivtest.lan@ZIVTEST.LAN");
  ASSERT_TRUE(exported) << exported.error().message();

  peers::TempDir dir;
  auto site = auth::testing::PrintServerCert(dir.path(), "Zivudez SSO test CA");
  ASSERT_TRUE(site) << site.error().message();
  auto domain = auth::Domain::New(auth::testing::TestDomainConfig(dir.path(), dir.File("keys/http.keytab")));
  ASSERT_TRUE(domain) << domain.error().message();
  auto kerberos = auth::NewKerberos(domain->get(), site->cert.der);
  ASSERT_TRUE(kerberos) << kerberos.error().message();
  server_.SSO = kerberos->get();

  // Row order matters: an installed key table stays for the rest of the test, so the rows without
  // one come first. The origin must be https with the principal's host in lower case; port 8443 is
  // accepted. The ticket step stays unchecked, so the best result is a warning.
  struct Case {
    std::string public_url;
    bool keytab;
    Outcome want;
  } cases[] = {
      {"", false, {"error", {"sso_origin", "sso_keytab_missing", "sso_ticket_unchecked"}}},
      {"https://print.zivtest.lan:8443", false, {"error", {"sso_config", "sso_keytab_missing", "sso_ticket_unchecked"}}},
      {"", true, {"error", {"sso_origin", "sso_keytab", "sso_ticket_unchecked"}}},
      {"http://print.zivtest.lan", true, {"error", {"sso_origin", "sso_keytab", "sso_ticket_unchecked"}}},
      {"https://PRINT.zivtest.lan", true, {"error", {"sso_origin", "sso_keytab", "sso_ticket_unchecked"}}},
      {"https://print.zivtest.lan", true, {"warning", {"sso_config", "sso_keytab", "sso_ticket_unchecked"}}},
  };
  for (const Case& c : cases) {
    // Installs once, at the first row that wants the key table; later rows find Kerberos ready and
    // skip it.
    if (c.keytab && !(*kerberos)->Status().ready) {
      auto bytes = base::ReadFile(*exported, 1 << 20);
      ASSERT_TRUE(bytes);
      ASSERT_TRUE((*kerberos)->InstallKeytab(*bytes));
    }
    server_.PublicURL = c.public_url;
    // The start-up's rule and the test's agree on every public URL.
    EXPECT_EQ(KerberosOrigin(c.public_url, "HTTP/print.zivtest.lan"), c.want.codes[0] == "sso_config");
    // All rows share the sso key, so Run's step of 11 s is what keeps the second and later ones
    // from a 429.
    Outcome got = Of(Run("/api/diagnostics/sso"));
    EXPECT_EQ(got.status, c.want.status) << c.public_url;
    EXPECT_EQ(got.codes, c.want.codes) << c.public_url;
  }
}

}  // namespace
}  // namespace zivudez::server
