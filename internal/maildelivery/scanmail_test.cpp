// Scan mail against a real scan store on SQLite and real SMTP servers:
// aiosmtpd with STARTTLS and AUTH keeps each message; the scripted server
// closes after 354; clamd refuses a document overwritten after filing.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/antivirus/antivirus.h"
#include "internal/maildelivery/maildelivery_test_util.h"
#include "internal/queue/store.h"
#include "internal/scanning/scanning.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/timefmt.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/clamd.h"
#include "tests/peers/smtp_script.h"

namespace zivudez::maildelivery {
namespace {

using testing::MailFixture;

const base::Context kCtx = base::Background();

// Gives exactly size bytes: for 100, the 9-byte header is padded to 94 and the 6-byte trailer
// completes it. The size must be at least 15, or the header is cut short.
std::string PDF(size_t size) {
  std::string doc = "%PDF-1.4\n";
  doc.resize(size - 6, 'p');
  return doc + "%%EOF\n";
}

// A validator that runs a hook before it passes every file.
class HookValidator final : public scanning::FileValidator {
 public:
  std::function<void()> hook;
  int calls = 0;
  base::Status Check(const base::Context&, const std::string&) override {
    // The hook runs on the first check only, so it can change settings during one mail without
    // doing so again for the next.
    if (calls++ == 0 && hook) hook();
    return base::Ok();
  }
};

// The tests call Tick themselves instead of Run, so each pass happens at a known point. mail_ is
// given plain pointers to the stores in f_ and scans_, so it is declared after both and destroyed
// before them.
class ScanMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scans = scanning::OpenDatabase(f_.data.File("scans"), "");
    ASSERT_TRUE(scans) << scans.error().message();
    scans_ = std::move(*scans);
    auto mail = New(f_.data.path(), f_.store.get(), scans_.get(), f_.TestOptions());
    ASSERT_TRUE(mail);
    mail_ = std::move(*mail);
    device_ = scans_->AddReceiver(kCtx, "МФУ")->id;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion ended SetUp early, and then scans_ may
    // still be null.
    if (scans_) {
      EXPECT_TRUE(scans_->Close());
    }
  }
  void Save(const Config& c) { ASSERT_TRUE(mail_->Configure(kCtx, c)) << "settings"; }
  // A failed receipt is reported here and gives an empty id, so the test goes on to its own
  // checks.
  std::string File(const std::string& owner, const std::string& doc) {
    auto job = scans_->ReceiveFor(kCtx, device_, "scan.pdf", owner, queue::StringReader(doc));
    EXPECT_TRUE(job) << job.error().message();
    return job ? job->id : "";
  }
  scanning::Delivery Record(const std::string& id) { return *scans_->MailStatus(kCtx, id); }
  // The empty since is a placeholder, as SetRule stamps its own time.
  Rule Enabled(int max_mib = 1, std::vector<std::string> formats = {"application/pdf", "application/zip"}) {
    return Rule{true, "ivan@example.com", formats, max_mib, ""};
  }
  MailFixture f_;
  std::unique_ptr<scanning::Service> scans_;
  std::unique_ptr<Service> mail_;
  std::string device_;
};

TEST_F(ScanMailTest, RulesAreCheckedOnlyWhenEnabledAndStampedOnEverySave) {
  Rule fresh = *mail_->Rule(kCtx, "ivan@example.com");
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.max_mib, 10);
  EXPECT_EQ(fresh.formats, std::vector<std::string>{"application/pdf"});
  Save(MailFixture::Settings(25));
  Rule foreign = Enabled();
  // This domain is not in the fixture's allowed list, so the same rule is refused while enabled
  // and stored once disabled.
  foreign.recipient = "ivan@elsewhere.test";
  auto refused = mail_->SetRule(kCtx, "ivan@example.com", foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidSettings));
  EXPECT_EQ(refused.error().message(), "проверьте адрес, разрешённый домен, форматы и размер не выше лимита SMTP");
  foreign.enabled = false;
  foreign.since = "2000-01-01T00:00:00Z";
  auto kept = mail_->SetRule(kCtx, "ivan@example.com", foreign);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->since, "2000-01-01T00:00:00Z");
  EXPECT_EQ(mail_->Rule(kCtx, "ivan@example.com")->recipient, "ivan@elsewhere.test");
  auto again = mail_->SetRule(kCtx, "ivan@example.com", foreign);
  // Strictly later, although the saves follow each other at once, so the stored time has to be
  // finer than that gap.
  EXPECT_GT(base::ParseTime(again->since).value(), base::ParseTime(kept->since).value());

  // A stored rule that does not decode is no rule at all.
  ASSERT_TRUE(f_.store->SetSetting(kCtx, "scan-rule:bad@example.com", base::Json{{"max_mib", "many"}}));
  auto bad = mail_->Rule(kCtx, "bad@example.com");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->enabled);
}

