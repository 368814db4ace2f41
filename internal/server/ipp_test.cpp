// The IPP printer endpoint through the front end's handler, on a fresh
// SQLite job store: who may call, what a printer tells, how job attributes
// become options, and every refusal of the operations.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/drivers/catalog.h"
#include "internal/drivers/filters.h"
#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "internal/server/catalog_test_fixture.h"
#include "internal/server/ipp.h"
#include "internal/watermark/config.h"
#include "platform/ipp/ipp.h"

namespace zivudez::server {
namespace {

using ipp::ValueTag;
// One context serves the direct store calls of the tests. Requests carry their own in
// req->context, where Send may put an identity.
const base::Context kCtx = base::Background();

// The IPP attributes, then a document of `size` bytes, a PDF header and a
// pattern, read piece by piece.
class GeneratedBody final : public http::Body {
 public:
  // `size` counts the document alone, without the head. `declare` decides only whether Length
  // tells the sum of the two; the bytes that Read gives are the same either way.
  GeneratedBody(std::string head, uint64_t size, bool declare) : head_(std::move(head)), size_(size), declare_(declare) {}
  // Makes the bytes from their position instead of holding them, so a document at the size limit
  // costs no memory. Past the end n is 0, which ends the body. With a head of 100 bytes, position
  // 103 gives at = 3, the 'F' of the PDF header, and position 105 gives the low byte of 105 * 7 =
  // 735, which is 223.
  base::Result<size_t> Read(void* buf, size_t max) override {
    uint64_t total = head_.size() + size_;
    // The minimum is taken in 64 bits before the cast: the rest of the body may be larger than a
    // size_t on some platforms, but the result is never above max.
    size_t n = static_cast<size_t>(std::min<uint64_t>(max, total - pos_));
    char* out = static_cast<char*>(buf);
    constexpr std::string_view kPDF = "%PDF-";
    for (size_t i = 0; i < n; ++i, ++pos_) {
      // Within the head this subtraction wraps round to a huge number. That does no harm, because
      // the first branch below picks the head's byte without looking at `at`.
      const uint64_t at = pos_ - head_.size();
      out[i] = pos_ < head_.size() ? head_[pos_] : at < kPDF.size() ? kPDF[at] : static_cast<char>(pos_ * 7);
    }
    return n;
  }
  // Without a length the endpoint can find out that a document is too large only by counting what
  // it reads; with one it could know beforehand. The size tests run both ways.
  std::optional<uint64_t> Length() const override {
    return declare_ ? std::optional<uint64_t>(head_.size() + size_) : std::nullopt;
  }

 private:
  std::string head_;
  uint64_t size_;
  bool declare_;
  // Runs over head and document together and never goes back, so a body can be read once; each
  // request needs a new one.
  uint64_t pos_ = 0;
};

// A request as far as all operations share it. The operation group starts with two attributes, so
// a document-format added next stands at index 2, which JobPathRefusals relies on to replace its
// value. The id 42 is looked for again in the answer.
ipp::Message Request(uint16_t op) {
  ipp::Message m;
  m.version_major = 1;
  m.version_minor = 1;
  m.code = op;
  m.request_id = 42;
  m.AddOperationGroup("en");
  return m;
}
// Dereferences without a check, so the message must come from Request, which adds the operation
// group.
ipp::Group& Op(ipp::Message& m) { return *m.FindGroup(ipp::GroupTag::kOperation); }
// Makes the job group at its first use. A request whose test never calls this goes out with no job
// group at all, which is a case of its own for the endpoint.
ipp::Group& Job(ipp::Message& m) {
  if (ipp::Group* g = m.FindGroup(ipp::GroupTag::kJob)) return *g;
  return m.AddGroup(ipp::GroupTag::kJob);
}

// What a test looks at after a request. `msg` is filled only from an answer with HTTP status 200;
// with another status it stays empty and `text` holds the reason.
struct Reply {
  int http = 0;
  std::string text;
  http::Header header;
  ipp::Message msg;
  // Gives "" both for a missing operation group and for an empty message, so a test that expects
  // no message should look at the status too.
  std::string message() const {
    const ipp::Group* op = msg.FindGroup(ipp::GroupTag::kOperation);
    return op == nullptr ? "" : strAttr(*op, "status-message");
  }
};

// Keeps the order and any duplicates, so comparing the result with a list checks the sequence of
// the attributes and not just their presence.
std::vector<std::string> Names(const ipp::AttributeList& g) {
  std::vector<std::string> out;
  for (const auto& a : g.attributes) out.push_back(a.name);
  return out;
}

// Two media and a duplex choice that is off by default, but no colour model. The tests build on
// each of these: two-sided printing can be a saved preference, one-sided is the default, and
// colour is the one mode offered.
const std::string kDuplexPPD = drivers::testing::PPDText(
    "Acme", "Duplex 2", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*PageSize Letter: \"x\"\n"
                        "*DefaultDuplex: None\n*Duplex None: \"\"\n*Duplex DuplexNoTumble: \"\"\n");

// The base class brings the store, the catalog, the server and its handler. On top of them stand
// two printers that differ in both respects that matter here: direct_ has no PPD and is public,
// duplex_ has a PPD and is left without an access entry, so tests that need users on it call
// SetAccess themselves.
class IPPEndpoint : public CatalogFrontEndTest {
 protected:
  void SetUp() override {
    CatalogFrontEndTest::SetUp();
    // Must come before duplex_ is added, which takes the first catalog entry. A fatal failure
    // inside ImportPPDs only leaves that function; without this wrapper SetUp would go on and
    // index an empty search result.
    ASSERT_NO_FATAL_FAILURE(ImportPPDs({{"duplex.ppd", kDuplexPPD}}));
    direct_ = Add("Hall", "");
    duplex_ = Add("Duplex", catalog_->Search("", "")[0].id);
    // The flag makes the printer public, so alice_ and bob_ can print on it without being listed.
    ASSERT_TRUE(store_->SetAccess(kCtx, direct_.id, true, {}, {}));
  }

  queue::Printer Add(const std::string& name, const std::string& ppd, std::string format = "application/pdf",
                     std::string uri = "socket://127.0.0.1:9100") {
    // The vector is spelled out to reach the overload below. A plain string here would pick this
    // same function again and recurse without end.
    return Add(name, ppd, std::vector<std::string>{std::move(format)}, std::move(uri));
  }
  // Adds the printer to the store and returns the row as stored. The id is not set here, so
  // callers must use the returned row for URLs and later store calls, not one they filled in
  // themselves.
  queue::Printer Add(const std::string& name, const std::string& ppd, std::vector<std::string> formats,
                     std::string uri = "socket://127.0.0.1:9100") {
    queue::Printer p;
    p.name = name;
    p.uri = std::move(uri);
    p.formats = std::move(formats);
    p.ppd_id = ppd;
    auto added = store_->AddPrinter(kCtx, p);
    EXPECT_TRUE(added) << added.error().message();
    return *added;
  }

  // Takes one request through the real handler and decodes the answer. With `who` set, the
  // identity is put straight into the context; with nullptr the endpoint has to find the caller
  // from the Authorization header and the peer. A given `body` replaces both the encoded message
  // and `document`, so it must contain the encoded attributes itself.
  Reply Send(const ipp::Message& m, const auth::Identity* who, const std::string& printer_id,
             std::string document = "", std::vector<http::Header::Field> headers = {}, const Peer& peer = {},
             std::string path_suffix = "", std::unique_ptr<http::Body> body = nullptr) {
    auto encoded = ipp::Encode(m);
    EXPECT_TRUE(encoded);
    auto req = http::Request::New("POST", "/ipp/printers/" + printer_id + path_suffix);
    req->host = "zivudez.test";
    req->header.Set("Host", "zivudez.test");
    req->header.Set("Content-Type", "application/ipp");
    req->remote_address = peer.remote_address;
    req->tls = peer.tls;
    // Comes after the defaults, because Set replaces: this is how a test sends another
    // Content-Type or Host. Only the header changes then; req->host keeps its value.
    for (auto& [k, v] : headers) req->header.Set(k, v);
    if (body) {
      req->SetBody(std::move(body));
    } else {
      // The document follows the attributes with nothing in between. IPP marks the end of the
      // attributes with a tag of its own, and all bytes after it are document data.
      req->SetBody(std::make_unique<http::StringBody>(*encoded + document));
    }
    if (who != nullptr) req->context = WithIdentity(req->context, *who);
    http::ResponseRecorder w;
    handler_(*req, w);
    Reply r{w.status(), w.body(), w.sent_header(), {}};
    // A refused IPP operation also arrives with HTTP status 200 and its error inside the message.
    // Other statuses carry plain text, which would fail to decode.
    if (r.http == 200) {
      auto decoded = ipp::Decode(r.text);
      EXPECT_TRUE(decoded) << decoded.error().message();
      if (decoded) r.msg = std::move(*decoded);
    }
    return r;
  }

  // Print-Job of a small PDF; the answer's job group.
  Reply Print(const auth::Identity& who, const std::string& document = "%PDF-1.7 test") {
    // The format is named, so the type check compares it with the document's first bytes; a
    // document passed here must begin as a PDF to be taken.
    ipp::Message m = Request(ipp::kPrintJob);
    add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
    return Send(m, &who, direct_.id, document);
  }
  // Returns 0 when the answer has no job group. Tests that go on to use the number either assert
  // it or fail at the store lookup that follows.
  int32_t JobNumber(const Reply& r) {
    const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kJob);
    return g == nullptr ? 0 : intAttr(*g, "job-id");
  }
  // Reads whichever text attribute of the job group is named, job-state-reasons if none is. An
  // answer without a job group gives "", as a refusal does.
  std::string JobState(const Reply& r, std::string name = "job-state-reasons") {
    const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kJob);
    return g == nullptr ? "" : strAttr(*g, name);
  }

  queue::Printer direct_, duplex_;
  // The second field makes an administrator. admin_ reaches printers that have no access entry and
  // sees and cancels other users' jobs; alice_ and bob_ differ only by name, which is what tells
  // their jobs apart.
  const auth::Identity admin_{"local-admin", true, {}};
  const auth::Identity alice_{"alice@corp.example", false, {}};
  const auth::Identity bob_{"bob@corp.example", false, {}};
};

