// Printer access rules, print preferences and the REST upload checks, on a
// fresh SQLite job store with callers placed in the request context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "internal/server/catalog_test_fixture.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/httptest.h"

namespace zivudez::server {
namespace {

// Holds what As copies out of the response recorder, so a test can go on comparing status, text
// and headers after the request and the recorder are gone.
struct Answer {
  int status;
  std::string body;
  http::Header header;
};

// A body that declares a length it never delivers.
class DeclaredBody final : public http::Body {
 public:
  // The counter belongs to the test, because As moves the body into a request that is destroyed
  // before As returns. It must outlive the body.
  DeclaredBody(uint64_t n, int* reads) : n_(n), reads_(reads) {}
  // Zero bytes reads as the end of the body, so a handler that did read would find nothing, and
  // the counter would show that it had tried.
  base::Result<size_t> Read(void*, size_t) override {
    ++*reads_;
    return size_t{0};
  }
  std::optional<uint64_t> Length() const override { return n_; }

 private:
  uint64_t n_;
  int* reads_;
};

// Offers A4, the default, and A3, and no other size. The preference tests lean on both halves: A3
// has to be accepted and Letter refused.
const std::string kPPD = drivers::testing::PPDText(
    "Acme", "Laser 9", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*PageSize A3: \"x\"\n");

// Gives every test one imported PPD and two printers, raw without a PPD and laser with it. Neither
// gets an access rule here, so an ordinary user sees no printer until the test calls SetAccess.
class PrinterRules : public CatalogFrontEndTest {
 protected:
  void SetUp() override {
    CatalogFrontEndTest::SetUp();
    // A fatal assertion inside a helper leaves only that helper. The macro stops SetUp as well,
    // before it goes on with a catalogue that holds no profile.
    ASSERT_NO_FATAL_FAILURE(ImportPPDs({{"acme.ppd", kPPD}}));
    // With exactly one profile in the catalogue, index 0 below can only be the Acme one.
    ASSERT_EQ(catalog_->Search("", "").size(), 1u);
    ppd_id_ = catalog_->Search("", "")[0].id;
    raw_ = Add("raw", "");
    ppd_ = Add("laser", ppd_id_);
  }

  // Writes straight to the store, past the checks of POST /api/printers, so a test can also
  // register a printer whose PPD id the catalogue does not know. The returned copy carries the id
  // that the routes need.
  queue::Printer Add(const std::string& name, const std::string& ppd) {
    queue::Printer p;
    p.name = name;
    p.uri = "socket://127.0.0.1:9100";
    p.formats = {"application/pdf"};
    p.ppd_id = ppd;
    auto added = store_->AddPrinter(base::Background(), p);
    EXPECT_TRUE(added) << added.error().message();
    return *added;
  }

  // Sends one request through the server's handler in process, without a socket. A null identity
  // leaves the caller anonymous, and raw_body, when given, replaces body.
  Answer As(const auth::Identity* who, std::string method, const std::string& target, std::string body = "",
            std::vector<http::Header::Field> headers = {}, std::unique_ptr<http::Body> raw_body = nullptr) {
    auto req = http::Request::New(std::move(method), target);
    EXPECT_TRUE(req) << target;
    req->host = "zivudez.test";
    req->header.Set("Host", "zivudez.test");
    for (auto& [k, v] : headers) req->header.Set(k, v);
    if (raw_body) {
      req->SetBody(std::move(raw_body));
    } else {
      req->SetBody(std::make_unique<http::StringBody>(std::move(body)));
    }
    // The identity goes directly into the context, where the access checks look for it, so no
    // sign-in takes part in these tests.
    if (who != nullptr) req->context = WithIdentity(req->context, *who);
    http::ResponseRecorder w;
    handler_(*req, w);
    return {w.status(), w.body(), w.sent_header()};
  }

  // For calling the server's methods directly, without routing. These requests differ in nothing
  // but the identity, so a different result for two of them comes from who is asking.
  http::Request Bare(const auth::Identity* who) {
    auto req = http::Request::New("GET", "/");
    if (who != nullptr) req->context = WithIdentity(req->context, *who);
    return std::move(*req);
  }

