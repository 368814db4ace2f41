// Printer monitoring through the real daemon: the administrator routes, a
// printer on ippeveprinter configured and polled by route whose critical
// toner is mailed to aiosmtpd, an SNMPv3 printer on snmpd polled by the
// daemon's own loop, and a bad monitoring.key that stops the start.
//
// The daemon trusts the test CA alone, through the system bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/monitoring/test_util.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/mail_settings.h"
#include "tests/e2e/trust_store.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/snmpd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// Runs zivudezd as a child process and checks it from outside, through its HTTP answers, the mail
// it sends and its exit status. The fixture keeps one data directory, one daemon and one HTTP
// client per test; Start fills in the port and base address that Do needs for each request. The
// long test is a single chain in which later steps use the printer, the policy and the alert that
// earlier ones left in the daemon, so its blocks can't be reordered freely. The key test goes
// around Start and runs short-lived daemons of its own.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// Shared by the daemon's environment and the requests: Do sends it as the administrator's bearer
// token and also passes it to SessionCookie for the non-administrator session.
const std::string kToken(32, 'k');

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

// The subject and the text of a mail as Python's own mail parser reads them.
std::string ReadMail(const std::string& raw) {
  // The raw message goes in on standard input. The script prints the subject, a line with two
  // dashes and then the decoded text, so one string comparison covers both parts whatever transfer
  // encoding the mail used.
  auto run = peers::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys, email, email.policy\n"
       "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
       "sys.stdout.write(str(m['subject']) + '\\n--\\n' + m.get_content())\n"},
      raw, 20s);
  // A failure comes back as text rather than being asserted here, so the caller's comparison fails
  // and shows the parser's output, or the error if the program could not be run.
  return run && run->status == 0 ? run->output : "unreadable: " + (run ? run->output : run.error().message());
}

// A fixture whose daemon is optional: port_ stays -1 until Start has seen the daemon listening,
// and TearDown goes by that.
class MonitoringDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
    data_ = dir_.File("data");
    auto trust = MakeTestTrust(dir_.path(), "Monitoring Test CA", "smtp");
    ASSERT_TRUE(trust) << trust.error().message();
    trust_ = std::move(*trust);
  }
  void TearDown() override {
    // After a successful Start each test also checks the shutdown: SIGTERM must end the daemon
    // with status 0 within 30 s. Without a port there is nothing to signal.
    if (port_ > 0) {
      daemon_.Signal(SIGTERM);
      EXPECT_EQ(daemon_.Wait(30s), 0) << daemon_.Output();
    }
  }

  // Starts zivudezd on data_ with the test CA as the system bundle.
  void Start() {
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The real port is
    // known only from the daemon's output, which is why Start waits for the listening line before
    // reading it.
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_};
    ASSERT_TRUE(StartTrusting(daemon_, trust_.bundle, kBinary, args, Env()));
    ASSERT_TRUE(daemon_.WaitForOutput("Zivudez listening", 60s)) << daemon_.Output();
    port_ = ListeningPort(daemon_.Output());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  httpclient::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                          bool admin = true) {
    // Both kinds of caller are authenticated. With admin false the request carries a session
    // cookie instead of the bearer token, so a refusal is about rights and not about a missing
    // login.
    return CallAPI(client_, base_ + path, method,
                   admin ? "Bearer " + kToken : SessionCookie(kToken, "local-admin", false), body, "", 60s);
  }
  base::Json JSON(const httpclient::Response& r) {
    // A body that doesn't parse fails the test but doesn't stop it; the caller then gets a null
    // value.
    auto parsed = base::ParseJSON(r.body);
    EXPECT_TRUE(parsed) << r.body;
    return parsed ? *parsed : base::Json();
  }
  // Returns the id the daemon gave the printer, which the monitoring routes take in their path, or
  // an empty string if the answer has none.
  std::string AddPrinter(const std::string& name, const std::string& uri) {
    base::Json p = {{"name", name}, {"uri", uri}, {"formats", {"application/pdf"}}};
    httpclient::Response r = Do("POST", "/api/printers", p.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r).value("id", "");
  }

  // Members are destroyed in reverse order, so daemon_ goes before dir_, the directory that holds
  // its data.
  peers::TempDir dir_;
  std::string data_, base_;
  TestTrust trust_;  // the mail server's certificate of a CA the daemon trusts
  ChildProcess daemon_;
  int port_ = -1;
  httpclient::Client client_{{}};
};