// These refusals happen before there is an IPP answer, so they are plain text with an HTTP status.
// A case without a body sends the Get-Printer-Attributes message; the others bring their own
// bytes.
TEST_F(IPPEndpoint, HTTPLevelRefusalsCloseTheConnection) {
  ipp::Message gpa = Request(ipp::kGetPrinterAttributes);
  const queue::Printer secret = Add("Secret", "");
  std::string big_header;
  {
    ipp::Message m = Request(ipp::kGetPrinterAttributes);
    // One IPP value has a two-byte length and cannot hold a megabyte, so the size is spread over
    // 40 attributes: 40 * 30000 = 1200000 bytes of values, above the 1048576 of 1 MiB.
    for (int i = 0; i < 40; ++i) add(Op(m), "x-pad-" + std::to_string(i), ValueTag::kTextWithoutLanguage, std::string(30000, 'p'));
    big_header = *ipp::Encode(m);
  }
  // Only the attributes of a printer are answered to anyone.
  const std::string get_jobs = *ipp::Encode(Request(ipp::kGetJobs));
  // The body is a unique_ptr, so a Case can be moved but not copied. That is why the list is built
  // with push_back, since an initializer list would copy, and why the loop takes its cases by
  // non-const reference.
  struct Case {
    std::string name;
    std::vector<http::Header::Field> headers;
    std::string printer;
    const auth::Identity* who;
    std::unique_ptr<http::Body> body;
    int status;
    std::string text;
    std::string challenge;
  };
  std::vector<Case> cases;
  // The printer does not exist either. The expected 415 shows that the media type is looked at
  // before the printer is searched for.
  cases.push_back({"text/plain", {{"Content-Type", "text/plain"}}, "nope", &admin_, nullptr, 415,
                   "application/ipp required", ""});
  cases.push_back({"unknown printer", {}, "nope", &admin_, nullptr, 404, "printer not found", ""});
  cases.push_back({"header past 1 MiB", {}, direct_.id, &admin_,
                   std::make_unique<http::StringBody>(big_header), 400, "invalid or oversized IPP header", ""});
  cases.push_back({"garbage", {}, direct_.id, &admin_, std::make_unique<http::StringBody>("not ipp"), 400,
                   "invalid or oversized IPP header", ""});
  cases.push_back({"anonymous Get-Jobs", {}, secret.id, nullptr, std::make_unique<http::StringBody>(get_jobs), 401,
                   "authentication required",
                   "Basic realm=\"Zivudez\", charset=\"UTF-8\""});
  // The same request without the header would be answered, since anyone may ask for a printer's
  // attributes. Credentials that were offered and did not hold are refused instead of being
  // dropped in favour of an anonymous answer.
  cases.push_back({"failed Negotiate on a public printer", {{"Authorization", "Negotiate abc"}}, direct_.id, nullptr,
                   nullptr, 401, "authentication required", "Basic realm=\"Zivudez\", charset=\"UTF-8\""});
  // The password is the right one. What is missing is the channel: the peer is neither on the
  // loopback address nor on TLS, so Basic credentials are not accepted.
  cases.push_back({"Basic over plain HTTP from afar", {{"Authorization", "Basic " + base::Base64Encode("local-admin:" + kToken)}},
                   secret.id, nullptr, std::make_unique<http::StringBody>(get_jobs), 401, "authentication required",
                   "Basic realm=\"Zivudez\", charset=\"UTF-8\""});
  // A signed-in user without access gets the very answer of an id that does not exist, compare the
  // second case.
  cases.push_back({"user without access", {}, secret.id, &alice_, nullptr, 404, "printer not found", ""});
  for (Case& c : cases) {
    Reply r = Send(gpa, c.who, c.printer, "", c.headers, {}, "", std::move(c.body));
    EXPECT_EQ(r.http, c.status) << c.name;
    // The text of a plain refusal ends in a line feed, which the table leaves out.
    EXPECT_EQ(r.text, c.text + "\n") << c.name;
    EXPECT_EQ(r.header.Get("Connection"), "close") << c.name;
    // The 401 cases are the ones with a challenge in the table. For the rest the header must be
    // empty, or a client would ask its user for a password that cannot help.
    EXPECT_EQ(r.header.Get("WWW-Authenticate"), c.challenge) << c.name;
  }
  // A charset parameter is no other media type.
  Reply with_charset = Send(gpa, &admin_, direct_.id, "", {{"Content-Type", "application/IPP; charset=utf-8"}});
  EXPECT_EQ(with_charset.http, 200);
}

// No case passes an identity to Send, so each is settled by the Authorization header and the peer.
// Basic needs loopback or TLS, because it carries the password readable; the bearer token is taken
// here from a peer with neither. A wrong password fails even where no credentials were needed.
TEST_F(IPPEndpoint, CallersAreIdentifiedByTheirChannel) {
  const std::string basic = "Basic " + base::Base64Encode("local-admin:" + kToken);
  const std::string wrong = "Basic " + base::Base64Encode("local-admin:nope");
  // The operation belongs to the case because the answer to an anonymous caller depends on it:
  // attributes give 200, Validate-Job and Get-Jobs give 401 on the same public printer.
  struct Case {
    std::string name;
    std::string authorization;
    Peer peer;
    uint16_t op;
    int status;
  } cases[] = {
      {"anonymous attributes of a public printer", "", {}, ipp::kGetPrinterAttributes, 200},
      {"anonymous Validate-Job", "", {}, ipp::kValidateJob, 401},
      {"anonymous Get-Jobs", "", {}, ipp::kGetJobs, 401},
      {"Basic from 127.0.0.1", basic, {"127.0.0.1:5000", false}, ipp::kGetJobs, 200},
      {"Basic from ::1", basic, {"[::1]:5000", false}, ipp::kGetJobs, 200},
      {"Basic over TLS from afar", basic, {"192.0.2.7:5000", true}, ipp::kGetJobs, 200},
      {"Basic from afar, plain", basic, {"192.0.2.7:5000", false}, ipp::kGetJobs, 401},
      {"wrong password", wrong, {"127.0.0.1:5000", false}, ipp::kGetJobs, 401},
      {"wrong password, attributes", wrong, {"127.0.0.1:5000", false}, ipp::kGetPrinterAttributes, 401},
      {"token as bearer", "Bearer " + kToken, {}, ipp::kGetJobs, 200},
  };
  for (const Case& c : cases) {
    std::vector<http::Header::Field> headers;
    // A caller without credentials sends no header at all. An empty value would be a header that
    // is present, which is another case than the one meant.
    if (!c.authorization.empty()) headers.push_back({"Authorization", c.authorization});
    Reply r = Send(Request(c.op), nullptr, direct_.id, "", headers, c.peer);
    EXPECT_EQ(r.http, c.status) << c.name << ": " << r.text;
  }
  // A printer that is not public describes itself all the same, as a
  // desktop's driver builder asks without credentials.
  Reply described = Send(Request(ipp::kGetPrinterAttributes), nullptr, duplex_.id);
  ASSERT_EQ(described.http, 200) << described.text;
  EXPECT_EQ(strAttr(*described.msg.FindGroup(ipp::GroupTag::kPrinter), "printer-name"), "Duplex");
}

TEST_F(IPPEndpoint, PrinterGroupInItsOrder) {
  // Pausing before the request lets one answer show both sides of a paused printer: its state is
  // 5, stopped, while printer-is-accepting-jobs stays true, so jobs still queue up.
  ASSERT_TRUE(store_->Pause(kCtx, direct_.id, true));
  direct_.paused = true;
  Reply r = Send(Request(ipp::kGetPrinterAttributes), nullptr, direct_.id);
  ASSERT_EQ(r.http, 200) << r.text;
  EXPECT_EQ(r.msg.code, ipp::kSuccessfulOk);
  EXPECT_EQ(r.msg.request_id, 42);
  EXPECT_EQ(r.msg.version_major, 1);
  const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kPrinter);
  ASSERT_NE(g, nullptr);
  // The full sequence is compared, so an attribute that is added, dropped or moved in the group
  // must be changed here as well.
  const std::vector<std::string> want = {
      "printer-uri-supported", "uri-authentication-supported", "uri-security-supported", "media-col-default",
      "media-col-database", "media-col-supported", "media-supported", "media-default", "media-ready",
      "sides-supported", "sides-default", "print-color-mode-supported", "print-color-mode-default",
      "color-supported", "printer-location", "printer-more-info", "printer-name", "printer-info",
      "printer-make-and-model", "printer-is-accepting-jobs", "printer-state", "printer-state-reasons",
      "ipp-versions-supported", "operations-supported", "document-format-supported", "document-format-default",
      "charset-configured", "charset-supported", "natural-language-configured",
      "generated-natural-language-supported", "copies-default", "copies-supported", "compression-supported",
      "multiple-document-handling-supported", "multiple-document-jobs-supported", "printer-up-time",
      "job-creation-attributes-supported"};
  EXPECT_EQ(Names(*g), want);
  // The port is written out although the Host header has none. HTTP without a port means 80, but
  // an ipp URI without a port means 631, so leaving it out would send the client to another port.
  EXPECT_EQ(strAttr(*g, "printer-uri-supported"), "ipp://zivudez.test:80/ipp/printers/" + direct_.id);
  EXPECT_EQ(strAttr(*g, "uri-authentication-supported"), "basic");
  EXPECT_EQ(strAttr(*g, "uri-security-supported"), "none");
  EXPECT_EQ(strAttr(*g, "printer-more-info"), "http://zivudez.test/print");
  EXPECT_EQ(strAttr(*g, "media-supported"), "iso_a4_210x297mm");
  EXPECT_EQ(intAttr(*g, "printer-state"), 5);
  EXPECT_EQ(strAttr(*g, "printer-state-reasons"), "paused");
  EXPECT_EQ(attribute(*g, "printer-is-accepting-jobs")->AsBoolean(), true);
  EXPECT_EQ(attribute(*g, "color-supported")->AsBoolean(), true);
  EXPECT_EQ(attribute(*g, "copies-supported")->AsRange(), (ipp::RangeOfInteger{1, queue::kMaxCopies}));
  const ipp::Collection* size = attribute(*g, "media-col-default")->AsCollection()->FindSingle("media-size")->AsCollection();
  // PWG sizes count in hundredths of a millimetre, so the 210 by 297 mm of A4 are 21000 by 29700.
  EXPECT_EQ(intAttr(*size, "x-dimension"), 21000);
  EXPECT_EQ(intAttr(*size, "y-dimension"), 29700);
  std::vector<int32_t> ops;
  for (const ipp::Value* v : g->Values("operations-supported")) ops.push_back(*v->AsInteger());
  // The operation codes of the standard in the order they are told: Print-Job, Create-Job,
  // Send-Document, Validate-Job, Get-Printer-Attributes, Get-Job-Attributes, Get-Jobs and
  // Cancel-Job.
  EXPECT_EQ(ops, (std::vector<int32_t>{2, 5, 6, 4, 11, 9, 10, 8}));

  // Over TLS with a public URL; a PPD printer with its six formats.
  server_.PublicURL = "https://print.corp.example";
  Reply tls = Send(Request(ipp::kGetPrinterAttributes), &admin_, duplex_.id, "", {}, {"192.0.2.7:1", true});
  const ipp::Group* t = tls.msg.FindGroup(ipp::GroupTag::kPrinter);
  ASSERT_NE(t, nullptr);
  // The public URL takes the place of the request's host. Its https becomes ipps, and the port 443
  // is added for the same reason as the 80 above.
  EXPECT_EQ(strAttr(*t, "printer-uri-supported"), "ipps://print.corp.example:443/ipp/printers/" + duplex_.id);
  EXPECT_EQ(strAttr(*t, "uri-security-supported"), "tls");
  std::vector<std::string> formats;
  for (const ipp::Value* v : t->Values("document-format-supported")) formats.emplace_back(*v->AsString());
  std::vector<std::string> ppd_formats = {"application/pdf", "application/postscript", "image/jpeg", "image/png"};
  // Raster depends on what the filters can do where the test runs, so it is expected only then. It
  // stands between PNG and plain text, hence the insertion before the last format is added.
  if (drivers::TakesRaster()) ppd_formats.push_back("image/pwg-raster");
  ppd_formats.push_back("text/plain");
  EXPECT_EQ(formats, ppd_formats);

  // The watermark leaves PDF alone, also for a printer that does not take it.
  const queue::Printer raster = Add("Raster", "", "image/pwg-raster");
  // Starts from the default configuration and changes the one switch, so the test does not depend
  // on the other watermark settings.
  watermark::Config on = watermark::Default();
  on.enabled = true;
  ASSERT_TRUE(store_->SetSetting(kCtx, "watermark", on));
  Reply marked = Send(Request(ipp::kGetPrinterAttributes), &admin_, raster.id);
  const ipp::Group* m = marked.msg.FindGroup(ipp::GroupTag::kPrinter);
  ASSERT_NE(m, nullptr);
  // The printer's own format, image/pwg-raster, has to be gone and not just joined by PDF: a
  // client that still saw it could send a document the intake would refuse.
  EXPECT_EQ(m->Values("document-format-supported").size(), 1u);
  EXPECT_EQ(strAttr(*m, "document-format-supported"), "application/pdf");
  EXPECT_EQ(strAttr(*m, "document-format-default"), "application/pdf");
}

