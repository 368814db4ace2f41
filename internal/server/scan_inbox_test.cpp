// The scan inbox routes and the WebDAV endpoint over a real job store, scan
// store and scan inbox service on SQLite.
#include <gtest/gtest.h>

#include "internal/scaninbox/scaninbox.h"
#include "internal/scanning/scanning.h"
#include "internal/server/front_test_fixture.h"

namespace zivudez::server {
namespace {

// The bytes open with the PDF signature. An upload that should be accepted needs content like
// this, because WebDAVUploads shows plain text being refused even under a .pdf name.
const std::string kPdf = "%PDF-1.4\n1 0 obj<<>>endobj\n%%EOF\n";

// Gives a whole Authorization value: the user, a colon and the password in Base64 after the scheme
// name. For a destination the user is its id, for a scanner the scanner's id.
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + base::Base64Encode(user + ":" + password);
}

// A body that declares a length and has nothing to read.
class DeclaredBody final : public http::Body {
 public:
  explicit DeclaredBody(uint64_t n) : n_(n) {}
  // Returns zero bytes, which is the end of the body, and counts the call, so a handler that
  // touches the body at all leaves a trace in reads.
  base::Result<size_t> Read(void*, size_t) override {
    ++reads;
    return size_t{0};
  }
  // The declared length is independent of any data, so a test can announce a huge upload without
  // allocating it.
  std::optional<uint64_t> Length() const override { return n_; }
  // Public so that the test can look at it through a raw pointer after the request has taken
  // ownership of the body.
  int reads = 0;

 private:
  uint64_t n_;
};

// Adds a scan store, an inbox service and one ready destination to the front end. Requests go
// through handler_ as an administrator (Admin), as that destination (Device) or with free
// credentials (Dav).
class ScanInboxRoutesTest : public FrontEndTest {
 protected:
  // The base fixture comes first because dir_, store_ and server_ are used here. Create runs last:
  // it posts through the real route, which answers 503 until server_.Inboxes is set.
  void SetUp() override {
    FrontEndTest::SetUp();
    auto scans = scanning::OpenDatabase(dir_ + "/data/scans", "");
    ASSERT_TRUE(scans) << scans.error().message();
    scans_ = std::move(*scans);
    // The service is handed raw pointers to both stores, so they have to outlive it; TearDown
    // keeps that order.
    auto inbox = scaninbox::New(dir_ + "/data", store_.get(), scans_.get(), nullptr, nullptr);
    ASSERT_TRUE(inbox) << inbox.error().message();
    inbox_ = std::move(*inbox);
    server_.Scans = scans_.get();
    server_.Inboxes = inbox_.get();
    // The creation answer is kept because it carries the password, which listings leave out. The 1
    // MiB limit keeps the oversize upload in WebDAVUploads small.
    dest_ = Create(R"({"name":"Copier","scanner_id":"","owner":"local-admin","enabled":true,"webdav":true,)"
                   R"("ftp":false,"ftps":true,"max_mib":1})");
  }
  // Releases the inbox before the scan store it points to, and both before the base fixture goes.
  // The check on scans_ matters when SetUp stopped early, since gtest still runs TearDown then.
  void TearDown() override {
    inbox_.reset();
    if (scans_) (void)scans_->Close();
    FrontEndTest::TearDown();
  }

  // Signs in with the bearer token rather than a session cookie, which is enough for the
  // administrator routes.
  Answer Admin(std::string method, std::string target, std::string body = "") {
    return Call(handler_, std::move(method), std::move(target), {{"Authorization", "Bearer " + kToken}},
                std::move(body));
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // An answer that does not parse gives an empty Json.
  base::Json Create(const std::string& body) {
    Answer a = Admin("POST", "/api/scan-inboxes", body);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = base::ParseJSON(a.body);
    return j ? *j : base::Json();
  }
  // Both values come from the creation answer. Password() does not follow a rotation, so a test
  // that issues a new password has to read it from that answer.
  std::string Id() const { return dest_["id"]; }
  std::string Password() const { return dest_["password"]; }
  // An empty auth sends no Authorization header at all, which is how the tests make an anonymous
  // request.
  Answer Dav(std::string method, const std::string& path, std::string auth, std::string body = "",
             std::vector<http::Header::Field> headers = {}) {
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    return Call(handler_, std::move(method), path, headers, std::move(body));
  }
  Answer Device(std::string method, const std::string& path, std::string body = "",
                std::vector<http::Header::Field> headers = {}) {
    return Dav(std::move(method), path, Basic(Id(), Password()), std::move(body), std::move(headers));
  }
  // Reads the store directly, not through a route. A failed read is recorded and gives an empty
  // list, so callers assert the size before indexing.
  std::vector<scanning::Job> Jobs() {
    auto jobs = scans_->Jobs(base::Background());
    EXPECT_TRUE(jobs);
    return jobs ? *jobs : std::vector<scanning::Job>{};
  }

  std::unique_ptr<scanning::Service> scans_;
  // Declared after scans_, so it is also destroyed before it if TearDown has not already released
  // it.
  std::unique_ptr<scaninbox::Service> inbox_;
  base::Json dest_;
};

TEST_F(ScanInboxRoutesTest, AdministratorRoutes) {
  // Only administrators, then only with the service.
  const std::string user = Cookie(server_, "local-admin", false);
  EXPECT_EQ(Call(handler_, "GET", "/api/scan-inboxes", {{"Cookie", user}}).status, 403);
  // The same handler_ answers differently once this pointer changes, so the service is looked up
  // per request and can be swapped in the middle of a test.
  server_.Inboxes = nullptr;
  Answer none = Admin("GET", "/api/scan-inboxes");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "scan inbox unavailable\n");
  server_.Inboxes = inbox_.get();