  std::string ppd_id_;
  queue::Printer raw_, ppd_;
  const auth::Identity admin_{"local-admin", true, {}};
  // Alice can be let in by name or through this group; Bob has no group, so only his name or a
  // public printer lets him in.
  const auth::Identity alice_{"alice@corp.example", false, {"CN=Printing,OU=Groups,DC=corp,DC=example"}};
  const auth::Identity bob_{"bob@corp.example", false, {}};
};

// Needs no fixture, because the rule is judged from its own text, without a server or a store.
TEST(ValidateAccess, LimitsAndForms) {
  // Repeats one item n times, so the passing case of 100 and 100 also shows that duplicates are
  // accepted and that users and groups are counted separately.
  auto many = [](size_t n, const std::string& item) { return std::vector<std::string>(n, item); };
  const std::string dn_prefix = "CN=";
  const std::string dn_suffix = ",DC=example";
  // Pads the name so that the whole DN has the wanted length: for 2048 it takes off 3 for the
  // prefix and 11 for the suffix and writes 2034 letters. A total under 14 would wrap around, as
  // the sizes are unsigned.
  auto dn_of = [&](size_t total) {
    return dn_prefix + std::string(total - dn_prefix.size() - dn_suffix.size(), 'g') + dn_suffix;
  };
  // The cases sit on both sides of each limit: 100 entries pass and 101 fail, a user of 252 + 2 =
  // 254 bytes passes and one of 255 fails, a DN of 2048 bytes passes and one of 2049 fails. The
  // user with a NUL byte is built with an explicit length of 4, since a plain literal would end
  // before that byte.
  struct Case {
    queue::PrinterAccess access;
    std::string error;  // "" passes
  } cases[] = {
      {{false, many(100, "a@b"), many(100, "CN=x,DC=y")}, ""},
      {{false, many(101, "a@b"), {}}, "слишком много правил доступа"},
      {{false, {}, many(101, "CN=x")}, "слишком много правил доступа"},
      {{false, {std::string(252, 'u') + "@x"}, {}}, ""},
      {{false, {std::string(253, 'u') + "@x"}, {}}, "нужен UPN пользователя"},
      {{false, {"alice"}, {}}, "нужен UPN пользователя"},
      {{false, {"alice@x\n"}, {}}, "нужен UPN пользователя"},
      {{false, {std::string("a@x\0", 4)}, {}}, "нужен UPN пользователя"},
      {{false, {}, {dn_of(2048)}}, ""},
      {{false, {}, {dn_of(2049)}}, "слишком длинный DN группы"},
      {{false, {}, {"not a dn"}}, "нужен полный DN группы"},
      {{false, {}, {""}}, "нужен полный DN группы"},
      // Users are all examined before any group.
      {{false, {"nobody"}, {"not a dn"}}, "нужен UPN пользователя"},
  };
  for (const Case& c : cases) {
    base::Status st = validateAccess(c.access);
    // The trace is cut to 20 characters to keep the very long users out of the output.
    EXPECT_EQ(st ? "" : st.error().message(), c.error)
        << (c.access.users.empty() ? "" : c.access.users[0].substr(0, 20));
  }
}

TEST_F(PrinterRules, WhoMayUseWhichPrinter) {
  // The rule spells the user in capitals and the identity in small letters, so Alice gets in only
  // if the comparison ignores case.
  ASSERT_TRUE(store_->SetAccess(base::Background(), raw_.id, false, {"ALICE@corp.example"}, {}));
  // The store takes the malformed group as it is. It comes first on purpose: a rule that cannot be
  // parsed must not keep the next one from matching, and that one differs from Alice's group in
  // case alone.
  ASSERT_TRUE(store_->SetAccess(base::Background(), ppd_.id, false, {},
                                {"not a dn", "cn=printing,ou=groups,dc=CORP,dc=example"}));
  auth::Identity carol{"carol@corp.example", false, {"CN=Printing,OU=Groups,DC=corp,DC=example"}};
  // Dave carries exactly the malformed text of the rule, so a plain string comparison would let
  // him in.
  auth::Identity dave{"dave@corp.example", false, {"not a dn"}};
  http::Request as_admin = Bare(&admin_), as_alice = Bare(&alice_), as_bob = Bare(&bob_), as_carol = Bare(&carol),
                as_dave = Bare(&dave), nobody = Bare(nullptr);
  // Keeps the order of the list, so the expected vectors check that too: laser comes before raw
  // although raw was added first.
  auto names = [&](const http::Request& req) {
    std::vector<std::string> out;
    auto list = server_.visiblePrinters(req);
    EXPECT_TRUE(list);
    for (auto& p : *list) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(as_admin), (std::vector<std::string>{"laser", "raw"}));
  EXPECT_EQ(names(as_alice), (std::vector<std::string>{"laser", "raw"}));  // by name and by group
  EXPECT_EQ(names(as_carol), (std::vector<std::string>{"laser"}));        // by group only
  EXPECT_EQ(names(as_bob), std::vector<std::string>{});
  EXPECT_EQ(names(as_dave), std::vector<std::string>{});  // an unparsable DN matches nothing
  EXPECT_EQ(names(nobody), std::vector<std::string>{});

  // The requests built above are used again after this change, which shows that the rules are read
  // at each call and not kept with the request.
  ASSERT_TRUE(store_->SetAccess(base::Background(), raw_.id, true, {}, {}));
  EXPECT_EQ(names(as_bob), (std::vector<std::string>{"raw"}));
  EXPECT_FALSE(server_.allowedPrinter(nobody, raw_));  // public is not anonymous
  // Passes the public flag by hand, so the refusal of an anonymous caller is checked apart from
  // any stored rule.
  EXPECT_FALSE(server_.allowedAccess(nobody, true, {}, {}));

  // Through the routes: a printer one may not use reads as missing; the
  // list is [] rather than absent.
  EXPECT_EQ(As(&bob_, "GET", "/api/printers/" + ppd_.id + "/preferences").body, "printer not found\n");
  EXPECT_EQ(As(&bob_, "GET", "/api/printers/nope/preferences").status, 404);
  // Takes back the public rule set above; otherwise Bob's list would still hold raw.
  ASSERT_TRUE(store_->SetAccess(base::Background(), raw_.id, false, {}, {}));
  EXPECT_EQ(As(&bob_, "GET", "/api/printers").body, "[]\n");
}

TEST_F(PrinterRules, AccessRoutes) {
  // A printer whose rule was never set answers with a closed, empty rule and not with an error, so
  // a client can tell it from an unknown printer.
  Answer never_set = As(&admin_, "GET", "/api/printers/" + raw_.id + "/access");
  EXPECT_EQ(never_set.body, "{\"public\":false,\"users\":[],\"groups\":[]}\n");
  EXPECT_EQ(As(&admin_, "GET", "/api/printers/nope/access").body, "printer not found\n");

  // The keys stand in the order in which the server writes them, because the answers are compared
  // as text. The mixed case of the user has to survive: case is ignored when matching, not folded
  // when storing.
  std::string rule = R"({"public":false,"users":["Alice@Corp.Example"],"groups":["CN=P,DC=x"]})";
  Answer put = As(&admin_, "PUT", "/api/printers/" + raw_.id + "/access", rule);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, rule + "\n");  // stored as sent
  EXPECT_EQ(As(&admin_, "GET", "/api/printers/" + raw_.id + "/access").body, rule + "\n");