TEST_F(ScanMailTest, CoveredScansAreMailedOnceAndEveryOtherIsSkipped) {
  std::unique_ptr<peers::Aiosmtpd> server;
  ZIVUDEZ_REQUIRE_AIOSMTPD(server, f_.ServerOptions());
  Config settings = MailFixture::Settings(server->port());
  // SMTP starts switched off, so the scans below pile up and the first Tick must leave them alone.
  settings.enabled = false;
  Save(settings);
  // Each scan misses or meets one condition: this one predates the rule, exact is 1 MiB to the
  // byte, over is one byte larger, and stranger belongs to a user without a rule.
  const std::string before = File("ivan@example.com", PDF(100));
  ASSERT_TRUE(mail_->SetRule(kCtx, "ivan@example.com", Enabled()));
  const std::string exact = File("ivan@example.com", PDF(1048576));
  const std::string over = File("ivan@example.com", PDF(1048577));
  const std::string stranger = File("olga@example.com", PDF(100));
  // A zip of pages, as a browser scan leaves it.
  scanning::Job zip{"ivan@example.com", "0123456789abcdef0123456789abcdef", device_, "t", "browser", "completed", "",
                    "application/zip", 22, base::FormatTime(base::Now())};
  // The smallest valid zip, an end-of-central-directory record with no entries: a 4-byte signature
  // and 18 zero bytes make the 22 given as the job's size. insert adds only the job here, so the
  // file has to be put at its path by hand.
  ASSERT_TRUE(base::WriteFileAtomic(scans_->Path(zip.id), std::string("PK\x05\x06", 4) + std::string(18, '\0')));
  ASSERT_TRUE(scans_->insert(kCtx, zip));

  // With SMTP off nothing is looked at.
  mail_->Tick(kCtx);
  // An empty state means that not even a skip was recorded, so these scans are still open when
  // SMTP is switched on.
  EXPECT_EQ(Record(exact).state, "");
  settings.enabled = true;
  Save(settings);
  mail_->Tick(kCtx);
  // The second pass must find nothing left; a repeated mail would push the message count past two.
  mail_->Tick(kCtx);

  for (const std::string& id : {before, over, stranger}) {
    EXPECT_EQ(Record(id).state, "skipped");
    EXPECT_EQ(Record(id).detail, "scan does not match an enabled delivery rule");
    EXPECT_EQ(Record(id).target, "");
  }
  for (const std::string& id : {exact, zip.id}) {
    EXPECT_EQ(Record(id).state, "sent") << id;
    EXPECT_EQ(Record(id).target, "ivan@example.com");
    EXPECT_EQ(Record(id).detail, "");
  }
  ASSERT_TRUE(server->WaitMessages(2, std::chrono::seconds(60)));
  std::vector<std::string> messages = server->Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Relies on the pass taking scans in the order they were filed, exact before the zip.
  const std::string& first = messages[0];
  const size_t end = first.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> names;
  // Walks the header one line at a time up to the blank line and keeps the text before each colon.
  // A line that starts with a space or tab continues the previous field, so it gives no name.
  for (size_t at = 0; at < end;) {
    const size_t eol = first.find("\r\n", at);
    const std::string line = first.substr(at, eol - at);
    if (line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    at = eol + 2;
  }
  // aiosmtpd adds its own trace fields in front.
  std::vector<std::string> ours(std::find(names.begin(), names.end(), "From"), names.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"From", "To", "Subject", "Message-ID", "Date", "MIME-Version",
                                            "Content-Type", "Content-Disposition", "Content-Transfer-Encoding"}));
  // "=?" opens an encoded word, the form a header needs for a subject in Cyrillic.
  EXPECT_NE(first.find("Subject: =?"), std::string::npos);
  EXPECT_NE(first.find("Message-ID: <" + exact + "@zivudez>"), std::string::npos);
  EXPECT_NE(messages[1].find("Content-Type: application/zip\r\nContent-Disposition: attachment; filename=\"scan.zip\""),
            std::string::npos);

  // The attachment, decoded by Python's e-mail package, is the file.
  const std::string eml = f_.data.File("first.eml");
  // The temporary stream is closed at the end of this statement, so the whole message is on disk
  // before Python opens it.
  std::ofstream(eml, std::ios::binary) << first;
  auto decoded = peers::RunProgram(
      {"/usr/bin/python3", "-c",
       "import email, email.policy, sys, hashlib\n"
       "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
       "sys.stdout.write(str(m['subject']) + '|' + hashlib.sha256(m.get_content()).hexdigest())\n",
       eml},
      "", std::chrono::seconds(20));
  ASSERT_TRUE(decoded);
  // Comparing hashes lets the script return one short line instead of a megabyte of output.
  EXPECT_EQ(decoded->output, "Сканированный документ|" + base::SHA256Hex(PDF(1048576)));
}

