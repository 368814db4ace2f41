// The administrators' default-printer rules: what a rule list may hold and
// the refusals in the order they are checked.
#include <gtest/gtest.h>

#include <string>

#include "internal/server/front_test_fixture.h"

namespace zivudez::server {
namespace {

// Fixture with one stored printer, so that a rule built without a printer id names one that exists
// and a refusal comes from the part of the list under test.
class DefaultPrinterRules : public FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    queue::Printer p;
    p.name = "Lobby";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    auto added = store_->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    printer_ = added->id;
  }
  Answer Put(const std::string& body) {
    return Call(handler_, "PUT", "/api/print-default-rules", {{"Authorization", "Bearer " + kToken}}, body);
  }
  // Encoding through Json escapes the subject, so a newline in it still gives valid JSON and
  // reaches the subject check. An empty printer argument stands for printer_, so this helper
  // cannot build a rule with an empty printer_id.
  std::string Rule(const std::string& kind, const std::string& subject, const std::string& printer = "") {
    base::Json r = base::Json::object();
    r["kind"] = kind;
    r["subject"] = subject;
    r["printer_id"] = printer.empty() ? printer_ : printer;
    return base::EncodeJSONCompact(r);
  }
  std::string printer_;
};

TEST_F(DefaultPrinterRules, StoredListAndRefusals) {
  const std::string admin = "Bearer " + kToken;
  EXPECT_EQ(Call(handler_, "GET", "/api/print-default-rules", {{"Authorization", admin}}).body, "[]\n");

  std::string many = "[";
  // 101 rules are one over kMaxRules. The subjects differ and the body stays within the size
  // limit, so the count alone is at fault.
  for (int i = 0; i < 101; ++i) many += (i ? "," : "") + Rule("user", "u" + std::to_string(i) + "@corp.example");
  many += "]";
  const std::string list_text = "Передайте список из не более чем 100 назначений\n";
  const std::string subject_text = "Укажите пользователя или полный DN группы\n";
  const std::string group = "CN=Печать,CN=Users,DC=corp,DC=example";
  // The exact text shows which check refused. "null" decodes to an absent list and gets the list
  // text, while "{}" already fails in decode. The second Bob matches the first only after trimming
  // and case folding.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"null", 400, list_text},
      {many, 400, list_text},
      {"[" + Rule("user", std::string(1025, 'a')) + "]", 400, subject_text},
      {"[" + Rule("user", "  ") + "]", 400, subject_text},
      {"[" + Rule("user", "a\nb") + "]", 400, subject_text},
      {"[" + Rule("user", "Bob@Corp.example") + "," + Rule("user", " bob@corp.EXAMPLE ") + "]", 400,
       "Пользователь указан дважды\n"},
      {"[" + Rule("group", "not a dn") + "]", 400, "Укажите полный DN группы\n"},
      {"[" + Rule("group", group) + "," + Rule("group", "cn=ПЕЧАТЬ,cn=users,dc=CORP,dc=example") + "]", 400,
       "Группа указана дважды\n"},
      {"[" + Rule("Group", group) + "]", 400, "Выберите пользователя или группу\n"},
      // The rules are checked in order: an unknown printer before a later bad subject.
      {"[" + Rule("user", "a@corp.example", std::string(32, 'f')) + "," + Rule("user", "") + "]", 404, "not found\n"},
      {R"([{"kind":"user","subject":"a@corp.example","printer_id":"x","extra":1}])", 400, "invalid JSON\n"},
      {"[" + Rule("user", "a@corp.example") + "] []", 400, "expected one JSON object\n"},
      {"{}", 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    Answer a = Put(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 200);
    EXPECT_EQ(a.body, c.text) << c.body.substr(0, 200);
  }
  // Some refused lists began with a valid rule; the list is still empty because the route stores
  // only after its whole loop has passed.
  EXPECT_EQ(Call(handler_, "GET", "/api/print-default-rules", {{"Authorization", admin}}).body, "[]\n");

  // Within 16 KiB a 1024-byte subject is stored, trimmed; past it the
  // body is refused whatever it holds.
  const std::string longest(1024, 'b');
  // The subject is sent as 1 + 1024 + 1 = 1026 bytes and passes, since its length is measured
  // after trimming.
  Answer stored = Put("[" + Rule("user", " " + longest + "\t") + "," + Rule("group", group) + "]");
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto list = base::ParseJSON(stored.body);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]["subject"], longest);
  EXPECT_EQ((*list)[1]["kind"], "group");
  EXPECT_EQ(Call(handler_, "GET", "/api/print-default-rules", {{"Authorization", admin}}).body, stored.body);
  std::string big = "[";
  // Ten subjects of 901 bytes and ten of 902 make 18030 bytes before any JSON around them. Each
  // rule would pass by itself and 20 is under the rule limit, so only the body size can refuse
  // this.
  for (int i = 0; i < 20; ++i) big += (i ? "," : "") + Rule("user", std::to_string(i) + std::string(900, 'c'));
  big += "]";
  ASSERT_GT(big.size(), 16384u);
  EXPECT_EQ(Put(big).body, "invalid JSON\n");

  // An empty list is valid and replaces the stored one, which is how the rules are cleared.
  EXPECT_EQ(Put("[]").body, "[]\n");
  EXPECT_EQ(Call(handler_, "GET", "/api/print-default-rules", {{"Authorization", admin}}).body, "[]\n");

  // Users reach neither rule route.
  const std::string user = Cookie(server_, "local-admin", false);
  EXPECT_EQ(Call(handler_, "GET", "/api/print-default-rules", {{"Cookie", user}}).status, 403);
  EXPECT_EQ(Call(handler_, "PUT", "/api/print-default-rules", {{"Cookie", user}}, "[]").status, 403);
}

// Two user rules can match one caller only in a list stored otherwise than
// through the route; the first usable one decides.
TEST_F(DefaultPrinterRules, FirstUsableUserRuleDecides) {
  queue::Printer p;
  p.name = "Closed";
  p.uri = "socket://127.0.0.1:9";
  p.formats = {"application/pdf"};
  auto closed = store_->AddPrinter(base::Background(), p);
  ASSERT_TRUE(closed);
  // Only Lobby has its access set here; Closed stays as AddPrinter left it, and the expected
  // answer depends on the caller not being allowed to use it.
  ASSERT_TRUE(store_->SetAccess(base::Background(), printer_, true, {}, {}));
  // All three rules match the caller, the first by case folding. Closed is passed over as not
  // permitted, the id of 32 "e" as not found, and the third rule gives printer_.
  auto rules = base::ParseJSON("[" + Rule("user", "LOCAL-ADMIN", closed->id) + "," +
                               Rule("user", "local-admin", std::string(32, 'e')) + "," + Rule("user", "local-admin") + "]");
  ASSERT_TRUE(rules);
  ASSERT_TRUE(store_->SetSetting(base::Background(), "print_default_rules", *rules));
  const std::string user = Cookie(server_, "local-admin", false);
  // No personal choice was stored, so personal_id is empty and the rules are consulted.
  EXPECT_EQ(Call(handler_, "GET", "/api/me/default-printer", {{"Cookie", user}}).body,
            R"({"printer_id":")" + printer_ + R"(","source":"user","personal_id":""})" + "\n");
}

}  // namespace
}  // namespace zivudez::server
