// The print path's settings routes on an in-memory front end: each service
// missing, the watermark policy, the SMB account, the antivirus policy and
// test, the filter inventory, and the PPD catalogue with a sync from a local
// HTTPS server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/antivirus/antivirus.h"
#include "internal/backend/smb.h"
#include "internal/drivers/catalog.h"
#include "internal/drivers/filters.h"
#include "internal/drivers/testing.h"
#include "internal/server/front_test_fixture.h"
#include "internal/watermark/config.h"
#include "platform/archive/reader.h"
#include "platform/archive/testing.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/net/dial.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::server {
namespace {

namespace at = archive::testing;
using namespace std::chrono_literals;

// Resolves only the loopback literal: nothing a test starts can leave the
// machine, whatever address a catalogue source names.
class LoopbackOnly final : public net::Resolver {
 public:
  // The match is on the exact string, so even "localhost" gets the DNS error here. A test source
  // must therefore be addressed as 127.0.0.1.
  base::Result<std::vector<std::string>> LookupHost(const base::Context&, std::string_view host) override {
    if (host == "127.0.0.1") return std::vector<std::string>{"127.0.0.1"};
    return base::Error::New("no such host", base::Kind::kDNS);
  }
};

// Each service on server_ starts out null. A test that needs one builds it as a local and lends
// server_ the raw pointer, then sets the pointer back to null at its end, because the local dies
// with the test body while the fixture's server lives on.
class PrintPathRoutes : public FrontEndTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before store_ is used to add printers.
  void SetUp() override {
    FrontEndTest::SetUp();
    if (HasFatalFailure()) return;
    // One printer of each kind: the SMB routes answer 409 for the first and go on to the SMB
    // service for the second. These tests use only the records and print to neither address.
    ipp_id_ = Add("office", "ipp://127.0.0.1:1/ipp/print");
    smb_id_ = Add("shared", "smb://printsrv.example/queue");
  }

  // Returns the new printer's id, or an empty string after recording a failure. The failure is not
  // fatal, so the caller carries on with the empty id.
  std::string Add(const std::string& name, const std::string& uri) {
    queue::Printer p;
    p.name = name;
    p.uri = uri;
    auto added = store_->AddPrinter(ctx_, p);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->id : "";
  }
  // Sends the request through handler_, so routing and the access check run as well as the route
  // itself. The token is appended after the caller's headers, which leaves Range and the
  // conditional headers as given.
  Answer Admin(std::string method, std::string target, std::string body = "",
               std::vector<http::Header::Field> headers = {}) {
    headers.push_back({"Authorization", "Bearer " + kToken});
    return Call(handler_, std::move(method), std::move(target), std::move(headers), std::move(body));
  }
  // Takes exactly one JSON value of at most 1 << 20 (1,048,576) bytes. Anything else records a
  // failure showing the body and yields a default value, so the test goes on to its own
  // expectations.
  static base::Json JSON(const Answer& a) {
    auto j = base::ReadOneJSON(a.body, 1 << 20);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : base::Json();
  }

  base::Context ctx_;
  std::string ipp_id_, smb_id_;
};