  Answer list = Admin("GET", "/api/scan-inboxes");
  ASSERT_EQ(list.status, 200) << list.body;
  auto j = *base::ParseJSON(list.body);
  ASSERT_EQ(j["destinations"].size(), 1u);
  // Neither the password nor its stored hash may show up in a listing, even for an administrator.
  EXPECT_FALSE(j["destinations"][0].contains("password"));
  EXPECT_FALSE(j["destinations"][0].contains("token_hash"));
  EXPECT_EQ(j["ftp"]["listening"], false);
  EXPECT_EQ(j["ftp"]["config"]["listen"], "127.0.0.1:2121");
  EXPECT_EQ(j["webdav_base"], "http://zivudez.test/inbox/");
  EXPECT_EQ(j["domain_configured"], false);
  server_.PublicURL = "https://print.corp.example/";
  j = *base::ParseJSON(Admin("GET", "/api/scan-inboxes").body);
  EXPECT_EQ(j["webdav_base"], "https://print.corp.example/inbox/");
  server_.PublicURL.clear();

  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  const std::string valid = R"({"name":"X","scanner_id":"","owner":"local-admin","enabled":true,)"
                            R"("webdav":true,"ftp":false,"ftps":false,"max_mib":1})";
  // Bodies are compared byte for byte, with the final newline. An "id" in the creation body is
  // refused as invalid JSON. The unknown destination gets a valid body, so only its id can be the
  // cause; note that it is 400 on update but 404 on a password request.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/scan-inboxes", R"({"id":"x","name":"X"})", 400, "invalid JSON\n"},
           {"POST", "/api/scan-inboxes", R"({"name":"X","owner":"local-admin","max_mib":1})", 400,
            "выберите хотя бы один протокол\n"},
           {"POST", "/api/scan-inboxes", R"({"name":"","owner":"local-admin","max_mib":1,"webdav":true})", 400,
            "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ\n"},
           {"PUT", "/api/scan-inboxes/nope", valid, 400, "not found\n"},
           {"POST", "/api/scan-inboxes/nope/password", "", 404, "not found\n"},
           // The literal beats {id}: an FTP body, checked as FTP settings.
           {"PUT", "/api/scan-inboxes/ftp", R"({"listen":"localhost:21"})", 400,
            "нужен IP:порт FTP, например 0.0.0.0:2121\n"},
           {"PUT", "/api/scan-inboxes/ftp", R"({"enabled":true})", 400, "настройте TLS-сертификат Zivudez для FTPS\n"},
       }) {
    Answer a = Admin(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.body, c.text) << c.method << " " << c.target << " " << c.body;
  }

  // Updating answers no password; a new one is issued on request.
  Answer updated = Admin("PUT", "/api/scan-inboxes/" + Id(), valid);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_FALSE(base::ParseJSON(updated.body)->contains("password"));
  Answer rotated = Admin("POST", "/api/scan-inboxes/" + Id() + "/password");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ((*base::ParseJSON(rotated.body))["password"].get<std::string>().size(), 64u);
  // Switching FTP off succeeds without a certificate, although switching it on was refused for
  // lack of one in the table above.
  Answer off = Admin("PUT", "/api/scan-inboxes/ftp", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200) << off.body;

  // A store that cannot be read or written is the server's failure.
  ASSERT_TRUE(store_->db().ExecContext(base::Background(), "DROP TABLE settings"));
  // The body is the one accepted for the update above, so the 500 can only come from the dropped
  // table. This step stays last because the store is unusable for these routes afterwards.
  EXPECT_EQ(Admin("POST", "/api/scan-inboxes", valid).status, 500);
  EXPECT_EQ(Admin("PUT", "/api/scan-inboxes/" + Id(), valid).body, "internal server error\n");
  EXPECT_EQ(Admin("GET", "/api/scan-inboxes").status, 500);
}