  // Each refusal has its own cause: an unknown printer with a valid rule, a user without a domain,
  // a field the rule does not have, and a second JSON value after the first.
  struct Case {
    std::string target, body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/printers/nope/access", rule, 404, "not found\n"},
      {"/api/printers/" + raw_.id + "/access", R"({"users":["bob"]})", 400, "нужен UPN пользователя\n"},
      {"/api/printers/" + raw_.id + "/access", R"({"owner":"x"})", 400, "invalid JSON\n"},
      {"/api/printers/" + raw_.id + "/access", "{} {}", 400, "expected one JSON object\n"},
  };
  for (const Case& c : cases) {
    Answer a = As(&admin_, "PUT", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
}

TEST_F(PrinterRules, PreferencesAreStoredResolved) {
  // Without this Alice could not reach the printer, and every request below would end in "printer
  // not found".
  ASSERT_TRUE(store_->SetAccess(base::Background(), ppd_.id, true, {}, {}));
  const std::string path = "/api/printers/" + ppd_.id + "/preferences";
  Answer put = As(&alice_, "PUT", path, R"({"media":"iso_a3_297x420mm","follow_me":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  // Reads the row from the store and not through the route, to see what was really kept for this
  // user and printer.
  auto stored = store_->Preferences(base::Background(), alice_.user, ppd_.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->media, "iso_a3_297x420mm");
  // The request asked for follow_me and was accepted, yet the flag is dropped and does not become
  // part of the saved preferences.
  EXPECT_FALSE(stored->follow_me);
  EXPECT_FALSE(stored->sides.empty());  // the printer's defaults filled in
  EXPECT_FALSE(stored->color.empty());
  // The answer to the PUT is the resolved options as stored, not an echo of the request, which
  // named neither sides nor color.
  EXPECT_EQ(put.body, base::EncodeJSON(base::ToJson(*stored)));

  Answer get = As(&alice_, "GET", path);
  ASSERT_EQ(get.status, 200);
  auto answer = base::ParseJSON(get.body);
  ASSERT_TRUE(answer);
  // A3 here is the saved choice winning over the PPD's default, A4.
  EXPECT_EQ((*answer)["options"]["media"], "iso_a3_297x420mm");
  EXPECT_EQ((*answer)["capabilities"]["editable"], true);

  Answer refused = As(&alice_, "PUT", path, R"({"media":"na_letter_8.5x11in"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "бумага, дуплекс или цвет не поддерживаются выбранным PPD\n");
  // Copies are no preference: a saved number would multiply every job.
  Answer copies = As(&alice_, "PUT", path, R"({"copies":5})");
  EXPECT_EQ(copies.status, 400);
  EXPECT_EQ(copies.body, "invalid JSON\n");
  // The two refused requests changed nothing: the row still has the copies value it had after the
  // first PUT.
  EXPECT_EQ(store_->Preferences(base::Background(), alice_.user, ppd_.id)->copies, 0);

  // A printer without PPD offers A4, one-sided, colour.
  ASSERT_TRUE(store_->SetAccess(base::Background(), raw_.id, true, {}, {}));
  auto direct = base::ParseJSON(As(&bob_, "GET", "/api/printers/" + raw_.id + "/preferences").body);
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)["capabilities"]["media"].size(), 1u);
  EXPECT_EQ((*direct)["capabilities"]["editable"], false);
  // The only medium this printer offers is A4, so asking for A3 is refused just as an unsupported
  // size is with a PPD.
  EXPECT_EQ(As(&bob_, "PUT", "/api/printers/" + raw_.id + "/preferences", R"({"media":"iso_a3_297x420mm"})").status,
            400);
}

TEST_F(PrinterRules, UnreadablePPDTakesJobsThatAskForNothing) {
  // No profile in the catalogue has this id, so the printer is registered but its PPD cannot be
  // loaded.
  queue::Printer gone = Add("gone", std::string(64, 'a'));
  http::Request req = Bare(&alice_);
  // Empty options need nothing from the PPD, so they pass and come back empty, without defaults
  // filled in.
  auto nothing = server_.effectiveOptions(req, gone, {});
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, queue::PrintOptions{});
  queue::PrintOptions a3;
  // A single wish is enough to fail, because without the PPD nothing can confirm that the printer
  // supports it.
  a3.media = "iso_a3_297x420mm";
  EXPECT_FALSE(server_.effectiveOptions(req, gone, a3));
  // Done last, since the server has no catalogue from here on. The laser printer names a PPD, so
  // its capabilities must end in an error and not in a null dereference.
  server_.Catalog = nullptr;
  auto no_catalog = server_.capabilities(ppd_);
  ASSERT_FALSE(no_catalog);
  EXPECT_EQ(no_catalog.error().message(), "каталог PPD недоступен");
}

TEST(MediaType, ParsesAndRefuses) {
  // Parameters are checked but left out of the result, so one bad parameter refuses the whole
  // value. A semicolon inside quotes does not separate, and "a=1; A=2" is a duplicate because
  // parameter names ignore case.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"application/pdf", "application/pdf"},
      {"Application/PDF; charset=UTF-8", "application/pdf"},
      {"image/png;q=\"a;b\"", "image/png"},
      {"", std::nullopt},
      {"application", std::nullopt},
      {"application/", std::nullopt},
      {"/pdf", std::nullopt},
      {"application/pdf extra", std::nullopt},
      {"application/pdf; =x", std::nullopt},
      {"application/pdf; a=\"open", std::nullopt},
      {"application/pdf ; charset = utf-8", "application/pdf"},
      {"application/pdf; a=1; A=2", std::nullopt},
      {"application/pdf; a*1=x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMediaType(c.in), c.out) << c.in;
}

TEST_F(PrinterRules, UploadChecksInOrder) {
  // Only raw is opened. Laser stays closed to Bob, which the "not allowed" case needs.
  ASSERT_TRUE(store_->SetAccess(base::Background(), raw_.id, true, {}, {}));
  const std::string ok = "/api/jobs?printer=" + raw_.id;
  const std::string pdf = "%PDF-1.7\n";
  // The title limit is met from both sides: 256 characters fail here and 255 pass in the accepted
  // upload below. In the case that is not UTF-8, byte C3 needs a continuation byte from 80 to BF,
  // and 28 is none.
  struct Case {
    std::string what, target, type, body;
    int status;
    std::string text;
  } cases[] = {
      {"no type", ok, "", pdf, 400, "valid Content-Type required\n"},
      {"long title", ok + "&title=" + std::string(256, 't'), "application/pdf", pdf, 400, "invalid title\n"},
      {"line feed", ok + "&title=a%0Ab", "application/pdf", pdf, 400, "invalid title\n"},
      {"not UTF-8", ok + "&title=%C3%28", "application/pdf", pdf, 400, "invalid title\n"},
      {"unknown printer", "/api/jobs?printer=nope", "application/pdf", pdf, 404, "printer not found\n"},
      {"not allowed", "/api/jobs?printer=" + ppd_.id, "application/pdf", pdf, 404, "printer not found\n"},
      {"format", ok, "image/png", pdf, 415, "document format not accepted by printer\n"},
      {"media", ok + "&media=iso_a3_297x420mm", "application/pdf", pdf, 400,
       "бумага, дуплекс или цвет не поддерживаются выбранным PPD\n"},
      {"empty", ok, "application/pdf", "", 400, "document could not be accepted\n"},
  };
  for (const Case& c : cases) {
    // The first case sends an empty Content-Type rather than leaving the header out.
    Answer a = As(&bob_, "POST", c.target, c.body, {{"Content-Type", c.type}});
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.text) << c.what;
  }

  // A declared length over the limit is refused unread.
  int reads = 0;
  // The declared length is 100 × 1024 × 1024 + 1, one byte more than 100 MiB.
  Answer big = As(&bob_, "POST", ok, "", {{"Content-Type", "application/pdf"}},
                  std::make_unique<DeclaredBody>(104857601, &reads));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "document exceeds size limit\n");
  // No read at all means the refusal came from the declared length alone.
  EXPECT_EQ(reads, 0);