TEST_F(PrintPathRoutes, MissingServicesAndPrinters) {
  // The bodies are compared whole, with the newline the error answer ends in. The rows are built
  // at run time because some targets carry the ids SetUp was given.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/drivers", 503, "catalog unavailable\n"},
      {"POST", "/api/drivers/sync", 503, "catalog unavailable\n"},
      {"GET", "/api/drivers/katusha/packages/katusha-mfp-driver-universal-amd64.deb", 404, "404 page not found\n"},
      {"GET", "/api/printers/nope/smb", 404, "printer not found\n"},
      {"PUT", "/api/printers/nope/smb", 404, "printer not found\n"},
      // The printer's kind is checked before the service.
      {"GET", "/api/printers/" + ipp_id_ + "/smb", 409, "not an SMB printer\n"},
      {"PUT", "/api/printers/" + ipp_id_ + "/smb", 409, "not an SMB printer\n"},
      {"GET", "/api/printers/" + smb_id_ + "/smb", 503, "SMB service unavailable\n"},
      {"GET", "/api/antivirus", 503, "antivirus service unavailable\n"},
      {"PUT", "/api/antivirus", 503, "antivirus service unavailable\n"},
      {"POST", "/api/antivirus/test", 503, "antivirus service unavailable\n"},
      {"POST", "/api/filters/download", 503, "manager unavailable\n"},
  };
  for (const Case& c : cases) {
    // A PUT gets an empty object, so that a missing body cannot be what is refused before the
    // check under test.
    Answer a = Admin(c.method, c.target, c.method == "PUT" ? "{}" : "");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  // Without a job store, the routes that keep their settings there.
  queue::Store* store = server_.Store;
  // Only the server's pointer is cleared; store_ itself stays open. The pointer is put back below
  // because the rest of the test expects a server with a store.
  server_.Store = nullptr;
  // These targets also fix the order of checks: printer x does not exist and "{}" is no valid
  // watermark policy, yet both answer 503, because the store is looked at before the printer or
  // the body.
  for (const std::string target : {"GET /api/watermark", "PUT /api/watermark", "GET /api/printers/x/smb"}) {
    // For "GET /api/watermark" the space is at 3, so the method is the first 3 characters and the
    // target starts at 4.
    size_t space = target.find(' ');
    Answer a = Admin(target.substr(0, space), target.substr(space + 1), "{}");
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, "store unavailable\n") << target;
  }
  server_.Store = store;

  // The inventory is answered without a manager.
  Answer filters = Admin("GET", "/api/filters");
  ASSERT_EQ(filters.status, 200);
  base::Json j = JSON(filters);
  EXPECT_EQ(j["status"], "Менеджер пакетов не настроен");
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(j["filters"].size(), 7u);
  EXPECT_TRUE(j["filters"][0].contains("installed"));
  EXPECT_EQ(j["packages"], base::Json::array()) << "no catalogue, no vendor package";
}

TEST_F(PrintPathRoutes, FilterDownloadRefusalIsTheManagersText) {
  peers::TempDir tmp;
  drivers::FilterHost host;
  // The host is described wholly by the temporary directory: an empty search path and two release
  // files that do not exist. The answer then does not depend on which distribution or package
  // tools the machine has.
  host.search_path = tmp.path();  // no apt-get there
  host.alt_release = tmp.File("none");
  host.os_release = tmp.File("none");
  auto manager = drivers::NewFilterManager(tmp.File("filters"), host);
  server_.Filters = manager.get();
  Answer a = Admin("POST", "/api/filters/download");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "apt-get не найден; используйте пакетный менеджер вашей Linux-системы\n");
  // The inventory passes on the manager's own status, in place of the fixed text it gives when
  // there is no manager.
  EXPECT_EQ(JSON(Admin("GET", "/api/filters"))["status"], manager->Status());
  server_.Filters = nullptr;
}

TEST_F(PrintPathRoutes, WatermarkPolicy) {
  Answer initial = Admin("GET", "/api/watermark");
  ASSERT_EQ(initial.status, 200);
  // The route fills a policy with the defaults before reading the store, and a setting never saved
  // leaves them untouched.
  EXPECT_EQ(initial.body, base::EncodeJSON(base::ToJson(watermark::Default())));

  // Left without its closing brace on purpose: the saves below finish it either with a version
  // member or with a bare brace.
  const std::string valid = R"({"enabled":true,"text":"СЕКРЕТНО {{user}}","opacity":0.2,"angle":30,"font_size":40)";
  struct Case {
    std::string body, text;
  } refused[] = {
      // Members left out are zero, not the defaults: a disabled policy
      // must be valid too.
      {R"({"enabled":false})", "текст watermark должен содержать от 1 до 1024 байт"},
      {R"({"text":"a\u0007b","opacity":0.2,"angle":0,"font_size":20})", "управляющие символы в тексте запрещены"},
      {R"({"text":"x","opacity":0.9,"angle":0,"font_size":20})", "непрозрачность должна быть от 0.05 до 0.8"},
      {R"({"text":"x","opacity":0.2,"angle":91,"font_size":20})", "угол должен быть от -90 до 90"},
      {R"({"text":"x","opacity":0.2,"angle":0,"font_size":7})", "размер шрифта должен быть от 8 до 100"},
      {R"({"text":"x","colour":"red"})", "invalid JSON"},
      {R"({"text":"x"} {})", "expected one JSON object"},
  };
  for (const Case& c : refused) {
    Answer a = Admin("PUT", "/api/watermark", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.text + "\n") << c.body;
  }
  EXPECT_EQ(Admin("GET", "/api/watermark").body, initial.body) << "a refused policy changes nothing";

  // Each save gets a version of its own; one the body carries is replaced.
  Answer first = Admin("PUT", "/api/watermark", valid + R"(,"version":"mine"})");
  ASSERT_EQ(first.status, 200) << first.body;
  Answer second = Admin("PUT", "/api/watermark", valid + "}");
  ASSERT_EQ(second.status, 200) << second.body;
  std::string v1 = JSON(first)["version"], v2 = JSON(second)["version"];
  // The route sets the version from queue::ID() after validation, which is why "mine" is lost and
  // two saves of the same policy still differ.
  EXPECT_EQ(v1.size(), 32u);
  EXPECT_NE(v1, "mine");
  EXPECT_NE(v1, v2);

  // What the pipeline reads for the next job is the stored policy.
  watermark::Config stored = watermark::Default();
  ASSERT_TRUE(store_->Setting(ctx_, "watermark", &stored));
  // The members of `valid` in the order the struct declares them, with the second save's version,
  // since the later PUT replaces the earlier one.
  watermark::Config want{true, "СЕКРЕТНО {{user}}", 0.2, 30, 40, v2};
  EXPECT_EQ(stored, want);
  EXPECT_EQ(Admin("GET", "/api/watermark").body, second.body);
}