// The printer's row, its defaults and the watermark setting are kept between
// requests: every change to them is answered at once, by the attributes and
// by the intake.
TEST_F(IPPEndpoint, AttributesAndIntakeFollowEveryChange) {
  // Asks without an identity, as most clients do. A missing group becomes an empty one, so the
  // checks fail on their values instead of dereferencing null.
  auto group = [&](const std::string& id) {
    Reply r = Send(Request(ipp::kGetPrinterAttributes), nullptr, id);
    const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kPrinter);
    return g == nullptr ? ipp::Group(ipp::GroupTag::kPrinter) : *g;
  };
  // Each format is followed by a space, the last one too. That is why the expected strings end in
  // a space.
  auto formats = [](const ipp::Group& g) {
    std::string out;
    for (const ipp::Value* v : g.Values("document-format-supported")) out += std::string(*v->AsString()) + " ";
    return out;
  };
  auto watermark = [&](bool enabled) {
    watermark::Config c = watermark::Default();
    c.enabled = enabled;
    return c;
  };
  const queue::Printer text = Add("Text", "", "text/plain");
  ASSERT_TRUE(store_->SetAccess(kCtx, text.id, true, {}, {}));
  // These first readings do more than check the start: they make the server keep the rows and the
  // setting. Without them the first change would meet nothing kept, and a stale answer could go
  // unseen.
  ASSERT_EQ(formats(group(text.id)), "text/plain ");
  ASSERT_EQ(intAttr(group(direct_.id), "printer-state"), 3);

  // Changes and checks are functions, so each runs in its turn in the loop. The order matters:
  // resumed needs the pause before it, and the watermark goes off only after it was on.
  struct Case {
    const char* change;
    std::function<bool()> make;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"paused", [&] { return bool(store_->Pause(kCtx, direct_.id, true)); },
       [&] {
         const ipp::Group g = group(direct_.id);
         EXPECT_EQ(intAttr(g, "printer-state"), 5);
         EXPECT_EQ(strAttr(g, "printer-state-reasons"), "paused");
       }},
      {"resumed", [&] { return bool(store_->Pause(kCtx, direct_.id, false)); },
       [&] { EXPECT_EQ(intAttr(group(direct_.id), "printer-state"), 3); }},
      {"watermark on", [&] { return bool(store_->SetSetting(kCtx, "watermark", watermark(true))); },
       [&] {
         EXPECT_EQ(formats(group(text.id)), "application/pdf ");
         ipp::Message m = Request(ipp::kPrintJob);
         add(Op(m), "document-format", ValueTag::kMimeMediaType, "text/plain");
         Reply refused = Send(m, &alice_, text.id, "plain text\n");
         // The printer itself takes text, and the loop has just printed nothing on it, so the
         // watermark setting is the one thing that can refuse this job.
         EXPECT_EQ(refused.message(), "watermark requires PDF");
       }},
      {"watermark off, with other settings",
       [&] {
         // Writes several settings in one call, a different way into the store than SetSetting.
         // The kept watermark setting has to follow a change made this way too.
         return bool(store_->SettingsAtomic(kCtx, {{"watermark", base::ToJson(watermark(false))}, {"other", base::Json(1)}}));
       },
       [&] {
         EXPECT_EQ(formats(group(text.id)), "text/plain ");
         ipp::Message m = Request(ipp::kPrintJob);
         add(Op(m), "document-format", ValueTag::kMimeMediaType, "text/plain");
         Reply taken = Send(m, &alice_, text.id, "plain text\n");
         EXPECT_EQ(taken.msg.code, ipp::kSuccessfulOk) << taken.message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(c.make());
    // Runs right after the change, with no waiting, since the next request must already see it.
    c.check();
  }
}

// An anonymous caller's printer group is encoded once per snapshot, for
// each address the server is known by: every caller gets the one of the
// address it used, however many there are, and the up time of now.
TEST_F(IPPEndpoint, KeptPrinterGroupsAreThoseOfTheCallersAddressAndTime) {
  base::SysTime now = base::Now();
  // The lambda reads the local variable at each call, so a test moves the server's time just by
  // adding to `now`.
  server_.IPPClock = [&] { return now; };
  auto group = [&](const std::string& host) {
    // Only the Host header differs between calls. The addresses in the answer are expected to
    // follow it.
    Reply r = Send(Request(ipp::kGetPrinterAttributes), nullptr, direct_.id, "", {{"Host", host}});
    EXPECT_EQ(r.msg.code, ipp::kSuccessfulOk);
    const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kPrinter);
    return g == nullptr ? ipp::Group(ipp::GroupTag::kPrinter) : *g;
  };
  ipp::Group first = group("zivudez.test");
  const int32_t up = intAttr(first, "printer-up-time");
  now += std::chrono::seconds(100);
  ipp::Group later = group("zivudez.test");
  EXPECT_EQ(intAttr(later, "printer-up-time"), up + 100);
  // The up time is the one attribute that may differ between the two answers. With it taken out,
  // the rest must be equal in values and order, even though 100 seconds lie between them.
  for (ipp::Group* g : {&first, &later}) {
    std::erase_if(g->attributes, [](const ipp::Attribute& a) { return a.name == "printer-up-time"; });
  }
  EXPECT_EQ(later, first);
  // The first round meets each address for the first time, the second asks again after eleven
  // others came between. Were one address's group given to another, or a group lost when there are
  // many, one of the rounds would show it.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 12; ++i) {
      const std::string host = "host" + std::to_string(i) + ".test:631";
      SCOPED_TRACE(host);
      const ipp::Group g = group(host);
      EXPECT_EQ(strAttr(g, "printer-uri-supported"), "ipp://" + host + "/ipp/printers/" + direct_.id);
      EXPECT_EQ(strAttr(g, "printer-more-info"), "http://" + host + "/print");
    }
  }
}

TEST_F(IPPEndpoint, SavedPreferencesAreTheSignedInUsersDefaults) {
  // alice_ has no access to duplex_ otherwise and would get a 404 instead of her defaults.
  ASSERT_TRUE(store_->SetAccess(kCtx, duplex_.id, true, {}, {}));
  queue::PrintOptions saved{false, "iso_a4_210x297mm", "two-sided-long-edge", ""};
  // Preferences are kept per user and printer, so the key is the user name the identity carries.
  // Media is the PPD's own default; the sides are what differs.
  ASSERT_TRUE(store_->SetPreferences(kCtx, alice_.user, duplex_.id, saved));
  auto sides_default = [&](const auth::Identity* who) {
    Reply r = Send(Request(ipp::kGetPrinterAttributes), who, duplex_.id);
    const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kPrinter);
    // Puts the answer's text in the result when there is no group, so a failing comparison shows
    // what the server said.
    return g == nullptr ? "none: " + r.text : strAttr(*g, "sides-default");
  };
  EXPECT_EQ(sides_default(&alice_), "two-sided-long-edge");
  // The same printer without an identity gives the PPD's own default. alice_'s preference must not
  // reach a group that others are given.
  EXPECT_EQ(sides_default(nullptr), "one-sided");

  // A PPD that cannot be read: the group keeps its first three rows.
  server_.Catalog = nullptr;
  Reply broken = Send(Request(ipp::kGetPrinterAttributes), &alice_, duplex_.id);
  EXPECT_EQ(broken.msg.code, ipp::kServerErrorInternalError);
  EXPECT_EQ(broken.message(), "cannot read PPD defaults");
  // The rows before the PPD is needed have already been written when it fails, and the answer
  // still carries them beside its error.
  EXPECT_EQ(Names(*broken.msg.FindGroup(ipp::GroupTag::kPrinter)),
            (std::vector<std::string>{"printer-uri-supported", "uri-authentication-supported", "uri-security-supported"}));
}