  // The watermark policy comes before the printer.
  base::Json policy = base::Json::object();
  policy["enabled"] = true;
  ASSERT_TRUE(store_->SetSetting(base::Background(), "watermark", policy));
  // The printer does not exist either, so a 415 where a 404 would be expected proves which check
  // runs first.
  Answer png = As(&bob_, "POST", "/api/jobs?printer=nope", "x", {{"Content-Type", "image/png"}});
  EXPECT_EQ(png.status, 415);
  EXPECT_EQ(png.body, "Обязательный watermark поддерживает только PDF\n");

  // Accepted: 201, Location, compact JSON without a newline.
  Answer accepted = As(&bob_, "POST", ok + "&title=" + std::string(255, 't'), pdf,
                       {{"Content-Type", "APPLICATION/PDF; charset=binary"}});
  // The policy is still switched on, and the PDF passes it. The type was sent in capitals with a
  // parameter, while the job below records the plain lower-case form.
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  auto job = base::ParseJSON(accepted.body);
  ASSERT_TRUE(job);
  EXPECT_EQ(accepted.header.Get("Location"), "/api/jobs/" + (*job)["id"].get<std::string>());
  EXPECT_NE(accepted.body.back(), '\n');
  EXPECT_EQ((*job)["format"], "application/pdf");
  EXPECT_EQ((*job)["owner"], bob_.user);
  // The upload named no medium, so this is the default of a printer without a PPD.
  EXPECT_EQ((*job)["options"]["media"], "iso_a4_210x297mm");
}

TEST_F(PrinterRules, JobsAreTheirOwners) {
  // Bob may use the printer, so the refusals below come from who owns the job and not from access
  // to the printer.
  ASSERT_TRUE(store_->SetAccess(base::Background(), raw_.id, true, {}, {}));
  auto job = store_->SubmitOptions(base::Background(), raw_.id, alice_.user, "mine", "application/pdf",
                                   queue::StringReader("%PDF"), {});
  ASSERT_TRUE(job);
  const std::string path = "/api/jobs/" + job->id;
  EXPECT_EQ(As(&bob_, "GET", path).body, "job not found\n");
  EXPECT_EQ(As(&bob_, "GET", path + "/events").status, 404);
  // Alice's own cancel succeeds further down, which it could not do if this attempt had changed
  // the job.
  EXPECT_EQ(As(&bob_, "POST", path + "/cancel").status, 404);
  EXPECT_EQ(As(&bob_, "GET", "/api/jobs").body, "[]\n");
  EXPECT_EQ(As(&admin_, "GET", path).status, 200);
  EXPECT_EQ(As(&alice_, "GET", path).status, 200);
  auto events = base::ParseJSON(As(&alice_, "GET", path + "/events").body);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)[0]["state"], "queued");
  EXPECT_EQ(As(&alice_, "POST", path + "/cancel").body, "{\"state\":\"canceled\"}\n");
  // Canceled is a final state, so a second cancel is a conflict and not a silent success.
  Answer again = As(&alice_, "POST", path + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "operation conflicts with current state\n");
}