TEST_F(PrintPathRoutes, SMBAccountIsSealedAndNeverAnswered) {
  // The service gets the data directory as well as the store, which is why the search for the
  // password further down walks the whole of dir_.
  auto smb = backend::NewSMB(dir_, store_.get());
  ASSERT_TRUE(smb) << smb.error().message();
  server_.SMB = smb->get();
  const std::string path = "/api/printers/" + smb_id_ + "/smb";
  // Long and distinctive, so that finding it in a file cannot be chance.
  const std::string password = "Pa55-word-only-the-printer-knows";

  Answer empty = Admin("GET", path);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"enabled\":false,\"domain\":\"\",\"username\":\"\",\"password_set\":false}\n");

  // The first row is refused only because no password is stored yet; the same body is accepted
  // further down, once one is. In the second row the raw string holds a JSON escape, so the user
  // name has a single backslash.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } refused[] = {
      {R"({"enabled":true,"domain":"CORP","username":"svc-print"})", 400, "SMB username and password are required"},
      {R"({"enabled":true,"username":"CORP\\svc","password":"x"})", 400, "specify domain and username separately"},
      {R"({"enabled":true,"username":" svc","password":"x"})", 400,
       "SMB fields cannot contain newlines or leading/trailing whitespace"},
      {R"({"enabled":true,"user":"svc"})", 400, "invalid JSON"},
  };
  for (const Case& c : refused) {
    Answer a = Admin("PUT", path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text + "\n") << c.body;
  }

  Answer put = Admin("PUT", path,
                     R"({"enabled":true,"domain":"CORP","username":"svc-print","password":")" + password + "\"}");
  ASSERT_EQ(put.status, 200) << put.body;
  // The answer tells that a password is set but not what it is, and PUT and GET give the same
  // bytes.
  const std::string stored = "{\"enabled\":true,\"domain\":\"CORP\",\"username\":\"svc-print\",\"password_set\":true}\n";
  EXPECT_EQ(put.body, stored);
  EXPECT_EQ(Admin("GET", path).body, stored);
  // The same account without a password keeps the sealed one.
  EXPECT_EQ(Admin("PUT", path, R"({"enabled":true,"domain":"CORP","username":"svc-print"})").body, stored);

  // Nothing under the data directory holds the password in clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so the whole file is read, zero bytes
    // included.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(password), std::string::npos) << e.path();
  }

  // A stored account that cannot be read is the server's failure, not the
  // administrator's: 500, and the text stays in the server.
  base::Json broken = base::Json::object();
  broken["enabled"] = true;
  broken["secret"] = "%%% not base64 %%%";
  // Written straight to the store under the printer's key, past the service, which would not have
  // produced such a secret.
  ASSERT_TRUE(store_->SetSetting(ctx_, "smb:" + smb_id_, broken));
  // The request switches the account off and brings no password, yet the stored record is still
  // read, and its failure decides the answer.
  Answer failed = Admin("PUT", path, R"({"enabled":false,"domain":"CORP","username":"svc-print"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "internal server error\n");
  server_.SMB = nullptr;
}