TEST_F(ScanInboxRoutesTest, WebDAVSignIn) {
  const std::string path = "/inbox/" + Id() + "/";
  // OPTIONS is answered without credentials and for a destination that does not exist.
  Answer options = Dav("OPTIONS", "/inbox/anything/x", "");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header.Get("Allow"), "OPTIONS, PROPFIND, MKCOL, PUT, HEAD");
  EXPECT_EQ(options.header.Get("DAV"), "1");

  // A second destination with valid credentials of its own, used to show that they do not open the
  // first one's path.
  auto other = Create(R"({"name":"Other","scanner_id":"","owner":"local-admin","enabled":true,"webdav":true,)"
                      R"("ftp":false,"ftps":false,"max_mib":1})");
  auto no_dav = Create(R"({"name":"FTP only","scanner_id":"","owner":"local-admin","enabled":true,"webdav":false,)"
                       R"("ftp":true,"ftps":false,"max_mib":1})");
  struct Case {
    std::string label, path, auth;
  };
  // Each case gets the same status, body and challenge, so the answer does not reveal whether the
  // id, the password or the protocol setting was at fault. The wrong password has the usual 64
  // characters, so its length is not what gives it away.
  for (const Case& c : std::vector<Case>{
           {"none", path, ""},
           {"wrong", path, Basic(Id(), std::string(64, 'a'))},
           {"other user, its own password", path, Basic(other["id"], other["password"])},
           {"webdav off", "/inbox/" + no_dav["id"].get<std::string>() + "/",
            Basic(no_dav["id"], no_dav["password"])},
           {"unknown", "/inbox/nobody/", Basic("nobody", Password())},
       }) {
    Answer a = Dav("PROPFIND", c.path, c.auth);
    EXPECT_EQ(a.status, 401) << c.label;
    EXPECT_EQ(a.body, "unauthorized\n") << c.label;
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), "Basic realm=\"Zivudez scan inbox\"") << c.label;
  }
  // No lock-out: ten wrong passwords, then the right one.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Dav("HEAD", path, Basic(Id(), std::string(64, 'b'))).status, 401);
  EXPECT_EQ(Device("HEAD", path).status, 200);
  // A disabled destination.
  ASSERT_EQ(Admin("PUT", "/api/scan-inboxes/" + Id(),
                  R"({"name":"Copier","owner":"local-admin","enabled":false,"webdav":true,"max_mib":1})")
                .status,
            200);
  // These credentials answered 200 just before the record was saved with "enabled":false; the
  // refusal is the same 401 as for a wrong password.
  EXPECT_EQ(Device("HEAD", path).status, 401);

  // Even OPTIONS, which needs no sign-in, now answers 503, so the scan store is checked before
  // anything else.
  server_.Scans = nullptr;
  EXPECT_EQ(Dav("OPTIONS", path, "").status, 503);
  EXPECT_EQ(Device("PUT", path + "a.pdf", kPdf).body, "scanning unavailable\n");
}