// Calls selected and attributes directly, without server or store, because both depend only on the
// defaults handed to them.
TEST(IPPOptions, SelectedFromJobAttributes) {
  // Capabilities say what may be chosen, options what applies when the job says nothing. Both
  // start as those of a printer without PPD, whose default media is A4.
  printDefaults d{drivers::DirectCapabilities(), drivers::DirectCapabilities().defaults};
  d.capabilities.media.push_back({"iso_a5_148x210mm", "A5", 14800, 21000, "A5"});
  // Has the very dimensions of the entry before it. A request by size cannot tell the two apart,
  // and the table expects the later one.
  d.capabilities.media.push_back({"a5_again", "A5 again", 14800, 21000, "A5x"});
  // Builds a media-col that names its paper by dimensions alone, in hundredths of a millimetre. A
  // size close to an offered one is taken for it: 20990 by 29690 is 10 units off A4 on each side
  // and passes, while a width of 20899 is 101 units off, just over 1 mm, and is refused.
  auto size = [](int x, int y) {
    ipp::Collection s;
    s.Add("x-dimension", ipp::Value::Integer(x));
    s.Add("y-dimension", ipp::Value::Integer(y));
    ipp::Collection col;
    col.Add("media-size", ipp::Value::Of(s));
    return ipp::Value::Of(col);
  };
  auto named = [](std::string n) {
    ipp::Collection col;
    col.Add("media-size-name", ipp::Value::Keyword(std::move(n)));
    return ipp::Value::Of(col);
  };
  using A = ipp::Attribute;
  // Each case is one job group. Its attributes are read in order, which matters for the paper: a
  // media-col that disagrees with a media before it is refused, but a media after a media-col
  // simply replaces it.
  struct Case {
    std::string name;
    std::vector<A> job;
    std::string media;  // "" : refused
  } cases[] = {
      {"empty group", {}, "iso_a4_210x297mm"},
      {"copies 1, number-up 1, priority 50, no-hold",
       {{"copies", {ipp::Value::Integer(1)}}, {"number-up", {ipp::Value::Integer(1)}},
        {"job-priority", {ipp::Value::Integer(50)}}, {"job-hold-until", {ipp::Value::Keyword("no-hold")}}},
       "iso_a4_210x297mm"},
      {"copies 2", {{"copies", {ipp::Value::Integer(2)}}}, "iso_a4_210x297mm"},
      {"copies 0", {{"copies", {ipp::Value::Integer(0)}}}, ""},
      {"number-up 2", {{"number-up", {ipp::Value::Integer(2)}}}, ""},
      {"job-priority 49", {{"job-priority", {ipp::Value::Integer(49)}}}, ""},
      {"job-hold-until indefinite", {{"job-hold-until", {ipp::Value::Keyword("indefinite")}}}, ""},
      {"unknown attribute", {{"finishings", {ipp::Value::Enum(3)}}}, ""},
      {"sides with two values", {{"sides", {ipp::Value::Keyword("one-sided"), ipp::Value::Keyword("one-sided")}}}, ""},
      {"media with language", {{"media", {ipp::Value::NameWithLanguage("en", "iso_a4_210x297mm")}}}, ""},
      {"media not offered", {{"media", {ipp::Value::Keyword("na_letter_8.5x11in")}}}, ""},
      {"media-size of A4", {{"media-col", {size(21000, 29700)}}}, "iso_a4_210x297mm"},
      {"media-size of A4 from points, 1 mm off", {{"media-col", {size(20990, 29690)}}}, "iso_a4_210x297mm"},
      {"media-size more than 1 mm off", {{"media-col", {size(20899, 29700)}}}, ""},
      {"legacy media name", {{"media", {ipp::Value::Keyword("A4")}}}, "iso_a4_210x297mm"},
      {"legacy media name in media-col", {{"media-col", {named("a5")}}}, "iso_a5_148x210mm"},
      {"a phone's media-col", {{"media-col", {[&] {
          // Phones send more than the size. Source auto, type stationery and margins of 0 ask for
          // nothing special and are let through, whereas other cases in this table are refused for
          // source tray-2 and for type plain.
          ipp::Collection c = *size(20990, 29690).AsCollection();
          c.Add("media-source", ipp::Value::Keyword("auto"));
          c.Add("media-type", ipp::Value::Keyword("stationery"));
          for (const char* m : {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
            c.Add(m, ipp::Value::Integer(0));
          return ipp::Value::Of(c);
        }()}}, {"print-color-mode", {ipp::Value::Keyword("auto-monochrome")}}}, "iso_a4_210x297mm"},
      {"media-col from a tray", {{"media-col", {[] {
          ipp::Collection c;
          c.Add("media-source", ipp::Value::Keyword("tray-2"));
          return ipp::Value::Of(c);
        }()}}}, ""},
      {"media-size of no media", {{"media-col", {size(1, 2)}}}, ""},
      {"same size twice: the later", {{"media-col", {size(14800, 21000)}}}, "a5_again"},
      {"media then another size name", {{"media", {ipp::Value::Keyword("iso_a4_210x297mm")}}, {"media-col", {named("iso_a5_148x210mm")}}}, ""},
      {"media-col then media: no conflict check",
       {{"media-col", {named("iso_a5_148x210mm")}}, {"media", {ipp::Value::Keyword("iso_a4_210x297mm")}}},
       "iso_a4_210x297mm"},
      {"media-col with another member", {{"media-col", {[] {
          ipp::Collection c;
          c.Add("media-type", ipp::Value::Keyword("plain"));
          return ipp::Value::Of(c);
        }()}}}, ""},
  };
  for (const Case& c : cases) {
    ipp::AttributeList job;
    job.attributes = c.job;
    // Called without a list for what is left out, selected is strict: one attribute it has no rule
    // for, or one value it does not take, refuses the whole job.
    auto options = selected(d, job);
    if (c.media.empty()) {
      EXPECT_FALSE(options) << c.name;
    } else {
      ASSERT_TRUE(options) << c.name << ": " << options.error().message();
      EXPECT_EQ(options->media, c.media) << c.name;
      // Holds for all accepted cases, since none of them sets the sides. An attribute that is not
      // mentioned keeps the printer's default.
      EXPECT_EQ(options->sides, "one-sided") << c.name;
    }
  }
  // Copies the job keeps (none for one), and those it refuses even where
  // other attributes would only be named back.
  for (const auto& [asked, kept] : std::vector<std::pair<int32_t, int>>{{1, 0}, {2, 2}, {100, 100}, {0, -1}, {101, -1}, {-3, -1}}) {
    ipp::AttributeList copies;
    copies.Add("copies", ipp::Value::Integer(asked));
    // print-quality has no rule, so it is named back in every round. That makes the count tell
    // about the copies: 1 means they were kept, 2 means they were named back as well.
    copies.Add("print-quality", ipp::Value::Enum(5));
    std::vector<const ipp::Attribute*> substituted;
    // Given the list, selected puts there what it leaves out and goes on. Copies are the
    // exception: 101 or 0 are put in the list and still make the result an error.
    auto options = selected(d, copies, &substituted);
    if (kept < 0) {
      ASSERT_FALSE(options) << asked;
      EXPECT_EQ(options.error().message(), "unsupported print option");
      EXPECT_EQ(substituted.size(), 2u) << asked;
    } else {
      ASSERT_TRUE(options) << asked << ": " << options.error().message();
      // One copy is stored as 0, meaning that nothing was asked for. From 2 on the number is kept
      // as it is, and 100 is the last one accepted.
      EXPECT_EQ(options->copies, kept);
      EXPECT_EQ(substituted.size(), 1u) << asked;
    }
  }

  // Monochrome only; a default media the list lacks has no media-col-default.
  d.capabilities.color = {"monochrome"};
  // The name is in no entry of the media list. With nothing to take the dimensions from,
  // media-col-default is left out, so the group begins with media-col-database.
  d.options.media = "gone";
  std::vector<ipp::Attribute> attrs = attributes(d);
  EXPECT_EQ(attrs.front().name, "media-col-database");
  EXPECT_EQ(attrs.back().name, "color-supported");
  EXPECT_EQ(attrs.back().values[0].AsBoolean(), false);
}

// A colour mode is taken only where the job prints in it: an IPP printer
// without PPD is told the mode, a PPD printer gets its colour model's
// choice; a socket printer without PPD and a PPD without a colour model
// print the document as it is, so a monochrome job is refused there, and a
// monochrome-only PPD refuses colour. "auto" takes the printer's default.
TEST_F(IPPEndpoint, ColourModeOnlyWhereThePrinterHonoursIt) {
  // duplex.ppd goes in once more beside the two new ones, because duplex_ is among the printers
  // below and needs its PPD in the catalog.
  ASSERT_NO_FATAL_FAILURE(ImportPPDs(
      {{"duplex.ppd", kDuplexPPD},
       {"mono.ppd", drivers::testing::PPDText("Acme", "Mono 1", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n"
                                                                "*ColorDevice: False\n")},
       {"rgb.ppd", drivers::testing::PPDText("Acme", "Colour 3",
                                             "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*DefaultColorModel: RGB\n"
                                             "*ColorModel Gray: \"\"\n*ColorModel RGB: \"\"\n")}}));
  // Looks the PPD up by its model, since with three of them a place in the search result says
  // little. A model that is not found is reported but does not stop the test; the empty id would
  // quietly make a printer without PPD, so this failure is the one to read first.
  auto ppd = [&](const std::string& model) {
    for (const auto& p : catalog_->Search("", "")) {
      if (p.model == model) return p.id;
    }
    ADD_FAILURE() << model;
    return std::string();
  };
  // The printers are added while the table is being filled. Those without a PPD differ only in the
  // scheme of their URI: ipp and ipps can be told a colour mode, socket and smb cannot.
  const struct {
    queue::Printer printer;
    // The order counts too. IPP printers list colour first, while the PPD with a colour model
    // lists monochrome first.
    std::vector<std::string> supported;
    std::string monochrome, color, automatic;  // the mode printed; "": refused
  } cases[] = {
      {Add("IPP", "", "application/pdf", "ipp://127.0.0.1:631/ipp/print"), {"color", "monochrome"}, "monochrome",
       "color", "color"},
      {Add("IPPS", "", "application/pdf", "ipps://printer.test/ipp/print"), {"color", "monochrome"}, "monochrome",
       "color", "color"},
      {direct_, {"color"}, "", "color", "color"},
      {Add("SMB", "", "application/pdf", "smb://server/share"), {"color"}, "", "color", "color"},
      {duplex_, {"color"}, "", "color", "color"},
      {Add("Colour PPD", ppd("Colour 3")), {"monochrome", "color"}, "monochrome", "color", "color"},
      {Add("Mono PPD", ppd("Mono 1")), {"monochrome"}, "monochrome", "", "monochrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer.name);
    // The same value goes to attributes, which tells clients what is offered, and to selected,
    // which decides what is taken. Checking both from it keeps the offer and the intake from
    // drifting apart.
    auto d = server_.defaults(c.printer);
    ASSERT_TRUE(d) << d.error().message();
    std::vector<std::string> supported;
    for (const ipp::Attribute& a : attributes(*d)) {
      if (a.name != "print-color-mode-supported") continue;
      for (const ipp::Value& v : a.values) supported.emplace_back(*v.AsString());
    }
    EXPECT_EQ(supported, c.supported);
    for (const auto& [mode, printed] :
         {std::pair{"monochrome", c.monochrome}, std::pair{"color", c.color}, std::pair{"auto", c.automatic}}) {
      ipp::AttributeList job;
      job.Add("print-color-mode", ipp::Value::Keyword(mode));
      auto options = selected(*d, job);
      // A refusal reads as "", the same as in the table. For auto the result is the mode finally
      // used, not the word auto, so the monochrome PPD turns it into monochrome.
      EXPECT_EQ(options ? options->color : "", printed) << mode;
    }
  }

  // Through the endpoint, a monochrome job of the IPP printer keeps its mode.
  const queue::Printer& ipp_printer = cases[0].printer;
  ASSERT_TRUE(store_->SetAccess(kCtx, ipp_printer.id, true, {}, {}));
  ipp::Message m = Request(ipp::kPrintJob);
  add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
  add(Job(m), "print-color-mode", ValueTag::kKeyword, "monochrome");
  Reply r = Send(m, &alice_, ipp_printer.id, "%PDF-1.7 test");
  ASSERT_EQ(r.msg.code, ipp::kSuccessfulOk) << r.message();
  // The store is new for each test and this is its first job, so the front of the list is the one
  // just printed.
  auto jobs = store_->Jobs(kCtx);
  ASSERT_TRUE(jobs);
  ASSERT_FALSE(jobs->empty());
  EXPECT_EQ(jobs->front().options.color, "monochrome");
}

TEST_F(IPPEndpoint, JobPathRefusals) {
  // Names application/pdf first and lets the case change the message after that. The unaccepted
  // format case overwrites this value in place, by its index, instead of adding a second
  // document-format.
  auto with = [&](uint16_t op, std::function<void(ipp::Message&)> fill) {
    ipp::Message m = Request(op);
    add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
    fill(m);
    return m;
  };
  struct Case {
    std::string name;
    ipp::Message request;
    std::string document;
    uint16_t status;
    std::string message;
  };
  // Several cases send the document "x", which is no PDF, and still expect their own message about
  // compression, copies, title or job. Those checks therefore come before the bytes are compared
  // with the named format. The case of unknown bytes gives its length explicitly, as the string
  // would otherwise end at the zero byte.
  std::vector<Case> cases = {
      {"Print-Job of text without format", Request(ipp::kPrintJob), "plain words\n", 0x040A, "document format unsupported: the document is text/plain"},
      {"Print-Job of unknown bytes without format", Request(ipp::kPrintJob), std::string("\x1b%-12345X@PJL\0", 15), 0x040A, "document format unsupported: the document is of a type not recognised"},
      {"Print-Job of PDF without format", Request(ipp::kPrintJob), "%PDF-1.7", 0x0000, ""},
      {"PDF named for PostScript", with(ipp::kPrintJob, [](ipp::Message&) {}), "%!PS-Adobe-3.0\n", 0x040A, "document format does not match the document: application/pdf named, the document is application/postscript"},
      {"unaccepted format", with(ipp::kPrintJob, [](ipp::Message& m) { Op(m).attributes[2].values[0] = ipp::Value::MimeMediaType("text/plain"); }), "x", 0x040A, "document format unsupported"},
      {"compression", with(ipp::kPrintJob, [](ipp::Message& m) { add(Op(m), "compression", ValueTag::kKeyword, "gzip"); }), "x", 0x040F, "compression unsupported"},
      {"copies 101 with fidelity", with(ipp::kPrintJob, [](ipp::Message& m) { Op(m).Add("ipp-attribute-fidelity", ipp::Value::Boolean(true)); Job(m).Add("copies", ipp::Value::Integer(101)); }), "x", 0x040B, "print options not supported by the selected PPD"},
      {"title with a line feed", with(ipp::kPrintJob, [](ipp::Message& m) { add(Op(m), "job-name", ValueTag::kNameWithoutLanguage, "a\nb"); }), "x", 0x0400, "invalid job title"},
      {"Validate-Job does not look at the title", with(ipp::kValidateJob, [](ipp::Message& m) { add(Op(m), "job-name", ValueTag::kNameWithoutLanguage, std::string(300, 't')); }), "", 0x0000, ""},
      {"empty document", with(ipp::kPrintJob, [](ipp::Message&) {}), "", 0x0500, "cannot accept document"},
      {"Send-Document of no job", with(ipp::kSendDocument, [](ipp::Message& m) { Op(m).Add("job-id", ipp::Value::Integer(999)); Op(m).Add("last-document", ipp::Value::Boolean(true)); }), "x", 0x0406, "job not found"},
      {"Pause-Printer", Request(ipp::kPausePrinter), "", 0x0501, "operation unsupported"},
      {"Print-URI", Request(ipp::kPrintURI), "", 0x0501, "operation unsupported"},
  };
  for (Case& c : cases) {
    Reply r = Send(c.request, &alice_, direct_.id, c.document);
    // A refused operation is still a successful HTTP exchange; the reason is in the IPP status and
    // message.
    ASSERT_EQ(r.http, 200) << c.name << ": " << r.text;
    EXPECT_EQ(r.msg.code, c.status) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
    // A job group belongs to an answer only if a job was made. Validate-Job succeeds too, with
    // status 0, but makes none.
    EXPECT_EQ(r.msg.FindGroup(ipp::GroupTag::kJob) != nullptr, c.status == 0 && c.request.code == ipp::kPrintJob)
        << c.name;
  }

  // Watermark: PDF only, before anything else of the job is looked at.
  watermark::Config on = watermark::Default();
  on.enabled = true;
  ASSERT_TRUE(store_->SetSetting(kCtx, "watermark", on));
  // Takes PNG, so without the watermark the named format would pass. The printer is not public,
  // which is why admin_ sends the job.
  const queue::Printer png = Add("PNG", "", "image/png");
  ipp::Message m = Request(ipp::kPrintJob);
  add(Op(m), "document-format", ValueTag::kMimeMediaType, "image/png");
  // The bytes are no PNG image either, yet the message is about the watermark: that check comes
  // before the document's type.
  Reply r = Send(m, &admin_, png.id, "png");
  EXPECT_EQ(r.msg.code, 0x040A);
  EXPECT_EQ(r.message(), "watermark requires PDF");
}

// Job attributes without a rule are left out of the job and named back as
// unsupported, with status 0x0001; with ipp-attribute-fidelity true they
// refuse the job. Those with a rule keep it, and a refused value is named
// back with its values.
TEST_F(IPPEndpoint, AttributesWithoutARuleAreIgnoredUnlessFidelityIsAsked) {
  using A = ipp::Attribute;
  const A quality{"print-quality", {ipp::Value::Enum(5)}};
  const A finishings{"finishings", {ipp::Value::Enum(3), ipp::Value::Enum(4)}};
  // Two values for an attribute without a rule. However many were sent, a single unsupported value
  // is expected back.
  const A sheets{"job-sheets", {ipp::Value::Keyword("none"), ipp::Value::Keyword("none")}};
  const A two_sided{"sides", {ipp::Value::Keyword("two-sided-long-edge")}};
  const A copies2{"copies", {ipp::Value::Integer(2)}};
  const A copies101{"copies", {ipp::Value::Integer(101)}};
  const A monochrome{"print-color-mode", {ipp::Value::Keyword("monochrome")}};
  const A legacy_a4{"media", {ipp::Value::Keyword("A4")}};
  const A letter{"media", {ipp::Value::Keyword("na_letter_8.5x11in")}};
  const A two_up{"number-up", {ipp::Value::Integer(2)}};
  // The size is one the printer has, and only the source cannot be met. The media-col is still
  // refused as a whole and named back with both members, not just with the one at fault.
  ipp::Collection tray;
  tray.Add("media-size-name", ipp::Value::Keyword("iso_a4_210x297mm"));
  tray.Add("media-source", ipp::Value::Keyword("manual"));
  const A from_tray{"media-col", {ipp::Value::Of(tray)}};
  struct Case {
    std::string name;
    uint16_t op;
    std::optional<bool> fidelity;
    std::vector<A> job;
    uint16_t status;
    std::vector<A> unsupported;  // the group's attributes; empty: no group
  };
  // Two answers have to be told apart. An attribute without a rule comes back with this marker in
  // place of its values; one with a rule whose value was refused comes back with the values as
  // sent.
  const ipp::Value unsupported = ipp::Value::OutOfBand(ValueTag::kUnsupported);
  // The first case sends print-quality twice and expects it once. In the raw queue case the
  // attributes named back keep the order of the request, and the media A4 is missing among them
  // because that older name is understood.
  const std::vector<Case> cases = {
      {"Print-Job, no fidelity", ipp::kPrintJob, std::nullopt, {quality, finishings, sheets, quality}, 0x0001,
       {{"print-quality", {unsupported}}, {"finishings", {unsupported}}, {"job-sheets", {unsupported}}}},
      {"Validate-Job, fidelity false", ipp::kValidateJob, false, {quality}, 0x0001, {{"print-quality", {unsupported}}}},
      {"Create-Job", ipp::kCreateJob, std::nullopt, {finishings}, 0x0001, {{"finishings", {unsupported}}}},
      {"Print-Job, fidelity true", ipp::kPrintJob, true, {quality}, 0x040B, {{"print-quality", {unsupported}}}},
      {"Create-Job, fidelity true", ipp::kCreateJob, true, {sheets}, 0x040B, {{"job-sheets", {unsupported}}}},
      {"fidelity true, every attribute with a rule", ipp::kPrintJob, true, {}, 0x0000, {}},
      {"copies 2 beside one without a rule", ipp::kPrintJob, std::nullopt, {quality, copies2}, 0x0001,
       {{"print-quality", {unsupported}}}},
      // Fewer copies than asked would be a success that is not one.
      {"copies beyond the offer, no fidelity", ipp::kPrintJob, std::nullopt, {copies101}, 0x040B, {copies101}},
      {"sides the printer lacks", ipp::kValidateJob, std::nullopt, {two_sided}, 0x0001, {two_sided}},
      {"a raw queue's monochrome, two-sided, 2-up", ipp::kPrintJob, std::nullopt,
       {monochrome, two_sided, legacy_a4, two_up, finishings}, 0x0001,
       {monochrome, two_sided, two_up, {"finishings", {unsupported}}}},
      {"media the printer lacks", ipp::kCreateJob, false, {letter}, 0x0001, {letter}},
      {"media-col from a tray", ipp::kPrintJob, std::nullopt, {from_tray}, 0x0001, {from_tray}},
      {"fidelity names the value refused", ipp::kPrintJob, true, {legacy_a4, monochrome}, 0x040B, {monochrome}},
  };
  for (const Case& c : cases) {
    ipp::Message m = Request(c.op);
    add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
    if (c.fidelity) Op(m).Add("ipp-attribute-fidelity", ipp::Value::Boolean(*c.fidelity));
    // With an empty list the loop never calls Job, so the request goes out without a job group.
    for (const A& a : c.job) Job(m).attributes.push_back(a);
    // The document follows every operation here, also Validate-Job and Create-Job, which have no
    // use for one and must answer all the same.
    Reply r = Send(m, &alice_, direct_.id, "%PDF-1.7 options");
    ASSERT_EQ(r.http, 200) << c.name << ": " << r.text;
    EXPECT_EQ(r.msg.code, c.status) << c.name << ": " << r.message();
    const ipp::Group* group = r.msg.FindGroup(ipp::GroupTag::kUnsupported);
    // Both directions count: a group with nothing to say is as wrong as a missing one. It is an
    // assertion because the case is pointless to follow further.
    ASSERT_EQ(group != nullptr, !c.unsupported.empty()) << c.name;
    if (group != nullptr) {
      EXPECT_TRUE(group->attributes == c.unsupported) << c.name;
      // Clients expect the unsupported attributes in second place, before the job, as the standard
      // orders the groups of an answer.
      EXPECT_EQ(r.msg.groups[1].tag, ipp::GroupTag::kUnsupported) << c.name << ": right after the operation group";
    }
    // Statuses below 0x0400 are successes, so 0x0001, with attributes left out, makes a job just
    // as 0x0000 does.
    const bool job_made = c.status < 0x0400 && c.op != ipp::kValidateJob;
    EXPECT_EQ(r.msg.FindGroup(ipp::GroupTag::kJob) != nullptr, job_made) << c.name;
    if (job_made) {
      auto job = store_->IPPJob(kCtx, JobNumber(r));
      ASSERT_TRUE(job) << c.name;
      // Media that was refused must not reach the job. The case with Letter ends with A4 as well,
      // taken from the printer's defaults.
      EXPECT_EQ(job->options.media, "iso_a4_210x297mm") << c.name << ": the printer's defaults";
    }
  }
}

// A request-id runs from 1 to 2^31-1; 0 and what reads as negative are bad
// requests, answered with the id as sent.
TEST_F(IPPEndpoint, RequestIdOutOfRangeIsABadRequest) {
  // The id is a signed 32-bit number on the wire, so the values above 2^31-1 arrive as negative
  // ones. Both ends of that range and 0 are tried.
  for (int32_t id : {0, -1, std::numeric_limits<int32_t>::min()}) {
    for (uint16_t op : {ipp::kGetPrinterAttributes, ipp::kPrintJob}) {
      ipp::Message m = Request(op);
      m.request_id = id;
      add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
      Reply r = Send(m, &alice_, direct_.id, "%PDF-1.7 id");
      ASSERT_EQ(r.http, 200) << id << ": " << r.text;
      EXPECT_EQ(r.msg.code, ipp::kClientErrorBadRequest) << id;
      EXPECT_EQ(r.msg.request_id, id);
      EXPECT_EQ(r.message(), "invalid request-id") << id;
      EXPECT_EQ(r.msg.groups.size(), 1u) << id << ": nothing but the operation group";
    }
  }
  auto jobs = store_->Jobs(kCtx);
  ASSERT_TRUE(jobs);
  // Print-Job was among the operations, with a document that would have been taken. A bad id has
  // to stop it before a job is made.
  EXPECT_TRUE(jobs->empty());
  ipp::Message one = Request(ipp::kGetPrinterAttributes);
  // The largest valid id has to pass, which fixes the upper end of the range.
  one.request_id = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(Send(one, &alice_, direct_.id).msg.code, ipp::kSuccessfulOk);
}

TEST_F(IPPEndpoint, PrintJobStreamsTheDocumentIntoTheSpool) {
  std::string document = "%PDF-1.7\n";
  // 31 is odd, so the bytes run through all 256 values, zeros and line feeds included. A step that
  // treated the document as text would change it. With the first line the document has 200009
  // bytes.
  for (int i = 0; i < 200000; ++i) document += static_cast<char>(i * 31);
  Reply r = Print(alice_, document);
  ASSERT_EQ(r.msg.code, 0) << r.message();
  const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kJob);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(Names(*g), (std::vector<std::string>{"job-id", "job-uri", "job-printer-uri", "job-name",
                                                 "job-originating-user-name", "job-state", "job-state-reasons",
                                                 "job-state-message"}));
  // The request names no job, so this is the name the endpoint gives it.
  EXPECT_EQ(strAttr(*g, "job-name"), "IPP document");
  EXPECT_EQ(strAttr(*g, "job-originating-user-name"), alice_.user);
  EXPECT_EQ(intAttr(*g, "job-state"), 3);
  EXPECT_EQ(strAttr(*g, "job-uri"),
            "ipp://zivudez.test:80/ipp/printers/" + direct_.id + "/jobs/" + std::to_string(intAttr(*g, "job-id")));
  EXPECT_EQ(strAttr(*g, "job-printer-uri"), "ipp://zivudez.test:80/ipp/printers/" + direct_.id);
  // There are two numbers: the client's job-id finds the job, and the job's own id then finds its
  // file in the spool.
  auto job = store_->IPPJob(kCtx, intAttr(*g, "job-id"));
  ASSERT_TRUE(job);
  std::ifstream spooled(store_->Document(job->id), std::ios::binary);
  std::stringstream bytes;
  bytes << spooled.rdbuf();
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 200 KB of binary
  // data.
  EXPECT_TRUE(bytes.str() == document) << bytes.str().size() << " of " << document.size();
}

// A document one byte over the limit is refused as too large even behind
// the largest attribute part, and whether or not the body declares its
// length; the largest document behind it is taken.
TEST_F(IPPEndpoint, OversizedDocumentIsTooLargeNeverAParseError) {
  ipp::Message m = Request(ipp::kPrintJob);
  add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
  // Encoded once without padding, to learn how much of the cap is left to fill.
  std::string head = *ipp::Encode(m);
  // Padding the attributes to the very end of their cap.
  ipp::Message padded = m;
  // Each attribute costs its tag, name length, eight-byte name and value
  // length besides its value; the last one takes the rest exactly.
  const size_t overhead = 1 + 2 + 8 + 2;
  size_t room = kMaxIPPHeaderBytes - head.size();
  // Starts at 10 so that every name has two digits and thus eight bytes, as the overhead counts
  // it. At about 30000 bytes each, some 35 attributes fill the cap, far from a third digit.
  for (int i = 10; room > 0; ++i) {
    size_t value = room - overhead;
    // A value of 30000 may leave too little for another attribute. With room 30020 the value would
    // be 30007; taking 30000 leaves 7 bytes, fewer than the 13 of overhead, and the next
    // subtraction would wrap. So 20000 is taken, room becomes 10007, and the next value of 9994
    // ends at exactly 0.
    if (value > 30000) value = value - 30000 <= overhead ? 20000 : 30000;
    add(Op(padded), "x-pad-" + std::to_string(i), ValueTag::kTextWithoutLanguage, std::string(value, 'p'));
    room -= overhead + value;
  }
  std::string full = *ipp::Encode(padded);
  // Guards the arithmetic above. One byte less would not test the end of the cap, and one more
  // would be refused for its attributes instead of its document.
  ASSERT_EQ(full.size(), kMaxIPPHeaderBytes);
  for (bool declare : {true, false}) {
    // The attributes are in the generated body; the message given to Send is not used for it.
    Reply over = Send(padded, &alice_, direct_.id, "", {}, {}, "",
                      std::make_unique<GeneratedBody>(full, queue::kMaxDocumentBytes + 1, declare));
    EXPECT_EQ(over.msg.code, ipp::kClientErrorRequestEntityTooLarge) << declare << over.text;
    EXPECT_EQ(over.message(), "document too large");
  }
  Reply fits = Send(padded, &alice_, direct_.id, "", {}, {}, "",
                    std::make_unique<GeneratedBody>(full, queue::kMaxDocumentBytes, true));
  // Attributes and document together are far over the document limit here. It is accepted because
  // the limit counts the document alone.
  EXPECT_EQ(fits.msg.code, ipp::kSuccessfulOk) << fits.message();
}

// A Send-Document too large for the spool ends its job, saying so, whether
// the body declared its length or not.
TEST_F(IPPEndpoint, ATooLargeSendDocumentEndsItsJobSayingSo) {
  for (bool declare : {true, false}) {
    // A new job for each round, because the refusal ends the one before it.
    Reply created = Send(Request(ipp::kCreateJob), &alice_, direct_.id);
    ipp::Message m = Request(ipp::kSendDocument);
    Op(m).Add("job-id", ipp::Value::Integer(JobNumber(created)));
    Op(m).Add("last-document", ipp::Value::Boolean(true));
    Reply sent = Send(m, &alice_, direct_.id, "", {}, {}, "",
                      std::make_unique<GeneratedBody>(*ipp::Encode(m), queue::kMaxDocumentBytes + 1, declare));
    EXPECT_EQ(sent.msg.code, ipp::kClientErrorRequestEntityTooLarge) << declare;
    auto job = store_->IPPJob(kCtx, JobNumber(created));
    ASSERT_TRUE(job);
    // The client has its error already, but the job was made by an earlier request and would go on
    // waiting for a document. It has to end along with the refusal.
    EXPECT_EQ(job->state, "failed");
    EXPECT_EQ(job->detail, "IPP document refused: document exceeds size limit") << declare;
  }
}

TEST_F(IPPEndpoint, CreateJobThenSendDocument) {
  ipp::Message create = Request(ipp::kCreateJob);
  add(Op(create), "job-name", ValueTag::kNameWithoutLanguage, "scan.pdf");
  Reply created = Send(create, &alice_, direct_.id);
  ASSERT_EQ(created.msg.code, 0) << created.message();
  // The job exists and has its number, but it is held until the document comes, so it is not sent
  // to the printer yet.
  EXPECT_EQ(JobState(created), "job-incoming");
  int32_t n = JobNumber(created);

  // Leaving `last` empty sends no last-document at all, which is different from sending false;
  // both are tried.
  auto send = [&](const auth::Identity& who, std::optional<bool> last) {
    ipp::Message m = Request(ipp::kSendDocument);
    add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
    Op(m).Add("job-id", ipp::Value::Integer(n));
    if (last) Op(m).Add("last-document", ipp::Value::Boolean(*last));
    return Send(m, &who, direct_.id, "%PDF-1.4 sent");
  };
  // The first two attempts are refused because they do not say that this is the final document.
  // They must leave the job waiting, as the later attempt with true uses the same number.
  EXPECT_EQ(send(alice_, std::nullopt).msg.code, 0x0509);
  EXPECT_EQ(send(alice_, false).message(), "only one final document is supported");
  // Another user's job is answered as not found, so bob_ does not learn that it exists. His
  // attempt must not use the job up either.
  EXPECT_EQ(send(bob_, true).msg.code, 0x0406);
  Reply sent = send(alice_, true);
  ASSERT_EQ(sent.msg.code, 0) << sent.message();
  EXPECT_EQ(JobNumber(sent), n);
  EXPECT_EQ(intAttr(*sent.msg.FindGroup(ipp::GroupTag::kJob), "job-state"), 3);
  // Send-Document names no job; the title is still that of Create-Job.
  EXPECT_EQ(JobState(sent, "job-name"), "scan.pdf");
  // The job is no longer held: a second document is not possible.
  Reply again = send(alice_, true);
  EXPECT_EQ(again.msg.code, ipp::kClientErrorNotPossible);
  EXPECT_EQ(again.message(), "job is not waiting for a document");
}

// A document is taken as what its bytes are. Without a format (desktops'
// Create-Job and Send-Document name none when the printer does not list
// the document's type) it goes to the printer as that type where the
// printer takes it, else as raw data where the printer takes that, else it
// is refused and its job ends saying why; a format the request names must
// be what the bytes are. Nothing goes out under a type it is not.
TEST_F(IPPEndpoint, DocumentsAreTakenAsWhatTheirBytesAre) {
  const queue::Printer ps = Add("PostScript", "", "application/postscript");
  const queue::Printer raw = Add("Raw", "", std::vector<std::string>{"application/pdf", "application/octet-stream"});
  const queue::Printer text = Add("Text", "", "text/plain");
  for (const queue::Printer& p : {ps, raw, text}) ASSERT_TRUE(store_->SetAccess(kCtx, p.id, true, {}, {}));
  // Validate-Job has no document to look at. With no format named there is nothing to refuse, even
  // on a printer that takes PostScript alone.
  EXPECT_EQ(Send(Request(ipp::kValidateJob), &alice_, ps.id).msg.code, ipp::kSuccessfulOk);

  // The text is not ASCII, so UTF-8 has to count as plain text. In the PCL string the first escape
  // is a literal of its own, because the E after it is a hexadecimal digit and would be read as
  // part of the escape.
  const std::string pdf = "%PDF-1.7\n1 0 obj\n", postscript = "%!PS-Adobe-3.0\nshowpage\n",
                    words = "Отчёт за квартал\n", pcl = "\x1b" "E\x1b&l0O page";
  const std::string none = "document format unsupported: the document is ";
  // One table for both ways to print. The format is what the job keeps, which is not always what
  // was named: raw data that turns out to be PDF is kept as PDF, and text on the raw printer as
  // application/octet-stream.
  const struct {
    std::string name;
    const queue::Printer& printer;
    std::string named;  // on Send-Document, or Print-Job
    std::string document;
    std::string format;  // as the job keeps it; "" for a refusal
    std::string refusal;
  } cases[] = {
      {"PDF to a PDF printer", direct_, "", pdf, "application/pdf", ""},
      {"text to a PDF printer", direct_, "", words, "", none + "text/plain"},
      {"PostScript to a PDF printer", direct_, "", postscript, "", none + "application/postscript"},
      {"PDF to a PostScript printer", ps, "", pdf, "", none + "application/pdf"},
      {"text to a PostScript printer", ps, "", words, "", none + "text/plain"},
      {"PostScript to a PostScript printer", ps, "", postscript, "application/postscript", ""},
      {"PDF to a raw printer", raw, "", pdf, "application/pdf", ""},
      {"text to a raw printer", raw, "", words, "application/octet-stream", ""},
      {"PCL to a raw printer", raw, "", pcl, "application/octet-stream", ""},
      {"PCL to a PDF printer", direct_, "", pcl, "", none + "of a type not recognised"},
      {"text to a text printer", text, "", words, "text/plain", ""},
      {"raw data that is PDF", raw, "application/octet-stream", pdf, "application/pdf", ""},
      {"PostScript named, PDF sent", ps, "application/postscript", pdf, "",
       "document format does not match the document: application/postscript named, the document is application/pdf"},
      {"PDF named, PCL sent", direct_, "application/pdf", pcl, "",
       "document format does not match the document: application/pdf named, the document is of a type not recognised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adds no attribute when the case names no format, since leaving it out is what makes the
    // endpoint go by the bytes alone.
    auto with_format = [&](uint16_t op) {
      ipp::Message m = Request(op);
      if (!c.named.empty()) add(Op(m), "document-format", ValueTag::kMimeMediaType, c.named);
      return m;
    };
    Reply printed = Send(with_format(ipp::kPrintJob), &alice_, c.printer.id, c.document);
    EXPECT_EQ(printed.msg.code, c.format.empty() ? ipp::kClientErrorDocumentFormatNotSupported : ipp::kSuccessfulOk);
    EXPECT_EQ(printed.message(), c.refusal);
    // Read from the store, because the answer does not tell the format and what matters is what
    // the job will be sent as.
    if (!c.format.empty()) EXPECT_EQ(store_->IPPJob(kCtx, JobNumber(printed))->format, c.format);

    // Create-Job names no format, as desktops' do.
    Reply created = Send(Request(ipp::kCreateJob), &alice_, c.printer.id);
    ASSERT_EQ(created.msg.code, ipp::kSuccessfulOk) << created.message();
    ipp::Message m = with_format(ipp::kSendDocument);
    Op(m).Add("job-id", ipp::Value::Integer(JobNumber(created)));
    Op(m).Add("last-document", ipp::Value::Boolean(true));
    Reply sent = Send(m, &alice_, c.printer.id, c.document);
    // Print-Job and Send-Document have to decide alike on the same document. They differ in what
    // is left behind: here the job was there before the document and must end with the refusal as
    // its detail.
    EXPECT_EQ(sent.msg.code, printed.msg.code);
    EXPECT_EQ(sent.message(), c.refusal);
    auto job = store_->IPPJob(kCtx, JobNumber(created));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, c.format.empty() ? "failed" : "queued");
    EXPECT_EQ(job->detail, c.format.empty() ? "IPP document refused: " + c.refusal : "");
    if (!c.format.empty()) EXPECT_EQ(job->format, c.format);
  }
}

// Text is text to its end: a control byte after the first bytes the type
// is told from refuses the document, and ends a Create-Job's job.
TEST_F(IPPEndpoint, TextWithBinaryPastItsHeadIsRefused) {
  const queue::Printer text = Add("Text", "", "text/plain");
  ASSERT_TRUE(store_->SetAccess(kCtx, text.id, true, {}, {}));
  // 64 KiB of letters come first, so the beginning looks like text, and the control bytes show
  // only when the rest is read. The length 3 keeps the leading zero byte, at which the literal
  // would otherwise end.
  const std::string document = std::string(64 * 1024, 'a') + std::string("\0\x01\x02", 3) + "tail";
  const std::string why = "document format unsupported: the document is not plain text throughout";
  Reply printed = Send(Request(ipp::kPrintJob), &alice_, text.id, document);
  EXPECT_EQ(printed.msg.code, ipp::kClientErrorDocumentFormatNotSupported);
  EXPECT_EQ(printed.message(), why);

  Reply created = Send(Request(ipp::kCreateJob), &alice_, text.id);
  ipp::Message m = Request(ipp::kSendDocument);
  Op(m).Add("job-id", ipp::Value::Integer(JobNumber(created)));
  Op(m).Add("last-document", ipp::Value::Boolean(true));
  Reply sent = Send(m, &alice_, text.id, document);
  EXPECT_EQ(sent.message(), why);
  auto job = store_->IPPJob(kCtx, JobNumber(created));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "failed");
  // The owner of the job finds the same reason there that the client was given.
  EXPECT_EQ(job->detail, "IPP document refused: " + why);
  auto jobs = store_->Jobs(kCtx);
  ASSERT_TRUE(jobs);
  // Print-Job is refused only after much of the document was read, and by then a job could already
  // have been made. The one job in the list is that of Create-Job.
  EXPECT_EQ(jobs->size(), 1u) << "the Print-Job left no job";
}

// A title longer than a name's 255 bytes is cut at the end of a character.
TEST_F(IPPEndpoint, LongTitlesAreCutAtACharacter) {
  // The letter takes two bytes in UTF-8, so 128 of them make 256. A cut at 255 would go through
  // the middle of the last one; the expected title has 127 letters, 254 bytes.
  const std::string letters = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "Ж";
    return s;
  }();
  // 255 bytes are kept whole and 256 single-byte characters lose one. In the last case 254 bytes
  // are followed by a two-byte letter, which is dropped entirely since only one of its bytes would
  // fit.
  const struct {
    std::string title;
    std::string stored;
  } cases[] = {
      {std::string(255, 't'), std::string(255, 't')},
      {std::string(256, 't'), std::string(255, 't')},
      {letters, letters.substr(0, 254)},
      {std::string(254, 't') + "Ж", std::string(254, 't')},
  };
  for (const auto& c : cases) {
    ipp::Message m = Request(ipp::kPrintJob);
    add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
    add(Op(m), "job-name", ValueTag::kNameWithoutLanguage, c.title);
    Reply r = Send(m, &alice_, direct_.id, "%PDF-1.7");
    ASSERT_EQ(r.msg.code, ipp::kSuccessfulOk) << r.message();
    EXPECT_EQ(JobState(r, "job-name"), c.stored) << c.title.size();
  }
}