TEST_F(PrintPathRoutes, AntivirusPolicyAndTest) {
  antivirus::Options options;
  // Bounds the connection test, so an endpoint that does not answer cannot hold up the run.
  options.test_timeout = 2s;
  auto av = antivirus::New(store_.get(), 1, options);
  server_.Antivirus = av.get();

  EXPECT_EQ(Admin("GET", "/api/antivirus").body, "{\"enabled\":false,\"engine\":\"\",\"endpoint\":\"\"}\n");
  Answer none = Admin("POST", "/api/antivirus/test");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "configure antivirus endpoint\n");

  // The engine and the endpoint's scheme must agree: clamav takes unix or tcp, not icap. The GET
  // after it shows that the refused policy was not stored.
  Answer mismatch = Admin("PUT", "/api/antivirus", R"({"enabled":true,"engine":"clamav","endpoint":"icap://av/scan"})");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, "ClamAV: unix:///path/clamd.sock or tcp://host:3310\n");
  EXPECT_EQ(Admin("GET", "/api/antivirus").body, "{\"enabled\":false,\"engine\":\"\",\"endpoint\":\"\"}\n");

  // A port nobody listens on: the test answers why it failed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. The socket is
  // bound but never put to listen: connections are refused, and while it is open no other program
  // can take the port. It is therefore closed only after the test request.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The policy is disabled, yet the connection test still tries its endpoint, so an administrator
  // can check an address before switching scanning on.
  const std::string policy = R"({"enabled":false,"engine":"clamav","endpoint":")" + endpoint + "\"}";
  Answer put = Admin("PUT", "/api/antivirus", policy);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, policy + "\n");
  Answer refused = Admin("POST", "/api/antivirus/test");
  ::close(fd);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "antivirus connection failed\n");
  server_.Antivirus = nullptr;
}