// The list holds the 200 newest; the counts header counts them all, by the
// caller's sight: an administrator's every job, a user's own.
TEST_F(PrinterRules, JobListCountsEveryJobByState) {
  const base::Context ctx = base::Background();
  // Goes through the store, which takes jobs for raw although no access rule was set. The first of
  // the positional options is follow_me, and it decides whether a job starts as held-release or as
  // queued.
  auto submit = [&](const std::string& owner, bool follow_me) {
    auto job = store_->SubmitOptions(ctx, raw_.id, owner, "doc", "application/pdf", queue::StringReader("%PDF"),
                                     queue::PrintOptions{follow_me, "", "", ""});
    EXPECT_TRUE(job) << job.error().message();
    return job->id;
  };
  submit(bob_.user, false);  // the oldest: claimed and failed below
  // Five more than the 200 a page can hold, so the list has to be cut while the counts must not
  // be.
  for (int i = 0; i < 205; ++i) submit(alice_.user, false);
  for (int i = 0; i < 3; ++i) submit(alice_.user, true);
  auto claimed = store_->Claim(ctx);
  ASSERT_TRUE(claimed);
  // Claiming takes the oldest queued job, which is Bob's. If it took another, the failed count
  // would land on the wrong owner.
  ASSERT_EQ(claimed->owner, bob_.user);
  ASSERT_TRUE(store_->Finish(ctx, claimed->id, queue::DeliveryResult{"failed", "refused", ""}));

  // There are 205 + 3 + 1 = 209 jobs in all, 208 of them Alice's. States without jobs are still
  // written as 0, and the header is compared as text, so the order of the states counts too.
  struct Case {
    const auth::Identity* who;
    std::string counts;
    size_t listed;
  } cases[] = {
      {&admin_, R"({"queued":205,"held-release":3,"failed":1,"unknown":0})", 200},
      {&alice_, R"({"queued":205,"held-release":3,"failed":0,"unknown":0})", 200},
      {&bob_, R"({"queued":0,"held-release":0,"failed":1,"unknown":0})", 1},
  };
  for (const Case& c : cases) {
    Answer a = As(c.who, "GET", "/api/jobs");
    ASSERT_EQ(a.status, 200) << c.who->user;
    EXPECT_EQ(a.header.Get("Zivudez-Job-Counts"), c.counts) << c.who->user;
    auto list = base::ParseJSON(a.body);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.listed) << c.who->user;
  }

  // The list by state, owner and page: each count's jobs are reached, an
  // owner only by administrators, and the next page by the cursor given.
  struct Query {
    const auth::Identity* who;
    std::string query;
    int status;
    size_t listed;  // or the refusal's text
    std::string text;
    // Whether a next-page cursor is due. Queued and held-release together match 208 jobs, so a
    // limit of 5 leaves more; three held jobs fit on one page and give none.
    bool more;
  } queries[] = {
      {&admin_, "?state=failed,unknown", 200, 1, "", false},
      {&admin_, "?state=queued&owner=" + alice_.user, 200, 200, "", true},
      {&admin_, "?state=held-release,queued&limit=5", 200, 5, "", true},
      {&alice_, "?state=held-release", 200, 3, "", false},
      {&alice_, "?state=failed", 200, 0, "", false},
      {&alice_, "?owner=" + alice_.user + "&limit=200", 200, 200, "", true},
      {&alice_, "?owner=" + bob_.user, 403, 0, "forbidden\n", false},
      {&bob_, "?state=failed", 200, 1, "", false},
      {&bob_, "?state=lost", 400, 0, "unknown job state\n", false},
      {&bob_, "?limit=0", 400, 0, "limit must be 1 to 200\n", false},
      {&bob_, "?limit=201", 400, 0, "limit must be 1 to 200\n", false},
      {&bob_, "?before=nonsense", 400, 0, "invalid job list cursor\n", false},
  };
  for (const Query& q : queries) {
    Answer a = As(q.who, "GET", "/api/jobs" + q.query);
    ASSERT_EQ(a.status, q.status) << q.query << ": " << a.body;
    EXPECT_EQ(!a.header.Get("Zivudez-Jobs-Next").empty(), q.more) << q.query;
    // A refusal is plain text, so it is compared as it is and never parsed as JSON.
    if (q.status != 200) {
      EXPECT_EQ(a.body, q.text) << q.query;
      continue;
    }
    auto list = base::ParseJSON(a.body);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), q.listed) << q.query;
  }
  Answer first = As(&alice_, "GET", "/api/jobs?state=queued");
  Answer rest = As(&alice_, "GET", "/api/jobs?state=queued&before=" + first.header.Get("Zivudez-Jobs-Next"));
  // The cursor excludes the last job already shown; if it included it, this page would hold 6.
  EXPECT_EQ(base::ParseJSON(rest.body)->size(), 5u) << "205 queued: 200, then 5";
  EXPECT_EQ(rest.header.Get("Zivudez-Jobs-Next"), "");
}