TEST_F(MonitoringDaemon, RoutesPollsMailsAndTheLoop) {
  // The level of 3 lies under the critical threshold of 5 set below, not just under the warning
  // threshold of 20, so the poll must report critical. The temporary stream closes at the end of
  // the statement, so the file is complete before the printer reads it.
  std::ofstream(dir_.File("markers.conf")) << "ATTR text printer-make-and-model \"Zivudez Test Model\"\n"
                                              "ATTR name marker-names \"Black Toner\"\n"
                                              "ATTR keyword marker-types toner\n"
                                              "ATTR integer marker-levels 3\n";
  peers::IppEveOptions ipp_options;
  ipp_options.attributes_file = dir_.File("markers.conf");
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, ipp_options);
  peers::AiosmtpdOptions smtp_options;
  // This certificate comes from the CA in the bundle that Start gives the daemon; with another one
  // the STARTTLS delivery could not be verified.
  smtp_options.cert_file = trust_.cert.cert_file;
  smtp_options.key_file = trust_.cert.key_file;
  std::unique_ptr<peers::Aiosmtpd> smtp;
  ZIVUDEZ_REQUIRE_AIOSMTPD(smtp, smtp_options);
  std::unique_ptr<peers::Snmpd> agent;
  ZIVUDEZ_REQUIRE_SNMPD(agent, monitoring::PrinterAgent());

  // The SMTP settings are written into the store before the start.
  ASSERT_NO_FATAL_FAILURE(StoreMailSettings(data_, smtp->port()));
  Start();
  EXPECT_EQ(Do("GET", "/api/monitoring").body, "[]\n");

  // Administrators only, on every route.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/monitoring"},
      {"GET", "/api/monitoring/policy"},
      {"PUT", "/api/monitoring/policy"},
      {"PUT", "/api/printers/x/monitoring"},
      {"POST", "/api/printers/x/monitoring/poll"},
      {"POST", "/api/printers/x/monitoring/ack"},
  };
  // Printer x doesn't exist and the body is an empty object, yet 403 is expected throughout:
  // rights are checked before the printer or the body.
  for (const auto& [method, path] : routes) {
    httpclient::Response r = Do(method, path, "{}", /*admin=*/false);
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, "administrator access required\n") << method << " " << path;
  }

  const std::string office = AddPrinter("Office", printer->Uri());
  ASSERT_FALSE(office.empty());
  base::Json listed = JSON(Do("GET", "/api/monitoring"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["alerts"], base::Json::array());
  // The zero time stands for a printer not checked yet. The wait for the SNMP printer below relies
  // on the same value.
  EXPECT_EQ(listed[0]["checked_at"], "0001-01-01T00:00:00Z");

  // The settings routes' refusals.
  base::Json ipp = {{"enabled", true},          {"method", "ipp"},       {"interval_seconds", 300},
                    {"snmp_port", 161},         {"snmp_version", "3"},   {"warning_percent", 20},
                    {"critical_percent", 5},    {"community", "ignored-secret"}};
  // An unknown printer gives 400 on the settings route, while the poll route below answers 404 for
  // the same id.
  httpclient::Response r = Do("PUT", "/api/printers/nope/monitoring", ipp.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "not found\n");
  base::Json short_interval = ipp;
  // 30 is below the lower limit of 60 s; everything else stays valid, so the interval alone causes
  // the refusal.
  short_interval["interval_seconds"] = 30;
  r = Do("PUT", "/api/printers/" + office + "/monitoring", short_interval.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "интервал 60–3600 секунд, порт 1–65535, пороги 0 ≤ критический < предупреждение ≤ 50\n");
  r = Do("PUT", "/api/printers/" + office + "/monitoring", R"({"enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "метод: ipp или snmp\n") << "keys not sent are empty, not the defaults";
  r = Do("PUT", "/api/printers/" + office + "/monitoring", ipp.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The community is write-only: the answer holds neither the value nor its key, and only
  // credentials_set tells that something is stored.
  EXPECT_EQ(r.body.find("ignored-secret"), std::string::npos);
  EXPECT_EQ(r.body.find("community"), std::string::npos);
  EXPECT_TRUE(JSON(r)["credentials_set"].get<bool>());

  r = Do("PUT", "/api/monitoring/policy", R"({"email":true,"recipients":["admin@corp.example"]})");
  EXPECT_EQ(r.status, 400) << "no reminder_hours";
  // The leading space in the address is deliberate: the policy read back must hold it trimmed.
  r = Do("PUT", "/api/monitoring/policy",
         R"({"email":true,"recipients":[" admin@corp.example"],"reminder_hours":24,"recovery":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(Do("GET", "/api/monitoring/policy"))["recipients"], base::Json::array({"admin@corp.example"}));

  // A forced poll reads the toner at 3 % and mails the critical notice.
  EXPECT_EQ(Do("POST", "/api/printers/nope/monitoring/poll").status, 404);
  // The poll answers only after the mail attempt, so the delivery state can be checked in the same
  // response.
  r = Do("POST", "/api/printers/" + office + "/monitoring/poll");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json polled = JSON(r);
  ASSERT_EQ(polled["alerts"].size(), 1u) << r.body;
  const base::Json& alert = polled["alerts"][0];
  EXPECT_EQ(alert["id"], "supply:ipp:0");
  EXPECT_EQ(alert["severity"], "critical");
  EXPECT_EQ(alert["title"], "Black Toner: 3%");
  EXPECT_EQ(alert["delivery"]["admin@corp.example"], "sent") << r.body;
  EXPECT_EQ(alert["sent_severity"], "critical");
  // The message must have arrived before at(0) is read, which throws on an empty list.
  ASSERT_TRUE(smtp->WaitMessages(1, 30s));
  // The mail shows whole seconds. The first 19 characters run up to the seconds, so
  // 2030-01-02T03:04:05.678Z becomes 2030-01-02T03:04:05Z.
  const std::string checked = polled["checked_at"].get<std::string>().substr(0, 19) + "Z";
  EXPECT_EQ(ReadMail(smtp->Messages().at(0)),
            "Zivudez: Критический уровень — Office\n--\n"
            "Принтер: Office\nСобытие: Критический уровень\nПоказатель: Black Toner: 3%\nВремя UTC: " +
                checked + "\n\nПоказания получены от устройства. Откройте Zivudez → Настройки → Мониторинг.\n");

  // Within 15 s a second poll answers the same snapshot.
  EXPECT_EQ(Do("POST", "/api/printers/" + office + "/monitoring/poll").body, r.body);

  // Acknowledgements.
  r = Do("POST", "/api/printers/" + office + "/monitoring/ack", R"({"id":"supply:nope"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found\n");
  // The id is valid here; the unknown key x alone makes the body invalid.
  r = Do("POST", "/api/printers/" + office + "/monitoring/ack", R"({"id":"supply:ipp:0","x":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid JSON\n");
  r = Do("POST", "/api/printers/" + office + "/monitoring/ack", R"({"id":"supply:ipp:0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(JSON(r)["alerts"][0]["acknowledged"].get<bool>());
  listed = JSON(Do("GET", "/api/monitoring"));
  // Acknowledging must not wipe the record of who has been mailed.
  EXPECT_EQ(listed[0]["alerts"][0]["delivery"]["admin@corp.example"], "sent");

  // An SNMPv3 printer is polled by the daemon's own loop within one tick.
  const std::string agent_printer = AddPrinter("Agent", "socket://127.0.0.1:9100");
  base::Json v3 = {{"enabled", true},
                   {"method", "snmp"},
                   {"interval_seconds", 60},
                   {"snmp_port", agent->port()},
                   {"snmp_version", "3"},
                   {"snmp_username", monitoring::kUser},
                   {"auth_password", monitoring::kAuth},
                   {"priv_password", monitoring::kPriv},
                   {"warning_percent", 20},
                   {"critical_percent", 5}};
  r = Do("PUT", "/api/printers/" + agent_printer + "/monitoring", v3.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(monitoring::kPriv), std::string::npos);
  // The 25 s limit is shorter than the 60 s interval, so the first poll has to come soon after the
  // settings are saved and not one interval later.
  auto deadline = std::chrono::steady_clock::now() + 25s;
  base::Json seen;
  while (std::chrono::steady_clock::now() < deadline) {
    // Office is listed too, so the entry is picked by printer id. seen stays null until that entry
    // has a real check time.
    for (const auto& s : JSON(Do("GET", "/api/monitoring")))
      if (s["printer_id"] == agent_printer && s["checked_at"] != "0001-01-01T00:00:00Z") seen = s;
    if (!seen.is_null()) break;
    // The loop has no event to wait on from outside; look again shortly.
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(seen.is_null()) << "not polled within a tick\n" << daemon_.Output();
  EXPECT_EQ(seen["reading"]["serial"], "SN-12345") << seen.dump();
  EXPECT_EQ(seen["failures"], 0) << seen.dump();
  // The listing must not give away the password either, just as the answer to the settings request
  // didn't.
  EXPECT_EQ(seen.dump().find(monitoring::kAuth), std::string::npos);
}

TEST_F(MonitoringDaemon, ABadKeyStopsTheStart) {
  // Each case breaks one rule only: 31 bytes with private permissions, then the full 32 bytes but
  // readable by the group.
  for (const auto& [size, mode] : {std::pair{31, 0600}, std::pair{32, 0640}}) {
    peers::TempDir data;
    const std::string key = data.File("monitoring.key");
    // The stream creates the file with permissions that depend on the umask, so the mode under
    // test is set explicitly afterwards.
    std::ofstream(key) << std::string(static_cast<size_t>(size), 'k');
    ::chmod(key.c_str(), static_cast<mode_t>(mode));
    ChildProcess daemon;
    // Started directly and not through Start, so port_ stays -1 and TearDown leaves this daemon
    // alone.
    ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data.path()}, Env()));
    EXPECT_EQ(daemon.Wait(60s), 1) << daemon.Output();
    EXPECT_NE(daemon.Output().find("monitoring key requires 32 bytes and private permissions"), std::string::npos)
        << daemon.Output();
  }
}

}  // namespace
}  // namespace zivudez::e2e
