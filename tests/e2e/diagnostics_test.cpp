// The connection tests through the real daemon: SMTP against aiosmtpd, the
// directory on a closed LDAP port and against the Samba domain controller,
// single sign-on with a key table uploaded through its route, SMB printers
// against smbd, scanners over TLS with a trusted, an untrusted and a
// misnamed certificate, a silent scanner running into the 20 s deadline, a
// client that gives up on a silent printer, and SIGTERM during a test.
//
// The daemon trusts the test CA alone, through the system bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/mail_settings.h"
#include "tests/e2e/trust_store.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/smbd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(32, 'k');

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

class DiagnosticsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
    data_ = dir_.File("data");
    auto trust = MakeTestTrust(dir_.path(), "Diagnostics Test CA", "peer");
    ASSERT_TRUE(trust) << trust.error().message();
    trust_ = std::move(*trust);
  }
  void TearDown() override { Stop(); }

  // Starts the daemon on data_ with `extra` flags; with -tls-cert among
  // them it is called over HTTPS, trusting the test CA.
  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(StartTrusting(daemon_, trust_.bundle, kBinary, args, Env()));
    ASSERT_TRUE(daemon_.WaitForOutput("Zivudez listening", 60s)) << daemon_.Output();
    port_ = ListeningPort(daemon_.Output());
    const bool tls = std::find(extra.begin(), extra.end(), "-tls-cert") != extra.end();
    base_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    httpclient::Options options;
    if (tls) options.ca_files = {trust_.ca->cert_file()};
    client_ = std::make_unique<httpclient::Client>(std::move(options));
  }
  void Stop() {
    if (port_ <= 0) return;
    daemon_.Signal(SIGTERM);
    EXPECT_EQ(daemon_.Wait(30s), 0) << daemon_.Output();
    port_ = -1;
  }

  httpclient::Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return CallAPI(*client_, base_ + path, method, "Bearer " + kToken, body, "", 60s);
  }
  // A certificate of the test CA for `names`, and 127.0.0.1.
  peers::IssuedCert Issue(const std::string& file, const std::vector<std::string>& names) {
    peers::CertSpec spec;
    spec.common_name = names.front();
    spec.dns_names = names;
    spec.ips = {"127.0.0.1"};
    auto cert = trust_.ca->Issue(file, spec);
    EXPECT_TRUE(cert) << cert.error().message();
    return cert ? *cert : peers::IssuedCert{};
  }
  // The report's status and step codes.
  std::pair<std::string, std::vector<std::string>> Test(const std::string& path) {
    httpclient::Response r = Do("POST", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = base::ParseJSON(r.body);
    if (!j) return {};
    std::vector<std::string> codes;
    for (const auto& s : (*j)["steps"]) codes.push_back(s.value("code", ""));
    return {j->value("status", ""), codes};
  }
  std::string Added(const httpclient::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJSON(r.body);
    return j ? j->value("id", "") : "";
  }
  // curl's run of one test that it abandons after `seconds`.
  int CurlGivesUp(const std::string& path, int seconds = 1) {
    return std::system(("curl -s -o /dev/null --max-time " + std::to_string(seconds) +
                        " -X POST -H 'Authorization: Bearer " + kToken + "' '" +
                        base_ + path + "'")
                           .c_str());
  }

  peers::TempDir dir_;
  std::string data_, base_;
  TestTrust trust_;  // the peers' certificate of a CA the daemon trusts
  ChildProcess daemon_;
  int port_ = -1;
  std::unique_ptr<httpclient::Client> client_;
};