TEST_F(ScanMailTest, ACloseAfterDataIsUnknownAndAPolicyChangeFailsTheRest) {
  auto scripted = peers::ScriptedSMTP::Start({.greeting = "220 scripted ESMTP\r\n", .implicit_tls = false,
                                              .cert_file = f_.cert.cert_file, .key_file = f_.cert.key_file,
                                              .script = [](const std::string& line, bool tls) {
                                                // The server invites the message and then hangs up,
                                                // so the client cannot tell whether it was accepted.
                                                // That is why the first scan ends as unknown, not
                                                // failed.
                                                if (line == "DATA") return peers::SMTPAction{"354 go on\r\n",
                                                                                             peers::SMTPAction::kClose};
                                                return peers::ScriptedSMTP::Normal(line, tls);
                                              }});
  ASSERT_TRUE(scripted);
  Save(MailFixture::Settings((*scripted)->port()));
  ASSERT_TRUE(mail_->SetRule(kCtx, "ivan@example.com", Enabled()));
  const std::string one = File("ivan@example.com", PDF(100));
  const std::string two = File("ivan@example.com", PDF(200));
  // The domain goes while the first mail is under way.
  HookValidator validator;
  validator.hook = [&] {
    Config c = MailFixture::Settings((*scripted)->port());
    // An empty password keeps the stored one, so the allowed domain is the only setting that
    // changes.
    c.password = "";
    c.domains = std::vector<std::string>{"other.test"};
    Save(c);
  };
  // Set only after both scans are filed, so the hook's single run falls inside the first mail. By
  // then the first scan is past its settings check and goes on, while the second meets the new
  // domain list.
  scans_->Validator = &validator;
  mail_->Tick(kCtx);
  EXPECT_EQ(Record(one).state, "unknown");
  EXPECT_EQ(Record(one).detail, "SMTP delivery failed; check mail server and recipient");
  EXPECT_EQ(Record(two).state, "failed");
  EXPECT_EQ(Record(two).detail, "SMTP delivery failed; check mail server and recipient");
  // One connection in all: the second scan is covered by the pass's old settings, but send reads
  // the new ones and stops before dialling.
  EXPECT_EQ((*scripted)->Connections(), 1);
  // The validator is a local of this test, while scans_ lives on into TearDown, so the pointer
  // must not outlast it.
  scans_->Validator = nullptr;
}

TEST_F(ScanMailTest, ADocumentTheAntivirusRefusesIsNotSent) {
  std::unique_ptr<peers::Clamd> clamd;
  ZIVUDEZ_REQUIRE_CLAMD(clamd);
  std::unique_ptr<peers::Aiosmtpd> server;
  ZIVUDEZ_REQUIRE_AIOSMTPD(server, f_.ServerOptions());
  auto av = antivirus::New(f_.store.get(), 2);
  ASSERT_TRUE(av->Configure(kCtx, antivirus::Config{true, "clamav", "unix://" + clamd->socket_path()}));
  scanning::ValidatorOf<antivirus::Service> validator(av.get());
  scans_->Validator = &validator;
  Save(MailFixture::Settings(server->port()));
  ASSERT_TRUE(mail_->SetRule(kCtx, "ivan@example.com", Enabled()));
  const std::string id = File("ivan@example.com", PDF(100));
  // Overwritten after it was filed.
  std::ofstream(scans_->Path(id), std::ios::binary) << "%PDF-1.4\n% " << peers::kClamdMarker << "\n%%EOF\n";
  mail_->Tick(kCtx);
  EXPECT_EQ(Record(id).state, "failed");
  // The sender and recipient commands may appear, because the document is checked after the
  // envelope is open; DATA may not.
  for (const std::string& c : server->Commands()) EXPECT_NE(c, "DATA");
  EXPECT_TRUE(server->Messages().empty());
  scans_->Validator = nullptr;
}

}  // namespace
}  // namespace zivudez::maildelivery
