// Scanning through the real daemon: an administrator adds an eSCL scanner
// (the scripted one) and links it to a printer, the printer's user scans,
// and curl downloads the document with ranges and conditional requests;
// clamd vets every download; the QR label is read by zbarimg; a stop during
// a scan leaves it failed and deletes the scanner's job.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/trust_store.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/clamd.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/smtp_script.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// The test binary drives the built daemon as a separate process, so the tests reach it only
// through HTTP, signals, its output and its data directory.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// One value serves twice: the daemon gets it as ZIVUDEZ_TOKEN and the administrator's calls send
// it as the bearer token, while SessionCookie takes it to make the ordinary user's cookie. Both
// sides must use the same one.
const std::string kToken(32, 'k');
// Exactly 1000 bytes: the header line is 9 bytes and the trailer 7, so the filler is 1000 - 16 =
// 984. The range checks below rely on this total, as in "bytes 0-99/1000".
const std::string kPDF = "%PDF-1.4\n" + std::string(1000 - 16, 'x') + "\n%%EOF\n";

// Holds one daemon, one scripted scanner and one clamd per test. Each StartDaemon reuses the same
// data directory, so a test can stop the daemon, start it again and look at what was kept. base_
// always belongs to the latest start, as the port changes.
class ScanningE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ZIVUDEZ_REQUIRE_CLAMD(clamd_);
    auto fake = peers::FakeEscl::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    StartDaemon();
  }
  // SetUp can stop early, and a test may drop the daemon itself, so both pointers are checked. The
  // scanner is released before the daemon is told to stop and waited for.
  void TearDown() override {
    if (fake_) fake_->Release();
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait();
    }
  }
  // The daemon; with a bundle, in a mount namespace where that bundle is
  // the system's trust store.
  void StartDaemon(const std::string& bundle = "") {
    // Replaces the previous ChildProcess, so a caller that restarts must signal and wait for the
    // old daemon first; otherwise two of them could share one data directory.
    daemon_ = std::make_unique<ChildProcess>();
    // Port 0 lets the system choose a free port, which is read back from the output below. The
    // public URL is deliberately different from the listening address: the QR label must carry
    // this one.
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir_.path + "/data",
                                     "-public-url", "https://print.test"};
    // A failed ASSERT here returns only from StartDaemon and leaves base_ as it was. Tests that
    // must not go on wrap the helper in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(StartTrusting(*daemon_, bundle, kBinary, args,
                              {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    ASSERT_TRUE(daemon_->WaitForOutput("Zivudez listening")) << daemon_->Output();
    base_ = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon_->Output()));
  }
  // A JSON call as the administrator (token) or as the ordinary user.
  httpclient::Response Api(bool admin, const std::string& method, const std::string& path,
                           const std::string& body = "") {
    // The bearer token and the cookie both stand for local-admin; they differ in administrator
    // rights, not in identity. That is why a scan started with one can be found with the other.
    const std::string auth = admin ? "Bearer " + kToken : SessionCookie(kToken, "local-admin", false);
    return CallAPI(client_, base_ + path, method, auth, body, body.empty() ? "" : "application/json");
  }
  // A body that does not parse becomes a default Json, so the failure shows up in the check that
  // reads a field from it.
  base::Json Json(const httpclient::Response& r) { return base::ParseJSON(r.body).value_or(base::Json()); }
  // Starts a scan as the user and waits until it has left processing.
  base::Json Scan(const std::string& scanner, const std::string& source, bool admin = false) {
    // The values are pasted in without JSON escaping, so the scanner id and source must not
    // contain quotes or backslashes.
    const std::string body = R"({"scanner_id":")" + scanner + R"(","source":")" + source +
                             R"(","resolution":300,"format":"application/pdf"})";
    auto started = Api(admin, "POST", "/api/scans", body);
    // The scanner stays busy until the last scan's worker has left, a
    // moment after its result is recorded.
    for (int i = 0; i < 100 && started.status == 409; ++i) {
      // 100 tries 50 ms apart give the scanner about five seconds to become free. A 409 that lasts
      // longer is kept and fails the status check below.
      std::this_thread::sleep_for(50ms);
      started = Api(admin, "POST", "/api/scans", body);
    }
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string id = Json(started)["id"];
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // The list is read as the ordinary user even when the administrator started the scan. This
      // finds the job because both act as local-admin.
      for (const base::Json& job : Json(Api(false, "GET", "/api/scans"))) {
        if (job["id"] == id && job["state"] != "processing") return job;
      }
      // The scan runs on in the daemon; nothing to wait on from here.
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "scan " << id << " still processing";
    // The empty result has no "completed" state, so a caller that asserts on the state stops
    // there.
    return {};
  }
  // curl of a document as the user: status line, headers and body.
  peers::ProgramRun Curl(const std::string& id, std::vector<std::string> extra = {}) {
    // With -i the headers precede the body in one output, so callers search it for the status and
    // headers and cut the body after the first blank line. Without -f, curl also prints the bodies
    // of error answers. Its own 30 s limit ends before the 60 s given to RunProgram.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "30", "-H",
                                     "Cookie: " + SessionCookie(kToken, "local-admin", false)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + "/api/scans/" + id + "/document");
    auto run = peers::RunProgram(argv, "", 60s);
    EXPECT_TRUE(run);
    return run ? *run : peers::ProgramRun{};
  }

  // Restarts the daemon trusting a new test CA, whose certificate for
  // localhost is cert_ (in a mount namespace: the test checks for root).
  void TrustTestCA() {
    // Besides the new CA, kSystemBundle is passed in as a source for the bundle. cert_ is set
    // here, so mail servers that need it can be started only after this call.
    auto trust = MakeTestTrust(dir_.path, "Scan Mail CA", "smtp", {kSystemBundle});
    ASSERT_TRUE(trust) << trust.error().message();
    cert_ = trust->cert;
    daemon_->Signal(SIGTERM);
    // The old daemon must be gone before the new one opens the same data directory. An exit code
    // other than 0 fails the test here.
    ASSERT_EQ(daemon_->Wait(60s), 0);
    // Kept for later restarts: StartDaemon without an argument would not put the test bundle in
    // place, and the test mail server's certificate would no longer be trusted.
    bundle_ = trust->bundle;
    StartDaemon(bundle_);
  }
  // SMTP settings for localhost:`port`, and local-admin's rule.
  void MailTo(int port) {
    // The user name and password must match those the test's server expects, and TrustTestCA must
    // have run, since STARTTLS checks the certificate for localhost.
    auto saved = Api(true, "PUT", "/api/smtp",
                     R"({"enabled":true,"host":"localhost","port":)" + std::to_string(port) +
                         R"(,"mode":"starttls","from":"zivudez@example.com","username":"svc","password":"pa55",)"
                         R"("allowed_domains":["example.com"],"max_mib":20})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The rule has to fit the settings saved just before: the recipient is in the allowed domain
    // example.com, and 5 MiB is below the limit of 20. Saving it first would leave nothing to
    // check it against.
    auto rule = Api(false, "PUT", "/api/me/scan-delivery",
                    R"({"enabled":true,"recipient":"ivan@example.com","formats":["application/pdf"],"max_mib":5})");
    ASSERT_EQ(rule.status, 200) << rule.body;
  }
  base::Json Delivery(const std::string& id) { return Json(Api(true, "GET", "/api/scans/" + id + "/delivery")); }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the daemon,
  // the scanner and clamd.
  TempDir dir_;
  peers::IssuedCert cert_;
  std::string bundle_;
  std::unique_ptr<peers::Clamd> clamd_;
  std::unique_ptr<peers::FakeEscl> fake_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string base_;
  httpclient::Client client_{{}};
};