TEST_F(ScanInboxRoutesTest, WebDAVMethods) {
  const std::string path = "/inbox/" + Id() + "/";
  Answer head = Device("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("DAV"), "1");
  // The collection itself exists, but names under it are not found.
  EXPECT_EQ(Device("HEAD", path + "a.pdf").status, 404);
  // Creating a folder reports success, yet PROPFIND below also answers for "deeper/still", which
  // nobody created.
  EXPECT_EQ(Device("MKCOL", path + "x").status, 201);
  Answer get = Device("GET", path + "a.pdf");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "OPTIONS, PROPFIND, MKCOL, PUT, HEAD");
  EXPECT_EQ(Device("DELETE", path + "a.pdf").status, 405);

  // An empty, 0 or 1 depth gives the same answer: one collection with no children. Its href is the
  // destination's root even though a deeper path was asked for.
  for (const char* depth : {"", "0", "1"}) {
    Answer found = Device("PROPFIND", path + "deeper/still", "<propfind xmlns='DAV:'><allprop/></propfind>",
                          {{"Depth", depth}});
    EXPECT_EQ(found.status, 207) << depth;
    EXPECT_EQ(found.header.Get("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(found.body,
              "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/inbox/" + Id() +
                  "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
                  "<d:displayname>Zivudez Inbox</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                  "</d:propstat></d:response></d:multistatus>\n");
  }
  Answer infinity = Device("PROPFIND", path, "", {{"Depth", "infinity"}});
  EXPECT_EQ(infinity.status, 403);
  EXPECT_EQ(infinity.body, "Depth must be 0 or 1\n");
}

TEST_F(ScanInboxRoutesTest, WebDAVUploads) {
  const std::string path = "/inbox/" + Id();
  // "%20" decodes to a single space, so a blank name counts as missing just like an empty one.
  for (const std::string& target : {path, path + "/", path + "/%20"}) {
    Answer a = Device("PUT", target, kPdf);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.body, "file name required\n") << target;
  }
  Answer text = Device("PUT", path + "/notes.pdf", "plain text");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, "could not accept PDF/JPEG/PNG document\n");
  // The padding alone is 1048576 bytes, exactly the 1 MiB limit, so the PDF text in front pushes
  // the body over it. The start is a valid PDF, which leaves size as the only reason to refuse.
  Answer big = Device("PUT", path + "/big.pdf", kPdf + std::string(1048576, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "document exceeds size limit\n");

  // A declared length over 100 MiB is refused before anything is read.
  auto req = http::Request::New("PUT", path + "/huge.pdf");
  req->header.Set("Authorization", Basic(Id(), Password()));
  // 100 MiB is 104857600 bytes, so this is one byte too many. The raw pointer is taken before the
  // move and stays valid while req owns the body.
  auto body = std::make_unique<DeclaredBody>(104857601);
  DeclaredBody* declared = body.get();
  req->SetBody(std::move(body));
  http::ResponseRecorder w;
  handler_(*req, w);
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(declared->reads, 0);

  // Folders in the path are accepted and dropped: "sub/dir/scan.pdf" becomes a job titled
  // "scan.pdf".
  Answer ok = Device("PUT", path + "/sub/dir/scan.pdf", kPdf);
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.body, "");
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(ok.header.Get("Location"), "/api/scans/" + jobs[0].id + "/document");
  EXPECT_EQ(jobs[0].title, "scan.pdf");
  EXPECT_EQ(jobs[0].owner, "local-admin");
  auto listed = inbox_->List(base::Background());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].last_protocol, "webdav");

  // A scanner's device token files under the administrator account, and a
  // destination id is never taken for a scanner.
  auto scanner = scans_->Add(base::Background(), "Lobby", "http://10.0.0.5/eSCL");
  ASSERT_TRUE(scanner);
  // Here the scanner's id is both the path segment and the user name, with its device token as the
  // password.
  Answer token = Dav("PUT", "/inbox/" + scanner->id + "/lobby.pdf", Basic(scanner->id, scanner->device_token), kPdf);
  EXPECT_EQ(token.status, 201) << token.body;
  EXPECT_EQ(Dav("PUT", path + "/x.pdf", Basic(Id(), scanner->device_token), kPdf).status, 401);
  jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Picks the job by title, so the check does not depend on the order in which the store lists
  // jobs.
  EXPECT_EQ(jobs[0].title == "lobby.pdf" ? jobs[0].owner : jobs[1].owner, "local-admin");
}

TEST(XMLEscape, Text) {
  EXPECT_EQ(xmlEscape("a&b<c>d'e\"f"), "a&amp;b&lt;c&gt;d&#39;e&#34;f");
  // Tab, line feed and carriage return become character references, because an XML parser may
  // otherwise normalise them.
  EXPECT_EQ(xmlEscape("t\tn\nr\r"), "t&#x9;n&#xA;r&#xD;");
  // The length 8 is given because a plain C string would end at the NUL. The expected literal is
  // split after \xBD, since "be" would otherwise be read as more hex digits.
  EXPECT_EQ(xmlEscape(std::string("nul\0bel\x07", 8)), "nul\xEF\xBF\xBD" "bel\xEF\xBF\xBD");
  EXPECT_EQ(xmlEscape("bad\xC3"), "bad\xEF\xBF\xBD");
  // An encoded surrogate is invalid UTF-8 and is replaced byte by byte, three marks for three
  // bytes. U+FFFE below is well-formed UTF-8 but not allowed in XML, so its three bytes give a
  // single mark.
  EXPECT_EQ(xmlEscape("surrogate\xED\xA0\x80"), "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(xmlEscape("сканер ✓"), "сканер ✓");
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBE"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zivudez::server