TEST_F(PrinterRules, AddAndPausePrinters) {
  // The cases run in order and share the store: the second conflicts only because the first has
  // created "new", and its different port shows that the name alone must be unique.
  struct Case {
    std::string body;
    int status;
    std::string text;  // "" for success
  } cases[] = {
      {R"({"name":"new","uri":"socket://127.0.0.1:9100","formats":["application/pdf"]})", 200, ""},
      {R"({"name":"new","uri":"socket://127.0.0.1:9101","formats":["application/pdf"]})", 409,
       "Принтер с таким именем уже существует\n"},
      {R"({"name":"x","uri":"socket://127.0.0.1","formats":["application/pdf"]})", 400,
       "socket URI must be socket://host:port\n"},
      {R"({"name":"y","uri":"socket://127.0.0.1:9100","formats":["application/pdf"],"ppd_id":")" +
           std::string(64, 'b') + "\"}",
       400, "PPD profile not found\n"},
      {R"({"name":"z","uri":"socket://127.0.0.1:9100","colour":1})", 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    Answer a = As(&admin_, "POST", "/api/printers", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text) << c.body;
    }
  }
  EXPECT_EQ(As(&admin_, "PUT", "/api/printers/" + raw_.id + "/paused", R"({"paused":true})").body,
            "{\"paused\":true}\n");
  // Read back from the store, since the answer alone would not show that the pause was saved.
  EXPECT_TRUE(store_->Printer(base::Background(), raw_.id)->paused);
  EXPECT_EQ(As(&admin_, "PUT", "/api/printers/nope/paused", R"({"paused":true})").body, "not found\n");
}

}  // namespace
}  // namespace zivudez::server