TEST_F(ScanningE2E, AUserScansAtALinkedPrinterAndDownloadsWithCurl) {
  ZV_REQUIRE_PROGRAM("curl");
  // Points the daemon at this test's own clamd, so that removing clamd at the end of the test
  // changes the answer to a download.
  ASSERT_EQ(Api(true, "PUT", "/api/antivirus",
                R"({"enabled":true,"engine":"clamav","endpoint":"unix://)" + clamd_->socket_path() + R"("})")
                .status,
            200);
  auto printer = Api(true, "POST", "/api/printers",
                     R"({"name":"Этаж 2","uri":"socket://127.0.0.1:9","formats":["application/pdf"]})");
  ASSERT_EQ(printer.status, 200) << printer.body;
  const std::string printer_id = Json(printer)["id"];
  ASSERT_EQ(Api(true, "PUT", "/api/printers/" + printer_id + "/access", R"({"public":true})").status, 200);

  auto added = Api(true, "POST", "/api/scanners", R"({"name":"МФУ 2","uri":")" + fake_->Uri() + R"("})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string scanner = Json(added)["id"];
  // The token appears in the answer to the creation only; the list read next must not contain even
  // the field's name.
  EXPECT_EQ(Json(added)["device_token"].get<std::string>().size(), 64u);
  EXPECT_EQ(Api(true, "GET", "/api/scanners").body.find("device_token"), std::string::npos);
  // Before the link the user sees no scanner; after it, the device.
  EXPECT_EQ(Api(false, "GET", "/api/scanners").body, "[]\n");
  ASSERT_EQ(Api(true, "PUT", "/api/printers/" + printer_id + "/mobile",
                R"({"scanner_id":")" + scanner + R"(","scan_with_print":true})")
                .status,
            200);
  base::Json device = Json(Api(false, "GET", "/api/me/devices/" + printer_id));
  EXPECT_EQ(device["can_print"], true);
  EXPECT_EQ(device["scanner"]["id"], scanner);

  // One page, kept as it is, read back in part and whole.
  fake_->Plan({.pages = {peers::EsclPage{200, kPDF}}});
  // A single page is stored unchanged, which makes the document exactly the 1000 bytes of kPDF.
  base::Json one = Scan(scanner, "Platen");
  ASSERT_EQ(one["state"], "completed") << one.dump();
  const std::string id = one["id"];
  // Both ends of an HTTP range are included, so 0-99 is 100 bytes and compares equal to
  // kPDF.substr(0, 100) below.
  peers::ProgramRun range = Curl(id, {"-r", "0-99"});
  EXPECT_NE(range.output.find("HTTP/1.1 206"), std::string::npos) << range.output;
  EXPECT_NE(range.output.find("Content-Range: bytes 0-99/1000"), std::string::npos);
  EXPECT_NE(range.output.find("Content-Type: application/pdf"), std::string::npos);
  EXPECT_NE(range.output.find("Content-Disposition: attachment; filename=\"scan-" + id + ".pdf\""),
            std::string::npos);
  EXPECT_EQ(range.output.substr(range.output.find("\r\n\r\n") + 4), kPDF.substr(0, 100));
  const size_t lm = range.output.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos);
  // "Last-Modified: " is 15 characters long. The value starts at lm + 15 and runs to the next line
  // end, hence the length of that position minus lm minus 15.
  const std::string modified = range.output.substr(lm + 15, range.output.find("\r\n", lm) - lm - 15);
  // Sending the server's own date back must count as unchanged, so 304 is expected instead of the
  // document.
  EXPECT_NE(Curl(id, {"-H", "If-Modified-Since: " + modified}).output.find("HTTP/1.1 304"), std::string::npos);
  peers::ProgramRun beyond = Curl(id, {"-r", "5000-6000"});
  EXPECT_NE(beyond.output.find("HTTP/1.1 416"), std::string::npos) << beyond.output;
  EXPECT_NE(beyond.output.find("Content-Range: bytes */1000"), std::string::npos);

  // Several pages come as a zip.
  fake_->Plan({.pages = {peers::EsclPage{200, kPDF}, peers::EsclPage{200, kPDF}}});
  // Scan asks for application/pdf here too. The format recorded for the job changes to zip because
  // there are two pages.
  base::Json two = Scan(scanner, "Feeder");
  ASSERT_EQ(two["state"], "completed") << two.dump();
  EXPECT_EQ(two["format"], "application/zip");
  peers::ProgramRun zip = Curl(two["id"]);
  EXPECT_NE(zip.output.find("Content-Type: application/zip"), std::string::npos) << zip.output.substr(0, 400);
  EXPECT_NE(zip.output.find(".zip\""), std::string::npos);

  // Failed and running scans, and another user's, are not served.
  fake_->Plan({.pages = {peers::EsclPage{404}}});
  // The very first page is a 404, so the scan ends with no document at all. Its download is then a
  // 409, a conflict with the scan's state, and not a 404.
  base::Json failed = Scan(scanner, "Feeder");
  EXPECT_EQ(failed["detail"], "сканер не вернул документы");
  EXPECT_NE(Curl(failed["id"]).output.find("HTTP/1.1 409"), std::string::npos);
  // Writes another owner's scan straight into the running daemon's database. The state is
  // "completed", so that an unfinished scan cannot be the reason for the refusal. The values go in
  // by position and must follow the column order of both tables.
  ASSERT_EQ(std::system(("sqlite3 '" + dir_.path + "/data/scans/scans.db' \"INSERT INTO scans VALUES('bobscan','" +
                         scanner + "','t','browser','completed','','application/pdf',5,'2026-01-01T00:00:00Z'); "
                                   "INSERT INTO scan_owners VALUES('bobscan','bob@x.test')\"")
                            .c_str()),
            0);
  // The refusal reads as "scan not found", so the user is not told that the scan belongs to
  // someone else.
  peers::ProgramRun others = Curl("bobscan");
  EXPECT_NE(others.output.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_EQ(others.output.substr(others.output.find("\r\n\r\n") + 4), "scan not found\n");

  // The QR label of the printer.
  ZV_REQUIRE_PROGRAM("zbarimg");
  auto label = Api(true, "GET", "/api/printers/" + printer_id + "/qr.png");
  ASSERT_EQ(label.status, 200);
  const std::string file = dir_.path + "/label.png";
  std::ofstream(file, std::ios::binary) << label.body;
  // --raw prints just the decoded text and a line end, so the output can be compared whole. The
  // address comes from -public-url, not from the port the daemon listens on.
  auto read = peers::RunProgram({"zbarimg", "--nodbus", "--raw", "-q", file}, "", 30s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->output, "https://print.test/device/" + printer_id + "\n");

  // Without clamd no document goes out.
  clamd_.reset();
  peers::ProgramRun unvetted = Curl(id);
  EXPECT_NE(unvetted.output.find("HTTP/1.1 409"), std::string::npos) << unvetted.output;
  EXPECT_NE(unvetted.output.find("antivirus"), std::string::npos) << unvetted.output;
}

TEST_F(ScanningE2E, AStopDuringAScanFailsItAndDeletesTheScannersJob) {
  auto added = Api(true, "POST", "/api/scanners", R"({"name":"МФУ","uri":")" + fake_->Uri() + R"("})");
  const std::string scanner = Json(added)["id"];
  // The scanner holds this page back, which keeps the scan in "processing" until the daemon is
  // stopped.
  peers::EsclPage held{200, kPDF};
  held.hold = true;
  fake_->Plan({.pages = {held}});
  // Posts directly and not through Scan(), which would wait for the scan to leave "processing"
  // while the page is held.
  auto started = Api(true, "POST", "/api/scans",
                     R"({"scanner_id":")" + scanner + R"(","source":"Platen","resolution":150,"format":"image/jpeg"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = Json(started)["id"];
  EXPECT_EQ(Json(started)["state"], "processing");
  // A second scan on the busy scanner is refused.
  auto busy = Api(true, "POST", "/api/scans",
                  R"({"scanner_id":")" + scanner + R"(","source":"Platen","resolution":150,"format":"image/jpeg"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "operation conflicts with current state\n");
  // The stop has to fall in the middle of the exchange, so the test waits until the scanner has
  // received two requests. Stopping sooner might leave no job on the scanner to delete.
  ASSERT_TRUE(fake_->WaitFor([](const auto& reqs) { return reqs.size() == 2; }));
  EXPECT_EQ(Api(true, "GET", "/api/scans/" + id + "/document").status, 409);

  daemon_->Signal(SIGTERM);
  // The page is still held, as Release is called only in TearDown. The daemon must therefore give
  // up the transfer by itself to exit, and do so with code 0.
  EXPECT_EQ(daemon_->Wait(60s), 0) << daemon_->Output();
  daemon_.reset();
  // Counted after the daemon has exited, so a DELETE sent during the shutdown is included. Exactly
  // one is expected.
  EXPECT_EQ(fake_->Count("DELETE", "/eSCL/ScanJobs/1"), 1u);
  // The same data directory is opened again, so the list below shows what was stored about the
  // interrupted scan.
  StartDaemon();
  // Without this flag an empty list would pass, since the checks in the loop would not run.
  bool found = false;
  for (const base::Json& job : Json(Api(true, "GET", "/api/scans"))) {
    if (job["id"] != id) continue;
    found = true;
    EXPECT_EQ(job["state"], "failed");
    EXPECT_EQ(job["detail"], "прервана загрузка сканирования; проверьте устройство");
  }
  EXPECT_TRUE(found);
}

TEST_F(ScanningE2E, AFinishedScanIsMailedByItsOwnersRule) {
  ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
  // An ASSERT inside a helper leaves only the helper. The wrapper stops the test too, before it
  // uses a certificate or a daemon that is not there.
  ASSERT_NO_FATAL_FAILURE(TrustTestCA());
  // The server shows the certificate issued by TrustTestCA and expects the same login that MailTo
  // saves, so these values must be changed together.
  peers::AiosmtpdOptions smtp;
  smtp.cert_file = cert_.cert_file;
  smtp.key_file = cert_.key_file;
  smtp.username = "svc";
  smtp.password = "pa55";
  std::unique_ptr<peers::Aiosmtpd> server;
  ZIVUDEZ_REQUIRE_AIOSMTPD(server, smtp);
  ASSERT_NO_FATAL_FAILURE(MailTo(server->port()));
  auto added = Api(true, "POST", "/api/scanners", R"({"name":"МФУ","uri":")" + fake_->Uri() + R"("})");
  fake_->Plan({.pages = {peers::EsclPage{200, kPDF}}});
  // The administrator's token acts as local-admin, whose rule it is.
  base::Json scan = Scan(Json(added)["id"], "Platen", true);
  ASSERT_EQ(scan["state"], "completed");
  const std::string id = scan["id"];
  ASSERT_TRUE(server->WaitMessages(1, 60s));
  const std::string message = server->Messages()[0];
  // The Message-ID is built from the scan's id, which ties the mail to its scan. The attachment
  // has the fixed name scan.pdf, while the download is called scan-<id>.pdf.
  EXPECT_NE(message.find("Message-ID: <" + id + "@zivudez>\r\nDate: "), std::string::npos) << message.substr(0, 600);
  EXPECT_NE(message.find("Content-Disposition: attachment; filename=\"scan.pdf\""), std::string::npos);
  // The server may hold the message before the daemon has recorded the result, so the record is
  // polled and not read once.
  const auto until = std::chrono::steady_clock::now() + 60s;
  base::Json record;
  while (std::chrono::steady_clock::now() < until) {
    record = Delivery(id);
    if (record["state"] == "sent") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(record["state"], "sent");
  EXPECT_EQ(record["target"], "ivan@example.com");
}

TEST_F(ScanningE2E, MailSettingsRoutesWithCurl) {
  ZV_REQUIRE_PROGRAM("curl");
  // curl's answer as "<status> <body>".
  auto curl = [&](bool admin, const std::string& method, const std::string& path, const std::string& body = "") {
    // -w adds a space and the status after the body, with no headers in the output.
    std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", " %{http_code}", "-X", method, "-H",
                                     admin ? "Authorization: Bearer " + kToken
                                           : "Cookie: " + SessionCookie(kToken, "local-admin", false)};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back(base_ + path);
    auto run = peers::RunProgram(argv, "", 60s);
    EXPECT_TRUE(run);
    // ASSERT cannot be used in a lambda that returns a string, so a failed run is reported above
    // and gives an empty answer.
    if (!run) return std::string();
    // The last space is the one -w added, even when the body has spaces of its own: "invalid
    // JSON\n 400" becomes "400 invalid JSON\n".
    const size_t sp = run->output.rfind(' ');
    return run->output.substr(sp + 1) + " " + run->output.substr(0, sp);
  };
  const std::string good = R"({"enabled":true,"host":"mail.example.com","port":587,"mode":"starttls",)"
                           R"("from":"z@example.com","username":"svc","password":"secret",)"
                           R"("allowed_domains":["example.com"],"max_mib":20})";
  std::string ssl = good;
  // "starttls" is 8 characters long; the rest of the settings stays valid, so the refusal can only
  // concern the mode.
  ssl.replace(ssl.find("starttls"), 8, "ssl");
  std::string big = good;
  // The colon and brace are part of the search so that only max_mib at the end can match. 21 is
  // one above the upper limit of 20.
  big.replace(big.find(":20}"), 4, ":21}");
  EXPECT_EQ(curl(true, "PUT", "/api/smtp", ssl), "400 выберите TLS или STARTTLS\n");
  EXPECT_EQ(curl(true, "PUT", "/api/smtp", big), "400 порт 1–65535, размер 1–20 МиБ\n");
  EXPECT_EQ(curl(false, "GET", "/api/smtp"), "403 administrator access required\n");
  EXPECT_EQ(curl(true, "PUT", "/api/smtp", good).substr(0, 4), "200 ");
  std::string again = good;
  // Empties the password, as a client would send it when it does not know the stored one. The
  // daemon must keep the old password and still answer "password_set":true.
  again.replace(again.find("secret"), 6, "");
  const std::string kept = curl(true, "PUT", "/api/smtp", again);
  EXPECT_NE(kept.find(R"("password_set":true)"), std::string::npos) << kept;
  // The request no longer contained the password, so finding it here would mean the daemon had
  // returned the stored one.
  EXPECT_EQ(kept.find("secret"), std::string::npos);

  // 5 MiB is within the saved limit of 20 and the format is accepted elsewhere, so the domain
  // other.test is what gets the rule refused. This depends on the settings saved above.
  EXPECT_EQ(curl(false, "PUT", "/api/me/scan-delivery",
                 R"({"enabled":true,"recipient":"ivan@other.test","formats":["application/pdf"],"max_mib":5})"),
            "400 проверьте адрес, разрешённый домен, форматы и размер не выше лимита SMTP\n");
  // The refused rule left no trace: these are the defaults of a user without a rule, including 10
  // MiB and not the 5 just sent.
  EXPECT_EQ(curl(false, "GET", "/api/me/scan-delivery"),
            R"(200 {"enabled":false,"recipient":"","formats":["application/pdf"],"max_mib":10})" "\n");
  // A field the daemon does not know makes the whole body invalid, even though it is well-formed
  // JSON.
  EXPECT_EQ(curl(false, "PUT", "/api/me/scan-delivery", R"({"enabled":false,"extra":1})"), "400 invalid JSON\n");
  // The first 404 is the status, the second is part of the body.
  EXPECT_EQ(curl(false, "GET", "/api/scans/nope/delivery"), "404 404 page not found\n");
}

TEST_F(ScanningE2E, AMailStalledAfterDataEndsWithTheDaemon) {
  ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(TrustTestCA());
  // With implicit_tls off the session starts in plain text, which fits the "starttls" mode that
  // MailTo saves.
  auto stall = peers::ScriptedSMTP::Start({.greeting = "220 scripted ESMTP\r\n", .implicit_tls = false,
                                           .cert_file = cert_.cert_file, .key_file = cert_.key_file,
                                           .script = [](const std::string& line, bool tls) {
                                             // The server accepts DATA and then says nothing more,
                                             // so the daemon cannot learn whether the message was
                                             // taken. Other commands get their normal answers,
                                             // which lets the session get this far.
                                             if (line == "DATA") return peers::SMTPAction{"354 go on\r\n",
                                                                                          peers::SMTPAction::kSilence};
                                             return peers::ScriptedSMTP::Normal(line, tls);
                                           }});
  ASSERT_TRUE(stall);
  ASSERT_NO_FATAL_FAILURE(MailTo((*stall)->port()));
  auto added = Api(true, "POST", "/api/scanners", R"({"name":"МФУ","uri":")" + fake_->Uri() + R"("})");
  const std::string scanner = Json(added)["id"];
  // Looks for DATA among all lines received so far, so it works for the first mail only;
  // afterwards the old line would satisfy it at once.
  auto data_sent = [&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : (*stall)->Lines())
        if (l.text == "DATA") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // A stop ends the stalled mail at once and records it.
  fake_->Plan({.pages = {peers::EsclPage{200, kPDF}}});
  const std::string first = Scan(scanner, "Platen", true)["id"];
  ASSERT_TRUE(data_sent());
  const auto stopping = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(60s), 0) << daemon_->Output();
  // 30 s is below the mail's own limit, so passing shows that the stop ended the mail and not its
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);  // the mail's own limit is 45 s
  StartDaemon(bundle_);
  const std::string word = Delivery(first)["state"];
  // Either word is accepted, but not "sending" or "sent": the mail is over, and its delivery was
  // not confirmed.
  EXPECT_TRUE(word == "unknown" || word == "failed") << word;

  // A daemon killed in the middle leaves "sending", which the next start
  // repairs.
  fake_->Plan({.pages = {peers::EsclPage{200, kPDF}}});
  // Taken before the scan starts, because the mail may connect before Scan returns and would then
  // be missed. New connections are counted since DATA is already among the recorded lines.
  const size_t before = (*stall)->Connections();
  const std::string second = Scan(scanner, "Platen", true)["id"];
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((*stall)->Connections() == static_cast<int>(before) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  // Must hold before the kill; otherwise the restart would have nothing to repair.
  ASSERT_EQ(Delivery(second)["state"], "sending");
  // SIGKILL cannot be caught, so the daemon has no chance to record an outcome as it does on
  // SIGTERM. The exit code is not checked for the same reason.
  daemon_->Signal(SIGKILL);
  daemon_->Wait(30s);
  StartDaemon(bundle_);
  // Only "unknown" is right here: the message may have arrived, so the next start neither reports
  // a failure nor claims success, and the detail asks to check with the recipient before sending
  // again.
  base::Json repaired = Delivery(second);
  EXPECT_EQ(repaired["state"], "unknown");
  EXPECT_EQ(repaired["detail"], "server stopped during SMTP delivery; verify recipient before retrying");
}

}  // namespace
}  // namespace zivudez::e2e
