// The scan routes and the device routes on a front end with a job store, a
// scan store and the scripted eSCL scanner: who sees and uses which scanner,
// the device records, the QR label (read back by zbarimg) and what a phone
// may do at a device.
#include <fstream>

#include <gtest/gtest.h>

#include "internal/maildelivery/maildelivery.h"
#include "internal/scanning/scanning.h"
#include "internal/server/front_test_fixture.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::server {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Background();

// Directory users without a directory: their sessions are taken as signed.
class NoDirectory final : public auth::Authenticator {
 public:
  // Fails for any name and password, so nobody can sign in through it; users are made by As
  // instead.
  base::Result<auth::Identity> Authenticate(const base::Context&, std::string_view, std::string_view) override {
    return base::Error::New("no directory here");
  }
};

// Joins a real scan store and a scripted scanner to the front end. PrinterFor and AddScanner
// prepare records, and As sends a request as a given user.
class ScanRoutesTest : public FrontEndTest {
 protected:
  // The base fixture has to run first because dir_ and server_ are used here. The administrator's
  // cookie is made once and reused by As.
  void SetUp() override {
    FrontEndTest::SetUp();
    auto scans = scanning::OpenDatabase(dir_ + "/data/scans", "");
    ASSERT_TRUE(scans) << scans.error().message();
    scans_ = std::move(*scans);
    server_.Scans = scans_.get();
    auto fake = peers::FakeEscl::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    admin_ = Cookie(server_, "local-admin", true);
    server_.Domain = &directory_;
  }
  // Closing must succeed, so a failure to close fails the test. The check on scans_ covers a SetUp
  // that stopped before the store was opened.
  void TearDown() override {
    if (scans_) {
      EXPECT_TRUE(scans_->Close());
    }
    FrontEndTest::TearDown();
  }
  // The printer is not public, so only the listed users may print. An empty list leaves no
  // ordinary user with that right.
  std::string PrinterFor(const std::string& name, std::vector<std::string> users) {
    queue::Printer p;
    p.name = name;
    p.uri = "socket://127.0.0.1:9";
    auto added = store_->AddPrinter(kCtx, p);
    EXPECT_TRUE(added) << added.error().message();
    EXPECT_TRUE(store_->SetAccess(kCtx, added->id, false, users, {}));
    return added->id;
  }
  // "admin" is a marker of this helper for the stored local-admin cookie, not an account name. Any
  // other name gets a new session without administrator rights and a stored identity to go with
  // it.
  Answer As(const std::string& user, const std::string& method, const std::string& target,
            const std::string& body = "") {
    const std::string cookie = user == "admin" ? admin_ : Cookie(server_, user, false);
    if (user != "admin") {
      // The identity snapshot sign-in stores.
      base::Json snapshot = base::Json::object();
      // The group list is empty, so whatever rights a user has in these tests come from the user
      // name alone.
      snapshot["identity"] = base::Json{{"user", user}, {"admin", false}, {"groups", base::Json::array()}};
      // Expiry is in Unix seconds, one hour ahead, so it cannot pass during a test.
      snapshot["expires"] = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                .count();
      // Written again on each call, so a user needs no preparation before the first request.
      EXPECT_TRUE(store_->SetSetting(kCtx, IdentityKey(user), snapshot));
    }
    std::vector<http::Header::Field> headers = {{"Cookie", cookie}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Call(handler_, method, target, headers, body);
  }
  // Registers the fake through the real route and returns the new id. The creation answer carries
  // the 64-character device token, which the listing in a later test must not show.
  std::string AddScanner() {
    Answer added = As("admin", "POST", "/api/scanners",
                      R"({"name":"Сканер","uri":")" + fake_->Uri() + R"("})");
    EXPECT_EQ(added.status, 200) << added.body;
    base::Json j = base::ParseJSON(added.body).value();
    EXPECT_EQ(j["device_token"].get<std::string>().size(), 64u);
    return j["id"];
  }

  NoDirectory directory_;
  std::unique_ptr<scanning::Service> scans_;
  std::unique_ptr<peers::FakeEscl> fake_;
  std::string admin_;
};

TEST_F(ScanRoutesTest, DeviceRecordsAreReadAndCheckedBeforeTheyAreStored) {
  const std::string printer = PrinterFor("Принтер", {});
  const std::string path = "/api/printers/" + printer + "/mobile";
  Answer fresh = As("admin", "GET", path);
  EXPECT_EQ(fresh.status, 200);
  // A printer without a record still answers 200 with defaults. Lists that were never set are
  // null, not [].
  EXPECT_EQ(fresh.body, R"({"scanner_id":"","scan_with_print":false,"scan_access":{"public":false,"users":null,"groups":null}})"
                        "\n");
  EXPECT_EQ(As("admin", "GET", "/api/printers/nope/mobile").body, "404 page not found\n");

  // A receiver exists in the scan store but is not an eSCL scanner. Linking it is refused with the
  // same text as an unknown id.
  auto device = scans_->AddReceiver(kCtx, "МФУ");
  ASSERT_TRUE(device);
  // "bob" has no domain part and so is no UPN. The last body is refused for its extra key alone.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"scanner_id":")" + device->id + R"("})", 400, "нужен сканер eSCL / AirScan"},
      {R"({"scanner_id":"unknown"})", 400, "нужен сканер eSCL / AirScan"},
      {R"({"scan_access":{"users":["bob"]}})", 400, "нужен UPN пользователя"},
      {R"({"scanner_id":"", "extra":1})", 400, "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = As("admin", "PUT", path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text + "\n");
  }
  const std::string scanner = AddScanner();
  // The body names neither "public" nor "groups"; the answer fills them in, with null for the
  // missing groups.
  Answer linked = As("admin", "PUT", path,
                     R"({"scanner_id":")" + scanner + R"(","scan_with_print":true,"scan_access":{"users":["bob@x.test"]}})");
  EXPECT_EQ(linked.status, 200) << linked.body;
  // The PUT answer is byte for byte what a later GET returns, so it shows the stored record and
  // not just an echo of the request.
  EXPECT_EQ(As("admin", "GET", path).body, linked.body);
  EXPECT_NE(linked.body.find(R"("groups":null)"), std::string::npos) << linked.body;

  // Unlinking needs no scan store; linking does.
  server_.Scans = nullptr;
  EXPECT_EQ(As("admin", "PUT", path, R"({"scanner_id":")" + scanner + R"("})").status, 503);
  EXPECT_EQ(As("admin", "PUT", path, R"({"scanner_id":"","scan_access":{"public":true}})").status, 200);
  server_.Scans = scans_.get();
  // Users reach none of it.
  EXPECT_EQ(As("bob@x.test", "GET", path).status, 403);
}

TEST_F(ScanRoutesTest, TheDeviceAnswerShowsOnlyWhatTheCallerMayDo) {
  const std::string scanner = AddScanner();
  const std::string a = PrinterFor("A", {"alice@x.test"});  // scan with print
  const std::string b = PrinterFor("B", {});                // bob scans only
  const std::string c = PrinterFor("C", {"alice@x.test"});  // no record
  // No scan_access is given: at A the right to scan comes purely from the right to print.
  ASSERT_EQ(As("admin", "PUT", "/api/printers/" + a + "/mobile",
               R"({"scanner_id":")" + scanner + R"(","scan_with_print":true})")
                .status,
            200);
  ASSERT_EQ(As("admin", "PUT", "/api/printers/" + b + "/mobile",
               R"({"scanner_id":")" + scanner + R"(","scan_access":{"users":["BOB@x.test"]}})")
                .status,
            200);
  // The scanner as users see it, the same in the device answer and in the scanner list. It has no
  // device token.
  const std::string scanner_json =
      R"({"id":")" + scanner + R"(","name":"Сканер","uri":")" + fake_->Uri() + R"("})";
  // Someone without rights gets exactly the answer given for the printer "nope", so a refusal does
  // not confirm that a printer exists. Alice at C may print but gets a null scanner because C is
  // linked to none.
  struct Case {
    std::string user, printer;
    int status;
    std::string body;
  } cases[] = {
      {"alice@x.test", a, 200, R"({"id":")" + a + R"(","name":"A","can_print":true,"paused":false,"scanner":)" +
                                   scanner_json + "}"},
      {"alice@x.test", c, 200, R"({"id":")" + c + R"(","name":"C","can_print":true,"paused":false,"scanner":null})"},
      {"bob@x.test", b, 200, R"({"id":")" + b + R"(","name":"B","can_print":false,"paused":false,"scanner":)" +
                                 scanner_json + "}"},
      {"carol@x.test", a, 404, "404 page not found"},
      {"bob@x.test", a, 404, "404 page not found"},
      {"alice@x.test", "nope", 404, "404 page not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user + " at " + k.printer);
    Answer got = As(k.user, "GET", "/api/me/devices/" + k.printer);
    EXPECT_EQ(got.status, k.status);
    EXPECT_EQ(got.body, k.body + "\n");
  }

  // Scanners follow the same rights: listed, and a scan admitted.
  auto listed = [&](const std::string& user) { return As(user, "GET", "/api/scanners").body; };
  EXPECT_EQ(listed("alice@x.test"), "[" + scanner_json + "]\n");
  EXPECT_EQ(listed("bob@x.test"), "[" + scanner_json + "]\n");
  // Carol has no rights, which gives an empty array and not null or an error.
  EXPECT_EQ(listed("carol@x.test"), "[]\n");
  auto device = scans_->AddReceiver(kCtx, "МФУ");
  // The receiver is linked to no printer, yet administrators see it.
  EXPECT_NE(listed("admin").find(device->id), std::string::npos);
  const std::string scan = R"({"scanner_id":")" + scanner + R"(","source":"Platen","resolution":300,"format":"application/pdf"})";
  // The scanner exists, but carol gets 404 and not 403, in line with the device answer.
  EXPECT_EQ(As("carol@x.test", "POST", "/api/scans", scan).body, "404 page not found\n");
  // The page is scripted before the request, because an admitted scan contacts the scanner on its
  // own.
  fake_->Plan({.pages = {peers::EsclPage{200, "%PDF-1.4\n%%EOF\n"}}});
  Answer started = As("bob@x.test", "POST", "/api/scans", scan);
  ASSERT_EQ(started.status, 200) << started.body;
  base::Json job = base::ParseJSON(started.body).value();
  EXPECT_EQ(job["owner"], "bob@x.test");
  // The route answers while the scan is still running, so the test cannot take the scanner's work
  // as done at this point.
  EXPECT_EQ(job["state"], "processing");
  // Waits until the latest request at the fake is the DELETE that ends the eSCL job. The ASSERT
  // stops the test if it does not come.
  ASSERT_TRUE(fake_->WaitFor([](const auto& reqs) { return !reqs.empty() && reqs.back().method == "DELETE"; }));

  // Alice's right to scan at A goes with her right to print there.
  ASSERT_TRUE(store_->SetAccess(kCtx, a, false, {}, {}));
  EXPECT_EQ(As("alice@x.test", "GET", "/api/me/devices/" + a).status, 404);
  // A was the only linked printer she could use, and C has no scanner, so her list becomes empty
  // although A's record still says scan_with_print.
  EXPECT_EQ(listed("alice@x.test"), "[]\n");
}

TEST_F(ScanRoutesTest, ScanRequestsAreCheckedAndStoreFailuresHidden) {
  // The path check is case-sensitive: "/escl" fails where "/eSCL" is wanted. A resolution sent as
  // a string is invalid JSON, and so is an "owner" key, so a caller cannot file a scan under
  // another name.
  struct Case {
    std::string target, body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/scanners", R"({"name":" ","uri":"http://127.0.0.1/eSCL"})", 400, "укажите название сканера"},
      {"/api/scanners", R"({"name":"S","uri":"http://u:p@127.0.0.1/eSCL"})", 400,
       "нужен HTTP(S)-адрес eSCL без пароля и параметров"},
      {"/api/scanners", R"({"name":"S","uri":"http://127.0.0.1/escl"})", 400, "адрес должен оканчиваться на /eSCL"},
      {"/api/scans", R"({"scanner_id":"nope","source":"Platen","resolution":300,"format":"image/jpeg"})", 404,
       "not found"},
      {"/api/scans", R"({"scanner_id":"x","resolution":"300"})", 400, "invalid JSON"},
      {"/api/scans", R"({"scanner_id":"x","owner":"mallory"})", 400, "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = As("admin", "POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text + "\n");
  }
  const std::string scanner = AddScanner();
  // The scanner is real here, so the request gets as far as the resolution check. In the table the
  // unknown scanner came with a valid 300 and gave 404.
  Answer bad = As("admin", "POST", "/api/scans",
                  R"({"scanner_id":")" + scanner + R"(","source":"Platen","resolution":200,"format":"image/jpeg"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "разрешение: 150, 300 или 600 dpi\n");
  Answer listed = As("admin", "GET", "/api/scanners");
  EXPECT_EQ(listed.body.find("device_token"), std::string::npos) << listed.body;

  // A database that fails is the server's fault, not the request's.
  ASSERT_TRUE(scans_->db().Exec("DROP TABLE scan_delivery; DROP TABLE scans; DROP TABLE scanners"));
  // This body has a name and a well-formed eSCL address, so the dropped tables are the only cause
  // of the 500, and the answer gives no database detail.
  Answer broken = As("admin", "POST", "/api/scanners", R"({"name":"S","uri":"http://127.0.0.1/eSCL"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "internal server error\n");
  EXPECT_EQ(As("admin", "GET", "/api/scanners").status, 500);
  server_.Scans = nullptr;
  // The missing store is reported before any lookup: scan "x" does not exist either, yet the
  // answer is not 404.
  for (const char* target : {"/api/scanners", "/api/scans", "/api/scans/x/document"})
    EXPECT_EQ(As("admin", "GET", target).body, "scanning unavailable\n");
}

TEST_F(ScanRoutesTest, TheQRLabelNeedsAPublicHTTPSAddress) {
  const std::string printer = PrinterFor("Принтер", {});
  struct Case {
    const char* url;
    int status;
  } cases[] = {
      {"", 409},
      {"http://127.0.0.1:8631", 409},
      {"https://localhost", 409},
      {"https://LOCALHOST:8443", 409},
      {"https://127.0.0.2", 409},
      {"https://[::1]", 409},
      {"https://[::ffff:127.0.0.1]", 409},
      {"https://print.test", 200},
      {"https://print.test:8443", 200},
      {"https://192.0.2.5", 200},
      {"HTTPS://print.test", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The address is read per request, so changing it here takes effect without building a new
    // handler.
    server_.PublicURL = c.url;
    Answer a = As("admin", "GET", "/api/printers/" + printer + "/qr.png");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(a.body, "Для QR задайте public-url: HTTPS-адрес Zivudez, доступный с телефона\n");
    } else {
      EXPECT_EQ(a.header.Get("Content-Type"), "image/png");
      EXPECT_EQ(a.header.Get("Content-Disposition"), "inline; filename=\"Zivudez-QR.png\"");
    }
  }
  server_.PublicURL = "https://print.test";
  // The public address is valid at this point, so the 404 is about the printer.
  EXPECT_EQ(As("admin", "GET", "/api/printers/nope/qr.png").status, 404);

  ZV_REQUIRE_PROGRAM("zbarimg");
  Answer label = As("admin", "GET", "/api/printers/" + printer + "/qr.png");
  ASSERT_EQ(label.status, 200);
  const std::string file = dir_ + "/label.png";
  // Binary mode keeps the PNG bytes unchanged. The temporary stream closes at the end of this
  // statement, so the file is complete before zbarimg opens it.
  std::ofstream(file, std::ios::binary) << label.body;
  // --raw prints the decoded text without the symbol type in front, which allows the exact
  // comparison below.
  auto read = peers::RunProgram({"zbarimg", "--nodbus", "--raw", "-q", file}, "", 30s);
  ASSERT_TRUE(read);
  // The code holds the public address, "/device/" and the printer id, so changing that path would
  // break labels already printed.
  EXPECT_EQ(read->output, "https://print.test/device/" + printer + "\n");
}

TEST_F(ScanRoutesTest, MailSettingsRulesAndDeliveryRecords) {
  // The fixture sets no mail service. Each of these routes says so before it judges the body,
  // since "{}" gets the same answer on reads and writes.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/me/scan-delivery"}, {"PUT", "/api/me/scan-delivery"}, {"GET", "/api/smtp"},
           {"PUT", "/api/smtp"}}) {
    EXPECT_EQ(As("admin", method, path, "{}").body, "mail service unavailable\n") << method << " " << path;
  }
  // The service is local to this test while server_ keeps only a raw pointer, which is why the
  // last line clears it before TearDown.
  auto mail = maildelivery::New(dir_ + "/data", store_.get(), scans_.get());
  ASSERT_TRUE(mail);
  server_.Mail = mail->get();

  // A user who has saved nothing gets defaults: off, no recipient, PDF only and 10 MiB.
  Answer fresh = As("ivan@example.com", "GET", "/api/me/scan-delivery");
  EXPECT_EQ(fresh.body, R"({"enabled":false,"recipient":"","formats":["application/pdf"],"max_mib":10})" "\n");
  Answer smtp = As("admin", "PUT", "/api/smtp",
                   R"({"enabled":true,"host":"mail.example.com","port":587,"mode":"ssl","from":"z@example.com"})");
  EXPECT_EQ(smtp.status, 400);
  EXPECT_EQ(smtp.body, "выберите TLS или STARTTLS\n");
  smtp = As("admin", "PUT", "/api/smtp",
            R"({"enabled":true,"host":"mail.example.com","port":587,"mode":"starttls","from":"z@example.com",)"
            R"("username":"svc","password":"secret","allowed_domains":["Example.com"],"max_mib":20})");
  ASSERT_EQ(smtp.status, 200) << smtp.body;
  // The password is accepted but must not come back in the answer.
  EXPECT_EQ(smtp.body.find("secret"), std::string::npos);
  // An empty password keeps the stored one: password_set is still true afterwards. A form can
  // therefore save other fields without knowing the secret.
  Answer kept = As("admin", "PUT", "/api/smtp",
                   R"({"enabled":true,"host":"mail.example.com","port":587,"mode":"starttls","from":"z@example.com",)"
                   R"("username":"svc","password":"","allowed_domains":["example.com"],"max_mib":20})");
  EXPECT_NE(kept.body.find(R"("password_set":true)"), std::string::npos) << kept.body;
  EXPECT_EQ(As("ivan@example.com", "GET", "/api/smtp").status, 403);

  // 5 MiB is below the SMTP limit of 20 and the format is PDF, so the domain other.test, absent
  // from allowed_domains, is what gets this refused.
  Answer refused = As("ivan@example.com", "PUT", "/api/me/scan-delivery",
                      R"({"enabled":true,"recipient":"ivan@other.test","formats":["application/pdf"],"max_mib":5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "проверьте адрес, разрешённый домен, форматы и размер не выше лимита SMTP\n");
  // A refused update changes nothing: the answer still equals the defaults read at the start.
  EXPECT_EQ(As("ivan@example.com", "GET", "/api/me/scan-delivery").body, fresh.body);
  // "EXAMPLE.com" passes against the allowed "example.com", so domains match without regard to
  // case. The client's "since" does not make the request fail, but its date must not appear in the
  // answer.
  Answer saved = As("ivan@example.com", "PUT", "/api/me/scan-delivery",
                    R"({"enabled":true,"recipient":"ivan@EXAMPLE.com","formats":["application/pdf"],"max_mib":5,)"
                    R"("since":"2000-01-01T00:00:00Z"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("2000-01-01"), std::string::npos);

  // A scan's record: its owner and administrators see it; anyone else
  // gets the answer of a scan that does not exist.
  auto device = scans_->AddReceiver(kCtx, "МФУ");
  // Files a scan under ivan's name straight in the store, so no scanner or upload route is
  // involved.
  auto scan = scans_->ReceiveFor(kCtx, device->id, "a.pdf", "ivan@example.com",
                                 queue::StringReader("%PDF-1.4\n%%EOF\n"));
  ASSERT_TRUE(scan);
  const std::string path = "/api/scans/" + scan->id + "/delivery";
  // Before any delivery is recorded the owner gets 200 with empty fields, which differs from the
  // 404 for a scan that does not exist.
  EXPECT_EQ(As("ivan@example.com", "GET", path).body,
            R"({"id":")" + scan->id + R"(","state":"","target":"","detail":""})" "\n");
  // Writes the delivery outcome directly; this test needs no mail server.
  ASSERT_TRUE(scans_->SaveMail(kCtx, scan->id, "sent", "ivan@example.com", ""));
  EXPECT_NE(As("admin", "GET", path).body.find(R"("state":"sent")"), std::string::npos);
  // Kept as the reference answer that each refusal below has to equal.
  const Answer unknown = As("olga@example.com", "GET", "/api/scans/nope/delivery");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // The second name differs from the owner only in its capital I. Ownership is compared exactly,
  // unlike the scan list of a printer, which ignores case.
  for (const char* other : {"olga@example.com", "Ivan@example.com"}) {
    const Answer a = As(other, "GET", path);
    EXPECT_EQ(a.status, unknown.status) << other;
    EXPECT_EQ(a.body, unknown.body) << other;
  }
  // Without a scan store this route answers as for an unknown scan, whereas the other scan routes
  // say "scanning unavailable".
  server_.Scans = nullptr;
  EXPECT_EQ(As("admin", "GET", path).body, "404 page not found\n");
  server_.Scans = scans_.get();
  server_.Mail = nullptr;
}

}  // namespace
}  // namespace zivudez::server