// A Create-Job whose document has not come within 5 minutes is aborted:
// Get-Jobs lists it as completed, and a late Send-Document is not possible.
TEST_F(IPPEndpoint, CreateJobWithoutDocumentEndsAfterFiveMinutes) {
  base::SysTime now = base::Now();
  // With the clock in the test's hands, the five minutes pass without waiting.
  server_.IPPClock = [&] { return now; };
  const int32_t n = JobNumber(Send(Request(ipp::kCreateJob), &alice_, direct_.id));
  ASSERT_GT(n, 0);
  // Counts the job groups of the answer. alice_ has one job in this test, so the count is 0 or 1.
  auto listed = [&](std::string which) {
    ipp::Message m = Request(ipp::kGetJobs);
    add(Op(m), "which-jobs", ValueTag::kKeyword, which);
    return Send(m, &alice_, direct_.id).msg.FindGroups(ipp::GroupTag::kJob).size();
  };
  // The job is 4 minutes old here and still waiting; with the next step it is 6 minutes old and
  // past its time.
  now += std::chrono::minutes(4);
  EXPECT_EQ(listed("not-completed"), 1u);
  now += std::chrono::minutes(2);
  // No other request comes between the clock's step and this one, so the first Get-Jobs after the
  // deadline must already show the job as ended.
  EXPECT_EQ(listed("not-completed"), 0u);
  EXPECT_EQ(listed("completed"), 1u);
  auto job = store_->IPPJob(kCtx, n);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "failed");
  EXPECT_EQ(job->detail, "no document within 5 minutes of Create-Job");
  ipp::Message m = Request(ipp::kSendDocument);
  add(Op(m), "document-format", ValueTag::kMimeMediaType, "application/pdf");
  Op(m).Add("job-id", ipp::Value::Integer(n));
  Op(m).Add("last-document", ipp::Value::Boolean(true));
  Reply late = Send(m, &alice_, direct_.id, "%PDF-1.4 late");
  EXPECT_EQ(late.msg.code, ipp::kClientErrorNotPossible);
}

