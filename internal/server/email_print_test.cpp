/*
 * Tests printing by e-mail through the server's handler, with a real job store and a fake
 * directory. The fixture adds a printer, switches e-mail printing on through the settings API and
 * keeps the key from that answer. The tests then post MIME messages to /mail/incoming as a mail
 * gateway would, often a valid default delivery with one field changed, and compare the status,
 * the body and the stored jobs. Settings, receipts and jobs live in the fixture's store, so steps
 * within a test build on each other.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "internal/personal/personal.h"
#include "internal/queue/store.h"
#include "internal/server/front_test_fixture.h"
#include "platform/base/casefold.h"
#include "platform/base/ids.h"
#include "platform/mime/write.h"

namespace zivudez::server {
namespace {

const std::string kPDF = "%PDF-1.4\n1 0 obj<<>>endobj\n%%EOF\n";

// A directory that knows accounts by mail address, ignoring case.
class FakeDirectory final : public auth::Authenticator, public auth::MailResolver {
 public:
  base::Result<auth::Identity> Authenticate(const base::Context&, std::string_view, std::string_view) override {
    return base::Error::New("no passwords here");
  }
  base::Result<auth::Identity> ResolveMail(const base::Context&, std::string_view address) override {
    ++lookups;
    // Folds the address asked for but not the map's keys, so accounts must be entered in lower
    // case or they are never found.
    auto it = accounts.find(base::LowerUnicode(address));
    if (it == accounts.end()) return base::Error::New("no such account");
    return it->second;
  }
  std::map<std::string, auth::Identity> accounts;
  int lookups = 0;
};

// The name goes into the quoted filename as it is, so it must hold no quote or line break. The
// part has no line break of its own for the next boundary; Mail adds it.
std::string Attachment(const std::string& type, const std::string& name, const std::string& data) {
  return "Content-Type: " + type + "\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + mime::Base64Lines(data);
}

// The text part comes first, so a message without attachments still has a body. The short boundary
// cannot turn up inside an attachment, because base64 has no '-'.
std::string Mail(const std::vector<std::string>& parts) {
  std::string out = "From: bob@corp.example\r\nSubject: print\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  out += "--b\r\nContent-Type: text/plain\r\n\r\nplease print\r\n";
  for (const auto& p : parts) out += "--b\r\n" + p + "\r\n";
  return out + "--b--\r\n";
}

class EmailPrint : public FrontEndTest {
 protected:
  // The base class must run first: it opens store_ and builds the handler. Domain is set after
  // that and still counts, since the server looks at it while answering. The printer has to exist
  // before the settings call, which refuses to switch on with an unknown one.
  void SetUp() override {
    FrontEndTest::SetUp();
    directory_.accounts["bob@corp.example"] = {"bob@corp.example", false, {}};
    directory_.accounts["eve@corp.example"] = {"eve@corp.example", false, {}};
    server_.Domain = &directory_;
    queue::Printer p;
    p.name = "mail";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    // A paused printer still takes jobs: the deliveries below are answered 200 and their jobs
    // counted.
    p.paused = true;
    auto added = store_->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    printer_ = *added;
    // The access list spells Bob in capitals while his account is in lower case, so his deliveries
    // also prove that the comparison ignores case. Eve has an account but is not listed, which
    // gives the "printer not found" case.
    ASSERT_TRUE(store_->SetAccess(base::Background(), printer_.id, false, {"BOB@corp.example"}, {}));
    // A raw string ends at the first )" and so the quote just before it still belongs to the JSON,
    // opening the printer's value. "rotate" asks for a new key.
    auto made = Settings(R"({"enabled":true,"printer":")" + printer_.id + R"(","rotate":true})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto answer = base::ParseJSON(made.body);
    ASSERT_TRUE(answer);
    // The key has to be taken from this answer: a later GET tells just that one is set.
    key_ = (*answer)["token"];
  }

  Answer Settings(const std::string& body) {
    return Call(handler_, "PUT", "/api/email-print", {{"Authorization", "Bearer " + kToken}}, body);
  }

  // One request of the mail gateway. The defaults describe a delivery that is accepted once
  // Default has added the key and a message, so a test states only what differs.
  struct Delivery {
    std::string authorization;
    std::string sender = "bob@corp.example";
    std::string id = "queue-0001";
    std::string message;
    bool tls = true;
    std::string host = "192.0.2.25:4000";
  };
  // An empty argument means a message with one PDF. To post a truly empty body, clear message on
  // the result.
  Delivery Default(std::string message = "") {
    Delivery d;
    d.authorization = "Bearer " + key_;
    d.message = message.empty() ? Mail({Attachment("application/pdf", "a.pdf", kPDF)}) : std::move(message);
    return d;
  }
  Answer Deliver(const Delivery& d) {
    std::vector<http::Header::Field> headers = {{"Content-Type", "message/rfc822"},
                                                {"X-Zivudez-Authenticated-Sender", d.sender},
                                                {"X-Zivudez-Message-ID", d.id}};
    // Empty authorization leaves the header out, whereas an empty sender or id is still sent as an
    // empty header.
    if (!d.authorization.empty()) headers.push_back({"Authorization", d.authorization});
    return Call(handler_, "POST", "/mail/incoming", headers, d.message, Peer{d.host, d.tls});
  }
  size_t JobCount() {
    auto jobs = store_->Jobs(base::Background());
    // A failing store gives 0 below, but this line has failed the test by then, so a comparison
    // with 0 cannot hide it.
    EXPECT_TRUE(jobs);
    return jobs ? jobs->size() : 0;
  }

  FakeDirectory directory_;
  queue::Printer printer_;
  // The bare key without a scheme. It must be replaced after a rotation, as Default builds its
  // header from it.
  std::string key_;
};

TEST_F(EmailPrint, Settings) {
  EXPECT_EQ(key_.size(), 64u);
  EXPECT_EQ(key_.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto shown = Call(handler_, "GET", "/api/email-print", {{"Authorization", "Bearer " + kToken}});
  // The line break stands in a string of its own, because \n inside a raw string would be two
  // characters.
  EXPECT_EQ(shown.body, R"({"enabled":true,"printer":")" + printer_.id + R"(","token_set":true})" "\n");

  // Disabling stores any printer unchecked and keeps the key.
  auto off = Settings(R"({"enabled":false,"printer":"no-such-printer"})");
  EXPECT_EQ(off.body, R"({"configured":true,"token":""})" "\n");
  shown = Call(handler_, "GET", "/api/email-print", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(shown.body, R"({"enabled":false,"printer":"no-such-printer","token_set":true})" "\n");

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Both rows give 400, so the text tells which check refused: the printer lookup or the parser,
  // which does not accept unknown fields.
  const Case cases[] = {
      {R"({"enabled":true,"printer":"no-such-printer"})", 400, "выберите принтер\n"},
      {R"({"enabled":true,"printer":")" + printer_.id + R"(","extra":1})", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    auto got = Settings(c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.text) << c.body;
  }
  // Without the mail lookup e-mail printing cannot be switched on.
  server_.Domain = nullptr;
  auto no_domain = Settings(R"({"enabled":true,"printer":")" + printer_.id + R"("})");
  EXPECT_EQ(no_domain.status, 409);
  EXPECT_EQ(no_domain.body, "нужен настроенный домен со служебным LDAP bind\n");
  server_.Domain = &directory_;

  // A new key replaces the old one at once.
  auto rotated = Settings(R"({"enabled":true,"printer":")" + printer_.id + R"(","rotate":true})");
  ASSERT_EQ(rotated.status, 200);
  // key_ still holds the key from SetUp here, so this is the old key being refused.
  EXPECT_EQ(Deliver(Default()).status, 401);
  key_ = (*base::ParseJSON(rotated.body))["token"];
  EXPECT_EQ(Deliver(Default()).status, 200);
}

// Overwriting the setting with an empty object drops the key made in SetUp. Switching on without
// "rotate" then has no key to keep and is refused.
TEST_F(EmailPrint, FirstKeyIsNeededToSwitchOn) {
  ASSERT_TRUE(store_->SetSetting(base::Background(), "email-print", base::Json::object()));
  auto refused = Settings(R"({"enabled":true,"printer":")" + printer_.id + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "сначала создайте ключ почтового шлюза\n");
}

// A row spoils one thing in an otherwise valid delivery, so the answer's text names the check that
// refused it. Twenty authenticated deliveries from one host are let through before a 429; the 14
// rows and the three deliveries after them stay below that, but many more rows would not.
TEST_F(EmailPrint, RefusalsInOrder) {
  struct Case {
    const char* what;
    // A std::function and not a plain function pointer, since some rows capture the fixture to
    // reach key_.
    std::function<void(Delivery&)> change;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"plain HTTP", [](Delivery& d) { d.tls = false; }, 403, "HTTPS required"},
      {"no key", [](Delivery& d) { d.authorization.clear(); }, 401, "gateway authentication required"},
      {"lower-case scheme", [&](Delivery& d) { d.authorization = "bearer " + key_; }, 401,
       "gateway authentication required"},
      {"wrong key", [&](Delivery& d) { d.authorization = "Bearer " + std::string(64, '0'); }, 401,
       "gateway authentication required"},
      {"display name", [](Delivery& d) { d.sender = "Bob <bob@corp.example>"; }, 400,
       "authenticated envelope sender required"},
      {"angle brackets", [](Delivery& d) { d.sender = "<bob@corp.example>"; }, 400,
       "authenticated envelope sender required"},
      {"no sender", [](Delivery& d) { d.sender = ""; }, 400, "authenticated envelope sender required"},
      {"id of 7 bytes", [](Delivery& d) { d.id = "1234567"; }, 400, "stable gateway message ID required"},
      {"id of 255 bytes", [](Delivery& d) { d.id = std::string(255, 'i'); }, 400, "stable gateway message ID required"},
      {"unknown sender", [](Delivery& d) { d.sender = "mallory@corp.example"; }, 403,
       "sender has no authorized domain account"},
      {"sender without the printer", [](Delivery& d) { d.sender = "eve@corp.example"; }, 404, "printer not found"},
      {"not a message", [](Delivery& d) { d.message = "hello"; }, 400, "malformed MIME header: line without colon"},
      {"a .docx beside", [](Delivery& d) {
         // The PDF alone would print. One unsupported part refuses the whole message, and the job
         // count after the loop shows that the PDF was not queued either.
         d.message = Mail({Attachment("application/pdf", "a.pdf", kPDF),
                           Attachment("application/msword", "a.docx", "PK")});
       }, 400, "only PDF, JPEG and PNG attachments are supported"},
      {"JPEG for a PDF printer", [](Delivery& d) {
         // JPEG is a supported attachment type, but the fixture's printer lists just
         // application/pdf, hence 415 and not the 400 of the row above.
         d.message = Mail({Attachment("image/jpeg", "a.jpg", "\xFF\xD8\xFF\xE0 jpeg")});
       }, 415, "printer does not accept attachment format"},
  };
  for (const auto& c : cases) {
    // A fresh delivery per row keeps one row's change from leaking into the next.
    Delivery d = Default();
    c.change(d);
    auto got = Deliver(d);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.body, c.text + "\n") << c.what;
  }
  EXPECT_EQ(JobCount(), 0u);
  // Nothing of a refused message was kept: it goes through when fixed.
  Delivery d = Default();
  EXPECT_EQ(Deliver(d).status, 200);
  EXPECT_EQ(JobCount(), 1u);

  // Switched off, even the right key is refused; without the lookup too.
  ASSERT_EQ(Settings(R"({"enabled":false,"printer":")" + printer_.id + R"("})").status, 200);
  EXPECT_EQ(Deliver(Default()).status, 503);
  // No "rotate" here: the key outlives switching off and on, so key_ stays valid for the delivery
  // below.
  ASSERT_EQ(Settings(R"({"enabled":true,"printer":")" + printer_.id + R"("})").status, 200);
  server_.Domain = nullptr;
  auto no_lookup = Deliver(Default());
  EXPECT_EQ(no_lookup.status, 503);
  EXPECT_EQ(no_lookup.body, "directory lookup unavailable\n");
}

// The key is also accepted without a scheme, though RefusalsInOrder shows "bearer" in lower case
// refused. Together the two tests fix the id length at 8 to 254 bytes, both ends included: 7 and
// 255 are refused there.
TEST_F(EmailPrint, KeyFormsAndIdLengths) {
  struct Case {
    std::string authorization, id;
  };
  // The ids differ, so the second delivery is a message of its own and not a replay of the first.
  const Case cases[] = {{"Bearer " + key_, std::string(8, 'a')}, {key_, std::string(254, 'b')}};
  for (const auto& c : cases) {
    Delivery d = Default();
    d.authorization = c.authorization;
    d.id = c.id;
    auto got = Deliver(d);
    EXPECT_EQ(got.status, 200) << c.authorization << ": " << got.body;
  }
}

TEST_F(EmailPrint, OneJobPerAttachmentOncePerMessage) {
  Delivery d = Default(Mail({Attachment("application/pdf", "one.pdf", kPDF), Attachment("application/pdf", "two.pdf", kPDF),
                             Attachment("application/pdf", "three.pdf", kPDF)}));
  auto first = Deliver(d);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  auto receipt = base::ParseJSON(first.body);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["state"], "accepted");
  ASSERT_EQ((*receipt)["jobs"].size(), 3u);
  const char* titles[] = {"one.pdf", "two.pdf", "three.pdf"};
  // The receipt lists the jobs in the order of the attachments: jobs[0] is one.pdf and jobs[2] is
  // three.pdf.
  for (size_t i = 0; i < 3; ++i) {
    auto job = store_->Job(base::Background(), (*receipt)["jobs"][i].get<std::string>());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->title, titles[i]);
    EXPECT_EQ(job->owner, "bob@corp.example");
    EXPECT_EQ(job->printer_id, printer_.id);
  }

  // The same message again, the sender in other letter case: the receipt.
  d.sender = "Bob@Corp.Example";
  auto replay = Deliver(d);
  EXPECT_EQ(replay.status, 200);
  // Comparing the whole body proves that the same job ids come back, not three new ones.
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(JobCount(), 3u);
  // Another message id is another message.
  d.id = "queue-0002";
  EXPECT_EQ(Deliver(d).status, 200);
  EXPECT_EQ(JobCount(), 6u);
}

// With the personal service configured for Bob, his mailed job is accepted as usual but waits in
// "held-release", although nothing in the delivery asks for it.
TEST_F(EmailPrint, FollowMeHoldsTheSendersJobs) {
  auto service = personal::New(dir_ + "/data", store_.get());
  ASSERT_TRUE(service) << service.error().message();
  server_.Personal = service->get();
  ASSERT_TRUE((*service)->Configure(base::Background(), "bob@corp.example", true, "58207413"));
  auto got = Deliver(Default());
  ASSERT_EQ(got.status, 200) << got.body;
  auto receipt = base::ParseJSON(got.body);
  auto job = store_->Job(base::Background(), (*receipt)["jobs"][0].get<std::string>());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "held-release");
  // The server holds a bare pointer and outlives the local service, so it must let go before the
  // service is destroyed.
  server_.Personal = nullptr;
}

// A receipt still in "processing" that names a job is answered with 409 and its own JSON, and no
// job is added.
TEST_F(EmailPrint, UnfinishedReceiptAnswersConflict) {
  Delivery d = Default();
  const std::string key = emailReceiptKey(d.sender, d.id);
  // The length is given because the constructor would otherwise stop at the NUL: 16 bytes of
  // address plus the separator make 17. The separator keeps pairs apart that would join to the
  // same text, such as "ab" with "c" and "a" with "bc".
  EXPECT_EQ(key, "email-msg:" + base::SHA256Hex(std::string("bob@corp.example\0", 17) + d.id));
  base::Json receipt = {{"state", "processing"}, {"jobs", {"j1"}}};
  ASSERT_TRUE(store_->SetSetting(base::Background(), key, receipt));
  auto got = Deliver(d);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"state":"processing","jobs":["j1"]})" "\n");
  EXPECT_EQ(JobCount(), 0u);
}

// A message whose submission failed before any job was stored is taken
// again when the mail system retries it: it prints once.
TEST_F(EmailPrint, FailedIntakeWithoutJobsIsTakenAgain) {
  const std::string spool = dir_ + "/data/spool";
  ASSERT_EQ(::rename(spool.c_str(), (spool + ".away").c_str()), 0);
  // A plain file in place of the spool directory makes storing the document fail. The temporary
  // stream closes at the end of the statement, so the file is there before the delivery.
  std::ofstream(spool) << "not a directory";
  Delivery d = Default();
  auto failed = Deliver(d);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "submission interrupted; administrator must inspect queue before retrying\n");
  // The file has to go first, as a directory cannot be renamed onto a plain file.
  ASSERT_EQ(::unlink(spool.c_str()), 0);
  ASSERT_EQ(::rename((spool + ".away").c_str(), spool.c_str()), 0);
  EXPECT_EQ(JobCount(), 0u);

  // The id is the same as in the failed attempt. That attempt stored no job, so it does not block
  // the retry, unlike the receipt naming a job in UnfinishedReceiptAnswersConflict.
  auto retried = Deliver(d);
  ASSERT_EQ(retried.status, 200) << retried.body;
  auto receipt = base::ParseJSON(retried.body);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["state"], "accepted");
  EXPECT_EQ((*receipt)["jobs"].size(), 1u);
  // After the successful retry the id is settled: a third delivery gets the stored receipt and
  // adds no job.
  EXPECT_EQ(Deliver(d).body, retried.body);
  EXPECT_EQ(JobCount(), 1u);
}

TEST_F(EmailPrint, LimiterCountsOnlyAuthenticatedRequests) {
  Delivery wrong = Default();
  wrong.authorization = "Bearer nope";
  // Thirty wrong keys are more than the limit of 20, so counting them would make the valid
  // deliveries below fail with 429.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Deliver(wrong).status, 401);
  for (int i = 0; i < 20; ++i) {
    Delivery d = Default();
    // A new id per round makes each delivery a new message, not a replay.
    d.id = "queue-" + std::to_string(1000 + i);
    ASSERT_EQ(Deliver(d).status, 200) << i;
  }
  // The 21st authenticated delivery from this host.
  auto limited = Deliver(Default());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "gateway rate limit exceeded\n");
  // Another gateway host has its own count.
  Delivery other = Default();
  other.host = "192.0.2.26:4000";
  other.id = "queue-other";
  EXPECT_EQ(Deliver(other).status, 200);
}

TEST_F(EmailPrint, MessageSizeLimit) {
  // Exactly 30 MiB is read (and parsed); one byte more is refused unread.
  std::string message = Mail({Attachment("application/pdf", "a.pdf", kPDF)});
  // 31457280 is 30 * 1024 * 1024. The padding follows the closing boundary, where MIME ignores it,
  // so the message keeps its single attachment.
  message += std::string(31457280 - message.size(), 'x');
  Delivery d = Default(message);
  EXPECT_EQ(Deliver(d).status, 200);
  d.message += "x";
  // A new id, so that the answer cannot be the receipt of the delivery before.
  d.id = "queue-big";
  auto big = Deliver(d);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "message must be at most 30 MiB\n");
}

}  // namespace
}  // namespace zivudez::server
