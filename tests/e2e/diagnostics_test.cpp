// The connection tests through the real daemon: SMTP against aiosmtpd, the
// directory on a closed LDAP port, a scanner over TLS trusted through the
// system bundle, a silent scanner running into the 20 s deadline, a client
// that gives up on a silent printer, and SIGTERM during a test.
//
// The daemon trusts the test CA alone, through the system bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/maildelivery/maildelivery.h"
#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/trust_store.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/tls_ca.h"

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
    auto ca = peers::TestCA::Create(dir_.path(), "Diagnostics Test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::move(*ca);
    peers::CertSpec spec;
    spec.dns_names = {"localhost"};
    spec.ips = {"127.0.0.1"};
    auto cert = ca_->Issue("peer", spec);
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    WriteBundle(dir_.File("bundle.crt"), {ca_->cert_file()});
  }
  void TearDown() override {
    if (port_ > 0) {
      daemon_.Signal(SIGTERM);
      EXPECT_EQ(daemon_.Wait(30s), 0) << daemon_.Output();
    }
  }

  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(StartTrusting(daemon_, dir_.File("bundle.crt"), kBinary, args, Env()));
    ASSERT_TRUE(daemon_.WaitForOutput("Zivudez listening", 60s)) << daemon_.Output();
    port_ = ListeningPort(daemon_.Output());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  httpclient::Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return CallAPI(client_, base_ + path, method, "Bearer " + kToken, body, "", 60s);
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
  std::unique_ptr<peers::TestCA> ca_;
  peers::IssuedCert cert_;
  ChildProcess daemon_;
  int port_ = -1;
  httpclient::Client client_{{}};
};

TEST_F(DiagnosticsDaemon, MailDirectoryScannersAndGivingUp) {
  peers::AiosmtpdOptions smtp_options;
  smtp_options.cert_file = cert_.cert_file;
  smtp_options.key_file = cert_.key_file;
  std::unique_ptr<peers::Aiosmtpd> smtp;
  ZIVUDEZ_REQUIRE_AIOSMTPD(smtp, smtp_options);
  {
    auto store = queue::OpenDatabase(data_, "");
    ASSERT_TRUE(store) << store.error().message();
    auto mail = maildelivery::New(data_, store->get());
    ASSERT_TRUE(mail) << mail.error().message();
    maildelivery::Config settings;
    settings.enabled = true;
    settings.host = "127.0.0.1";
    settings.port = smtp->port();
    settings.mode = "starttls";
    settings.from = "zivudez@corp.example";
    settings.domains = std::vector<std::string>{"corp.example"};
    settings.max_mib = 20;
    ASSERT_TRUE((*mail)->Configure(base::Background(), settings));
    ASSERT_TRUE((*store)->Close());
  }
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
  auto tls_scanner = peers::FakeEscl::Start({.cert_file = cert_.cert_file, .key_file = cert_.key_file});
  auto quiet_scanner = peers::FakeEscl::Start();
  ASSERT_TRUE(tls_scanner && quiet_scanner);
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
  EXPECT_EQ(daemon_.Wait(10s), 0) << daemon_.Output();
  port_ = -1;
  running.wait();
}

}  // namespace
}  // namespace zivudez::e2e