// A printer that offers raster says how to make it: the PPD's resolutions,
// default first, grey and colour as its colour model allows, and the back
// side normal; a printer without PPD that takes raster, 300 dpi.
TEST_F(IPPEndpoint, RasterIsOfferedWithWhatAClientNeedsToMakeIt) {
  // The default of 600 dpi stands second in the PPD. The answer must put it first and leave the
  // others in their order: 600, 300, then 1200 by 600.
  const std::string colour = drivers::testing::PPDText(
      "Acme", "Raster 5",
      "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*DefaultColorModel: RGB\n*ColorModel Gray: \"\"\n"
      "*ColorModel RGB: \"\"\n*DefaultResolution: 600dpi\n*Resolution 300dpi/300 DPI: \"\"\n"
      "*Resolution 600dpi/600 DPI: \"\"\n*Resolution 1200x600dpi/1200x600 DPI: \"\"\n");
  // Says nothing about resolution and has no colour. It is expected to offer 300 dpi and grey
  // alone.
  const std::string mono = drivers::testing::PPDText("Acme", "Mono 6", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n"
                                                                       "*ColorDevice: False\n");
  ASSERT_NO_FATAL_FAILURE(ImportPPDs({{"duplex.ppd", kDuplexPPD}, {"colour.ppd", colour}, {"mono.ppd", mono}}));
  auto ppd = [&](const std::string& model) {
    for (const auto& p : catalog_->Search("", "")) {
      if (p.model == model) return p.id;
    }
    ADD_FAILURE() << model;
    return std::string();
  };
  using R = ipp::Resolution;
  // For a printer with a PPD, raster has to go through the filters and is offered only where they
  // take it. The printer without PPD takes it directly, so its case does not depend on this.
  const bool chain = drivers::TakesRaster();
  const struct {
    queue::Printer printer;
    bool raster;
    // The third number is the unit, 3 for dots per inch.
    std::vector<R> resolutions;
    std::vector<std::string> types;
  } cases[] = {
      {Add("Colour raster", ppd("Raster 5")), chain, {{600, 600, 3}, {300, 300, 3}, {1200, 600, 3}}, {"sgray_8", "srgb_8"}},
      {Add("Mono raster", ppd("Mono 6")), chain, {{300, 300, 3}}, {"sgray_8"}},
      {Add("Direct raster", "", "image/pwg-raster"), true, {{300, 300, 3}}, {"sgray_8", "srgb_8"}},
      {direct_, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer.name);
    // The printers added above have no access entry, so admin_ asks.
    Reply r = Send(Request(ipp::kGetPrinterAttributes), &admin_, c.printer.id);
    const ipp::Group* g = r.msg.FindGroup(ipp::GroupTag::kPrinter);
    ASSERT_NE(g, nullptr) << r.message();
    bool offered = false;
    for (const ipp::Value* v : g->Values("document-format-supported")) offered = offered || *v->AsString() == "image/pwg-raster";
    EXPECT_EQ(offered, c.raster);
    std::vector<R> resolutions;
    for (const ipp::Value* v : g->Values("pwg-raster-document-resolution-supported")) resolutions.push_back(*v->AsResolution());
    // A printer that does not offer raster must not describe it either; then all three raster
    // attributes are expected to be missing.
    EXPECT_EQ(resolutions, c.raster ? c.resolutions : std::vector<R>{});
    std::vector<std::string> types;
    for (const ipp::Value* v : g->Values("pwg-raster-document-type-supported")) types.emplace_back(*v->AsString());
    EXPECT_EQ(types, c.raster ? c.types : std::vector<std::string>{});
    EXPECT_EQ(strAttr(*g, "pwg-raster-document-sheet-back"), c.raster ? "normal" : "");
  }
}