TEST_F(DiagnosticsDaemon, MailDirectoryScannersAndGivingUp) {
  peers::AiosmtpdOptions smtp_options;
  smtp_options.cert_file = trust_.cert.cert_file;
  smtp_options.key_file = trust_.cert.key_file;
  std::unique_ptr<peers::Aiosmtpd> smtp;
  ZIVUDEZ_REQUIRE_AIOSMTPD(smtp, smtp_options);
  ASSERT_NO_FATAL_FAILURE(StoreMailSettings(data_, smtp->port()));
  // A directory whose port is closed.
  std::ofstream(dir_.File("svc.pass")) << "Svc-Pass-1\n";
  ::chmod(dir_.File("svc.pass").c_str(), 0600);
  base::Json domain = {{"url", "ldaps://127.0.0.1:" + std::to_string(peers::FreeLoopbackPort())},
                       {"domain", "corp.example"},
                       {"base_dn", "DC=corp,DC=example"},
                       {"allowed_group_dn", "CN=zivudez-users,DC=corp,DC=example"},
                       {"directory_bind_dn", "CN=svc,DC=corp,DC=example"},
                       {"directory_password_file", dir_.File("svc.pass")}};
  std::ofstream(dir_.File("domain.json")) << domain.dump();

  peers::FakePrinter silent([](const peers::CapturedRequest&) { return std::optional<std::string>(); });
  auto tls_scanner = peers::FakeEscl::Start({.cert_file = trust_.cert.cert_file, .key_file = trust_.cert.key_file});
  // Trusted, but for another host only.
  peers::CertSpec elsewhere;
  elsewhere.common_name = "scanner.example";
  elsewhere.dns_names = {"scanner.example"};
  auto misnamed_cert = trust_.ca->Issue("misnamed", elsewhere);
  ASSERT_TRUE(misnamed_cert);
  auto misnamed_scanner =
      peers::FakeEscl::Start({.cert_file = misnamed_cert->cert_file, .key_file = misnamed_cert->key_file});
  // A CA the daemon's bundle does not hold.
  auto stranger = peers::TestCA::Create(dir_.path(), "Stranger CA", "stranger");
  ASSERT_TRUE(stranger) << stranger.error().message();
  peers::CertSpec loopback;
  loopback.ips = {"127.0.0.1"};
  auto untrusted_cert = (*stranger)->Issue("untrusted", loopback);
  ASSERT_TRUE(untrusted_cert);
  auto untrusted_scanner =
      peers::FakeEscl::Start({.cert_file = untrusted_cert->cert_file, .key_file = untrusted_cert->key_file});
  auto quiet_scanner = peers::FakeEscl::Start();
  ASSERT_TRUE(tls_scanner && misnamed_scanner && untrusted_scanner && quiet_scanner);
  (*quiet_scanner)->Capabilities(peers::EsclPage{200, "", 0, true});

  Start({"-domain-config", dir_.File("domain.json")});

  auto [mail_status, mail_steps] = Test("/api/diagnostics/smtp");
  EXPECT_EQ(mail_status, "warning") << "STARTTLS with a trusted certificate, no AUTH configured";
  EXPECT_EQ(mail_steps, (std::vector<std::string>{"smtp_tcp", "smtp_tls",
                                                  "smtp_auth_skipped", "smtp_delivery_unchecked"}));

  auto [ldap_status, ldap_steps] = Test("/api/diagnostics/ldap");
  EXPECT_EQ(ldap_status, "error");
  EXPECT_EQ(ldap_steps, std::vector<std::string>{"ldap_connect_refused"});

  const std::string trusted =
      Added(Do("POST", "/api/scanners", base::Json{{"name", "TLS"}, {"uri", (*tls_scanner)->Uri()}}.dump()));
  const std::string quiet =
      Added(Do("POST", "/api/scanners", base::Json{{"name", "Quiet"}, {"uri", (*quiet_scanner)->Uri()}}.dump()));
  const std::string printer = Added(Do("POST", "/api/printers",
                                       base::Json{{"name", "Silent"},
                                                  {"uri", silent.Uri()},
                                                  {"formats", {"application/pdf"}}}
                                           .dump()));
  auto [scan_status, scan_steps] = Test("/api/diagnostics/scanner?id=" + trusted);
  EXPECT_EQ(scan_status, "warning");
  EXPECT_EQ(scan_steps, (std::vector<std::string>{"scanner_capabilities", "scanner_job_unchecked"}));
  const std::string misnamed = Added(
      Do("POST", "/api/scanners", base::Json{{"name", "Misnamed"}, {"uri", (*misnamed_scanner)->Uri()}}.dump()));
  const std::string untrusted = Added(
      Do("POST", "/api/scanners", base::Json{{"name", "Untrusted"}, {"uri", (*untrusted_scanner)->Uri()}}.dump()));
  EXPECT_EQ(Test("/api/diagnostics/scanner?id=" + misnamed),
            (std::pair<std::string, std::vector<std::string>>{"error", {"scanner_connect_tls_name"}}));
  EXPECT_EQ(Test("/api/diagnostics/scanner?id=" + untrusted),
            (std::pair<std::string, std::vector<std::string>>{"error", {"scanner_connect_tls_ca"}}));

  // A silent scanner holds the test until its 20 s deadline.
  auto began = std::chrono::steady_clock::now();
  auto [quiet_status, quiet_steps] = Test("/api/diagnostics/scanner?id=" + quiet);
  EXPECT_EQ(quiet_steps, std::vector<std::string>{"scanner_connect_timeout"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 19s);

  // A client that goes away ends its test, and the gate admits the next
  // one at once rather than after the printer's 12 s probe.
  CurlGivesUp("/api/diagnostics/printer?id=" + printer);
  began = std::chrono::steady_clock::now();
  httpclient::Response next;
  do {
    next = Do("POST", "/api/diagnostics/sso");
  } while (next.status == 429 && std::chrono::steady_clock::now() - began < 2s);
  EXPECT_EQ(next.status, 200) << next.body;

  // SIGTERM while a test runs stops the daemon promptly, well before the
  // probe's 12 s and with the client still waiting.
  const std::string other = Added(Do("POST", "/api/printers",
                                     base::Json{{"name", "Silent 2"},
                                                {"uri", silent.Uri("/other")},
                                                {"formats", {"application/pdf"}}}
                                         .dump()));
  const size_t asked = silent.Requests().size();
  auto running = std::async(std::launch::async, [&] { return CurlGivesUp("/api/diagnostics/printer?id=" + other, 30); });
  began = std::chrono::steady_clock::now();
  while (silent.Requests().size() == asked && std::chrono::steady_clock::now() - began < 5s)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(silent.Requests().size(), asked) << "the probe reached the printer";
  daemon_.Signal(SIGTERM);
  EXPECT_EQ(daemon_.Wait(60s), 0) << daemon_.Output();
  port_ = -1;
  running.wait();
}

// SMB printers reach smbd in its network namespace, where the daemon runs:
// the right service account opens a session, a wrong password is refused by
// the server; monitoring's steps follow either way.
TEST_F(DiagnosticsDaemon, SmbPrintersAgainstSmbd) {
  ZV_REQUIRE_SMBD();
  auto ns = peers::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  auto smbd = peers::Smbd::Start(**ns);
  ASSERT_TRUE(smbd) << smbd.error().message();
  auto inside = (*ns)->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  Start();

  auto printer = [&](const std::string& name, const std::string& password) {
    const std::string id = Added(Do("POST", "/api/printers",
                                    base::Json{{"name", name},
                                               {"uri", "smb://127.0.0.1/" + (*smbd)->share()},
                                               {"formats", {"application/pdf"}}}
                                        .dump()));
    httpclient::Response account =
        Do("PUT", "/api/printers/" + id + "/smb",
           base::Json{{"enabled", true}, {"username", (*smbd)->user()}, {"password", password}}.dump());
    EXPECT_EQ(account.status, 200) << account.body;
    return id;
  };
  const std::string right = printer("Right", (*smbd)->password());
  const std::string wrong = printer("Wrong", (*smbd)->password() + "x");

  auto [status, steps] = Test("/api/diagnostics/printer?id=" + right);
  EXPECT_EQ(status, "warning");
  EXPECT_EQ(steps, (std::vector<std::string>{"smb_client", "smb_tcp", "smb_session", "smb_print_unchecked",
                                             "monitor_disabled"}));
  auto [refused_status, refused_steps] = Test("/api/diagnostics/printer?id=" + wrong);
  EXPECT_EQ(refused_status, "error");
  EXPECT_EQ(refused_steps, (std::vector<std::string>{"smb_client", "smb_tcp", "smb_credentials", "monitor_disabled"}));
  EXPECT_TRUE((*smbd)->Printed().empty()) << "a test prints nothing";
  Stop();
}

// Inside the domain controller's namespace: the directory check against
// its LDAPS, then single sign-on before and after the controller's key
// table is uploaded through the route; the same test again within 10 s is
// refused on the daemon's own clock.
TEST_F(DiagnosticsDaemon, DirectoryAndSingleSignOnAgainstTheDomainController) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  const std::string spn = "HTTP/print.zivtest.lan";
  ASSERT_TRUE(dc->AddServices({{"diagprint", "Diag-Print-Pass-1x", spn}}));
  ASSERT_TRUE(dc->ExportKeytab(spn, dir_.File("exported.keytab")));
  auto keytab = base::ReadFile(dir_.File("exported.keytab"), 1 << 20);
  ASSERT_TRUE(keytab) << keytab.error().message();
  const base::Json kerberos = {{"realm", dc->realm()},
                               {"service_principal", spn},
                               {"keytab_file", dir_.File("keys/http.keytab")},
                               {"require_channel_binding", false}};
  const std::string config = WriteDomainConfig(*dc, dir_.path(), kerberos);
  const peers::IssuedCert site = Issue("site", {"print.zivtest.lan"});
  Start({"-tls-cert", site.cert_file, "-tls-key", site.key_file, "-public-url", "https://print.zivtest.lan",
         "-domain-config", config});

  auto [ldap_status, ldap_steps] = Test("/api/diagnostics/ldap");
  EXPECT_EQ(ldap_status, "warning");
  EXPECT_EQ(ldap_steps, (std::vector<std::string>{"ldap_tcp", "ldap_tls", "ldap_bind", "ldap_base",
                                                  "ldap_allowed_group", "ldap_admin_group", "ldap_user_scope"}));

  auto [missing_status, missing_steps] = Test("/api/diagnostics/sso");
  // No earlier than the daemon admitted that test.
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(missing_status, "error");
  EXPECT_EQ(missing_steps, (std::vector<std::string>{"sso_config", "sso_keytab_missing", "sso_ticket_unchecked"}));

  httpclient::Response uploaded = Do("PUT", "/api/domain/keytab", *keytab);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  httpclient::Response early = Do("POST", "/api/diagnostics/sso");
  EXPECT_EQ(early.status, 429) << early.body;
  EXPECT_EQ(early.headers.Get("Retry-After"), "10");
  // The cool-down is the daemon's own 10 s; nothing else ends it.
  std::this_thread::sleep_until(first + 10s);
  auto [ready_status, ready_steps] = Test("/api/diagnostics/sso");
  EXPECT_EQ(ready_status, "warning");
  EXPECT_EQ(ready_steps, (std::vector<std::string>{"sso_config", "sso_keytab", "sso_ticket_unchecked"}));
}

}  // namespace
}  // namespace zivudez::e2e