TEST_F(PrintPathRoutes, CatalogueSyncSearchAndPackages) {
  peers::TempDir tmp;
  drivers::testing::HTTPSServer source(tmp.path());
  ASSERT_TRUE(source.error().empty()) << source.error();
  // Two makers with one model each, so that a search by model and a filter by manufacturer can
  // both be told from the full list.
  const std::string archive = at::Gzip(at::Tar({
      at::File("db/one.ppd", drivers::testing::PPDText("Kyocera", "FS-1040")),
      at::File("db/two.ppd", drivers::testing::PPDText("HP", "LaserJet 1020")),
  }));
  source.Route("/master", {200, "", archive});

  std::string universal_deb;
  {
    auto deb = drivers::testing::Deb(tmp.path(), {at::File("usr/share/ppd/katusha/m6500.ppd",
                                                           drivers::testing::PPDText("Katusha", "M6500"))});
    ASSERT_TRUE(deb) << deb.error().message();
    universal_deb = *deb;
  }
  const std::string zip = drivers::testing::KatushaZip({{"packages/katusha-mfp-driver-universal-amd64.deb", universal_deb}});
  drivers::SyncOptions sync;
  sync.url = source.URL("/master");
  sync.ca_files = {source.ca_file()};
  // The source's certificate comes from a test authority, which the sync has to be told to trust.
  sync.timeout = 30s;
  sync.resolver = std::make_shared<LoopbackOnly>();
  sync.katusha.url = source.URL("/katusha");  // not routed: that sync fails
  // The digest of the same archive that is handed to ImportKatusha below.
  sync.katusha.sha256 = base::SHA256Hex(zip);
  auto catalog = drivers::Open(tmp.File("ppds"), sync);
  ASSERT_TRUE(catalog) << catalog.error().message();
  server_.Catalog = catalog->get();

  base::Json empty = JSON(Admin("GET", "/api/drivers"));
  EXPECT_EQ(empty["profiles"], base::Json::array());
  EXPECT_EQ(empty["manufacturers"], base::Json::array());
  for (const char* key : {"katusha", "sindoh", "status"}) EXPECT_TRUE(empty[key].is_object()) << key;
  EXPECT_EQ(empty["status"]["count"], 0);

  Answer started = Admin("POST", "/api/drivers/sync");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "{\"started\":true}\n");
  // The import runs on after the answer; its progress shows in the listing.
  base::Json listing;
  // Polls every 10 ms for up to 30 s. Running out of time does not fail here; the loop just ends,
  // and the expectations after it fail with the last listing printed.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    listing = JSON(Admin("GET", "/api/drivers?q=fs-1040"));
    if (!listing["status"]["syncing"].get<bool>()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The unrouted Katusha address leaves no error in the catalogue's own status.
  EXPECT_EQ(listing["status"]["error"], nullptr) << listing.dump();
  EXPECT_EQ(listing["status"]["count"], 2);
  ASSERT_EQ(listing["profiles"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["profiles"][0]["model"], "FS-1040");
  // The query narrows the profiles to one, but the manufacturers still cover the whole catalogue.
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(listing["manufacturers"], (base::Json{"HP", "Kyocera"}));
  // The manufacturer filter ignores case: "hp" finds HP.
  EXPECT_EQ(JSON(Admin("GET", "/api/drivers?manufacturer=hp"))["profiles"].size(), 1u);

  // A vendor package is served as an attachment, with ranges and
  // conditional requests.
  const std::string name = "katusha-mfp-driver-universal-amd64.deb";
  const std::string package = "/api/drivers/katusha/packages/" + name;
  EXPECT_EQ(Admin("GET", package).status, 404) << "not imported yet";
  ASSERT_TRUE((*catalog)->ImportKatusha(zip));
  Answer whole = Admin("GET", package);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary package.
  EXPECT_TRUE(whole.body == universal_deb);
  EXPECT_EQ(whole.header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(whole.header.Get("Content-Type"), "application/vnd.debian.binary-package");
  // Both ends of a range count, so 0-7 is 8 bytes: exactly the signature line a Debian package,
  // being an ar archive, begins with.
  Answer part = Admin("GET", package, "", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "!<arch>\n");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-7/" + std::to_string(universal_deb.size()));
  // A range that starts past the end of the file cannot be met, unlike one that merely runs over
  // it.
  EXPECT_EQ(Admin("GET", package, "", {{"Range", "bytes=99999999-"}}).status, 416);
  EXPECT_EQ(Admin("GET", package, "", {{"If-Modified-Since", whole.header.Get("Last-Modified")}}).status, 304);
  // A name that is no known package, and one whose encoded slashes would lead out of the package
  // directory and back to a real file. Both get the same plain 404.
  for (const std::string& refused : {std::string("other.deb"), "..%2Fkatusha-packages%2F" + name})
    EXPECT_EQ(Admin("GET", "/api/drivers/katusha/packages/" + refused).body, "404 page not found\n") << refused;
  server_.Catalog = nullptr;
}

// The listing is read as of one moment: while imports keep replacing the
// catalogue, each answer's status counts exactly the profiles it lists and
// names exactly their manufacturers. A poll that sees the import done sees
// its profiles.
TEST_F(PrintPathRoutes, CatalogueListingIsOneMomentWhileImportsReplaceIt) {
  peers::TempDir tmp;
  auto catalog = drivers::Open(tmp.File("ppds"));
  ASSERT_TRUE(catalog) << catalog.error().message();
  server_.Catalog = catalog->get();

  // Two catalogues of different sizes and makers, imported in turn.
  std::vector<at::File> many;
  // Sixty profiles against one: the count alone then tells which catalogue an answer came from,
  // and a mix of the two would show.
  for (int i = 0; i < 60; ++i)
    many.push_back(at::File("db/" + std::to_string(i) + ".ppd", drivers::testing::PPDText("HP", "LaserJet " + std::to_string(i))));
  const std::array<std::string, 2> archives = {
      at::Gzip(at::Tar({at::File("db/one.ppd", drivers::testing::PPDText("Kyocera", "FS-1040"))})),
      at::Gzip(at::Tar(many)),
  };
  std::atomic<bool> done = false;
  // Declared after the catalogue, the archives and the flag, so it is destroyed before them. If an
  // assertion below leaves the test early, the jthread's destructor waits for the imports while
  // what they use still exists.
  std::jthread importer([&] {
    for (int i = 0; i < 200; ++i) {
      // A fresh reader for each round, as an import reads it through. Even rounds load the single
      // Kyocera profile, odd ones the sixty from HP.
      archive::MemoryReader reader(archives[i % 2]);
      auto st = (*catalog)->Import(reader);
      EXPECT_TRUE(st) << st.error().message();
    }
    done = true;
  });

  int answers = 0;
  while (!done) {
    base::Json listing = JSON(Admin("GET", "/api/drivers"));
    const size_t count = listing["status"]["count"].get<size_t>();
    if (count == 0) continue;  // before the first import
    ++answers;
    ASSERT_EQ(listing["profiles"].size(), count) << listing["status"].dump();
    // The expected maker follows from the count in the same answer, so a status from one import
    // beside profiles or makers from another fails.
    const base::Json makers = count == 1 ? base::Json{"Kyocera"} : base::Json{"HP"};
    ASSERT_EQ(listing["manufacturers"], makers) << listing["status"].dump();
    ASSERT_EQ(listing["profiles"][0]["manufacturer"], makers[0]);
  }
  importer.join();
  // Without this the test could pass having compared nothing, if each poll came before the first
  // import or after the last.
  EXPECT_GT(answers, 0);
  server_.Catalog = nullptr;
}

}  // namespace
}  // namespace zivudez::server