// The port is written out in each result, because a client fills in 631 for an ipp URI that has
// none. http without a port becomes 80 and https 443. The scheme may be in capitals, a path stays,
// and the brackets of an IPv6 address are kept.
TEST(IPPURIs, TheIPPFormOfTheBaseURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8631", "ipp://127.0.0.1:8631"},
      {"https://print.corp.example", "ipps://print.corp.example:443"},
      {"http://print.corp.example/zivudez", "ipp://print.corp.example:80/zivudez"},
      {"HTTPS://[2001:db8::1]", "ipps://[2001:db8::1]:443"},
      {"http://[::1]:631", "ipp://[::1]:631"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(ippBaseURI(base), want) << base;
}

TEST_F(IPPEndpoint, JobLookupByIdPathAndURI) {
  std::vector<int32_t> n;
  // Each of the four has its part: n[1] is canceled by path, n[2] by job-uri and n[3] by the
  // administrator, while n[0] outlasts the refusals and is claimed at the end.
  for (int i = 0; i < 4; ++i) n.push_back(JobNumber(Print(alice_)));
  // Whatever scheme and host the client names.
  const std::string uri = "ipps://other.host:631/ipp/printers/" + direct_.id;
  // The job can be named in three places: the job-id attribute, the path and the job-uri
  // attribute. An argument left empty is not sent, so each way can be tried alone or against
  // another.
  auto cancel = [&](const auth::Identity& who, std::optional<int32_t> id, std::string path, std::string job_uri) {
    ipp::Message m = Request(ipp::kCancelJob);
    if (id) Op(m).Add("job-id", ipp::Value::Integer(*id));
    if (!job_uri.empty()) add(Op(m), "job-uri", ValueTag::kUri, job_uri);
    return Send(m, &who, direct_.id, "", {}, {}, path);
  };
  auto s = [](int32_t v) { return std::to_string(v); };
  // Path and attribute name two different jobs that both exist and belong to alice_. Neither is
  // preferred, as canceling the wrong one could not be undone.
  EXPECT_EQ(cancel(alice_, n[0], "/jobs/" + s(n[1]), "").message(), "job identifier mismatch");
  EXPECT_EQ(cancel(alice_, std::nullopt, "/jobs/x1", "").message(), "job identifier mismatch");
  EXPECT_EQ(cancel(bob_, n[0], "", "").message(), "job not found");
  // The job exists, but the URI places it on another printer. It has to stay uncanceled, for n[2]
  // is canceled further down by its proper URI.
  EXPECT_EQ(cancel(alice_, std::nullopt, "", "ipp://other.host/ipp/printers/" + duplex_.id + "/jobs/" + s(n[2])).message(),
            "job not found");
  Reply by_path = cancel(alice_, std::nullopt, "/jobs/" + s(n[1]), "");
  EXPECT_EQ(by_path.msg.code, 0) << by_path.message();
  // State 7 is canceled in the standard.
  EXPECT_EQ(intAttr(*by_path.msg.FindGroup(ipp::GroupTag::kJob), "job-state"), 7);
  EXPECT_EQ(JobState(by_path), "job-canceled-by-user");
  EXPECT_EQ(JobNumber(cancel(alice_, std::nullopt, "", uri + "/jobs/" + s(n[2]))), n[2]);
  EXPECT_EQ(cancel(admin_, n[3], "", "").msg.code, 0);
  // The job is already canceled by the administrator, so alice_ may see it but can no longer
  // cancel it.
  EXPECT_EQ(cancel(alice_, n[3], "", "").message(), "only queued jobs can be canceled");

  // Another printer's job is not found here.
  ipp::Message get = Request(ipp::kGetJobAttributes);
  Op(get).Add("job-id", ipp::Value::Integer(n[0]));
  // admin_ may use both printers and see every job, so the printer in the path is the only reason
  // not to find it.
  EXPECT_EQ(Send(get, &admin_, duplex_.id).message(), "job not found");
  EXPECT_EQ(JobState(Send(get, &alice_, direct_.id)), "job-queued");

  // A job whose document is being sent cannot be canceled.
  auto claimed = store_->Claim(kCtx);
  // Three of the four jobs are canceled, so the one that can be claimed is n[0].
  ASSERT_TRUE(claimed) << claimed.error().message();
  // Marks the claimed job as on its way to the printer, the point from which a cancel would come
  // too late.
  ASSERT_TRUE(store_->Sending(kCtx, claimed->id));
  EXPECT_EQ(cancel(alice_, n[0], "", "").msg.code, 0x0404);
}

TEST_F(IPPEndpoint, GetJobsByWhichJobs) {
  // One job in each state that counts: queued, processing, submitted,
  // failed, canceled, held, unknown; and one of another owner.
  auto state_of = [&](int32_t n) { return store_->IPPJob(kCtx, n)->state; };
  // Each job is claimed before the next one is printed, so Claim has just one to choose from and
  // the test knows which it took. This one ends as submitted; the job left in processing is
  // `busy`.
  int32_t processing = JobNumber(Print(alice_));
  ASSERT_TRUE(store_->Claim(kCtx));
  // Claim and Finish work with the store's own id, so the client's number is looked up first. The
  // fields begin with the final state and its detail.
  ASSERT_TRUE(store_->Finish(kCtx, store_->IPPJob(kCtx, processing)->id, {"submitted", "ok", ""}));
  int32_t failed = JobNumber(Print(alice_));
  ASSERT_TRUE(store_->Claim(kCtx));
  ASSERT_TRUE(store_->Finish(kCtx, store_->IPPJob(kCtx, failed)->id, {"failed", "no", ""}));
  int32_t unknown = JobNumber(Print(alice_));
  ASSERT_TRUE(store_->Claim(kCtx));
  ASSERT_TRUE(store_->Finish(kCtx, store_->IPPJob(kCtx, unknown)->id, {"unknown", "?", ""}));
  // Claimed and never finished, so it stays in processing. The jobs printed after it are not
  // claimed and stay queued unless canceled.
  int32_t busy = JobNumber(Print(alice_));
  ASSERT_TRUE(store_->Claim(kCtx));
  int32_t queued = JobNumber(Print(alice_));
  int32_t canceled = JobNumber(Print(alice_));
  ASSERT_TRUE(store_->Cancel(kCtx, store_->IPPJob(kCtx, canceled)->id));
  ipp::Message create = Request(ipp::kCreateJob);
  // Create-Job without a document leaves the job held.
  int32_t held = JobNumber(Send(create, &alice_, direct_.id));
  int32_t bobs = JobNumber(Print(bob_));
  ASSERT_EQ(state_of(processing), "submitted");
  ASSERT_EQ(state_of(busy), "processing");

  // An empty `which` leaves the attribute out, to try the default. The numbers are collected in a
  // set, so the order of the jobs is not checked here.
  auto list = [&](const auth::Identity& who, std::string which) {
    ipp::Message m = Request(ipp::kGetJobs);
    if (!which.empty()) add(Op(m), "which-jobs", ValueTag::kKeyword, which);
    Reply r = Send(m, &who, direct_.id);
    EXPECT_EQ(r.msg.code, 0) << r.message();
    std::set<int32_t> out;
    for (const ipp::Group* g : r.msg.FindGroups(ipp::GroupTag::kJob)) out.insert(intAttr(*g, "job-id"));
    return out;
  };
  using Set = std::set<int32_t>;
  // Without which-jobs the answer is that of not-completed. A held job counts among these, and
  // bob_'s queued job is missing because alice_ sees her own alone.
  EXPECT_EQ(list(alice_, ""), (Set{busy, queued, held}));
  EXPECT_EQ(list(alice_, "not-completed"), (Set{busy, queued, held}));
  EXPECT_EQ(list(alice_, "completed"), (Set{processing, failed, unknown, canceled}));
  EXPECT_EQ(list(alice_, "all"), (Set{processing, failed, unknown, busy, queued, canceled, held}));
  EXPECT_EQ(list(admin_, ""), (Set{busy, queued, held, bobs}));
  // A job whose outcome is unknown has ended for the client: aborted.
  ipp::Message get = Request(ipp::kGetJobAttributes);
  Op(get).Add("job-id", ipp::Value::Integer(unknown));
  Reply shown = Send(get, &alice_, direct_.id);
  // State 8 is aborted in the standard. A client that waits for the end of its job needs a final
  // state even when the outcome could not be learned.
  EXPECT_EQ(intAttr(*shown.msg.FindGroup(ipp::GroupTag::kJob), "job-state"), 8);
  EXPECT_EQ(JobState(shown), "aborted-by-system");
  // The detail given to Finish reaches the client unchanged.
  EXPECT_EQ(JobState(shown, "job-state-message"), "?");
  EXPECT_TRUE(list(bob_, "completed").empty());
}

// Get-Jobs answers job-id and job-uri unless requested-attributes names
// more, at most `limit` jobs, an administrator's own alone under my-jobs;
// the job times are Unix seconds, as the printer's up time is, no-value
// until there is one.
TEST_F(IPPEndpoint, GetJobsAnswersWhatItIsAskedFor) {
  const base::SysTime now = base::Now();
  server_.IPPClock = [&] { return now; };
  // Finished before the next job is printed, so Claim can only take this one. It is the job that
  // has all its times; the two after it are never processed.
  const int32_t sent = JobNumber(Print(alice_));
  ASSERT_TRUE(store_->Claim(kCtx));
  ASSERT_TRUE(store_->Finish(kCtx, store_->IPPJob(kCtx, sent)->id, {"submitted", "ok", ""}));
  const int32_t queued = JobNumber(Print(alice_));
  const int32_t admins = JobNumber(Print(admin_));
  // The lists below expect the highest number first, as the latest job, so the numbers have to
  // rise.
  ASSERT_GT(admins, queued);

  // Asks for jobs of all states unless `fill` says more. The groups are copied out because the
  // answer they belong to ends with the call.
  auto list = [&](const auth::Identity& who, std::function<void(ipp::Message&)> fill) {
    ipp::Message m = Request(ipp::kGetJobs);
    add(Op(m), "which-jobs", ValueTag::kKeyword, "all");
    fill(m);
    Reply r = Send(m, &who, direct_.id);
    EXPECT_EQ(r.msg.code, 0) << r.message();
    std::vector<ipp::Group> groups;
    for (const ipp::Group* g : r.msg.FindGroups(ipp::GroupTag::kJob)) groups.push_back(*g);
    return groups;
  };
  using List = std::vector<std::string>;
  auto ids = [](const std::vector<ipp::Group>& groups) {
    std::vector<int32_t> out;
    for (const ipp::Group& g : groups) out.push_back(intAttr(g, "job-id"));
    return out;
  };
  for (const ipp::Group& g : list(admin_, [](ipp::Message&) {})) EXPECT_EQ(Names(g), (List{"job-id", "job-uri"}));
  // Three jobs exist, and the limit of 2 keeps the two newest, not the two oldest.
  EXPECT_EQ(ids(list(admin_, [](ipp::Message& m) { Op(m).Add("limit", ipp::Value::Integer(2)); })),
            (std::vector<int32_t>{admins, queued}));
  // An administrator is otherwise shown everybody's jobs, as the case before this one shows.
  EXPECT_EQ(ids(list(admin_, [](ipp::Message& m) { Op(m).Add("my-jobs", ipp::Value::Boolean(true)); })),
            (std::vector<int32_t>{admins}));
  auto named = list(alice_, [](ipp::Message& m) {
    Op(m).Add("requested-attributes", {ipp::Value::Keyword("job-name"), ipp::Value::Keyword("job-state")});
  });
  ASSERT_EQ(named.size(), 2u);
  // The names asked for replace the default pair and are not added to it, so job-id is absent.
  EXPECT_EQ(Names(named[0]), (List{"job-name", "job-state"}));

  auto all = list(alice_, [](ipp::Message& m) { add(Op(m), "requested-attributes", ValueTag::kKeyword, "all"); });
  ASSERT_EQ(ids(all), (std::vector<int32_t>{queued, sent}));
  const int32_t seconds = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  for (const ipp::Group& g : all) {
    EXPECT_EQ(intAttr(g, "job-printer-up-time"), seconds);
    // The up time must match the test's clock to the second, but the time of creation is given 60
    // seconds of leeway around it.
    EXPECT_NEAR(intAttr(g, "time-at-creation"), seconds, 60);
  }
  // The first group is the queued job. Its times are present with a value that says there is none
  // yet, instead of being left out or sent as 0, which would be a date.
  ASSERT_NE(all[0].Find("time-at-processing"), nullptr);
  EXPECT_TRUE(all[0].Find("time-at-processing")->values.at(0).IsOutOfBand());
  EXPECT_TRUE(all[0].Find("time-at-completed")->values.at(0).IsOutOfBand());
  // Whole seconds are compared, and all three steps may fall within the same one, so equal times
  // are right as well.
  EXPECT_GE(intAttr(all[1], "time-at-processing"), intAttr(all[1], "time-at-creation"));
  EXPECT_GE(intAttr(all[1], "time-at-completed"), intAttr(all[1], "time-at-processing"));
  // The printer's up time is on the same clock.
  Reply described = Send(Request(ipp::kGetPrinterAttributes), &alice_, direct_.id);
  const ipp::Group* printer = described.msg.FindGroup(ipp::GroupTag::kPrinter);
  ASSERT_NE(printer, nullptr);
  // A client works out how long ago something happened by subtracting a job time from the up time.
  // That gives sense only if both count from the same start.
  EXPECT_EQ(intAttr(*printer, "printer-up-time"), seconds);
}

}  // namespace
}  // namespace zivudez::server
