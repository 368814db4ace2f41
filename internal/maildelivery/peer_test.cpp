// Notices and the connection check against real SMTP servers: aiosmtpd with
// STARTTLS and AUTH after TLS, and with implicit TLS; a private Postfix as
// submission server relaying to aiosmtpd. Python's own e-mail package reads
// back what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/maildelivery/maildelivery_test_util.h"
#include "platform/base/strings.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/postfix.h"

namespace zivudez::maildelivery {
namespace {

using testing::MailFixture;

// Subject and text of a message as Python's e-mail package decodes them.
std::string Decoded(const peers::TempDir& dir, const std::string& message) {
  const std::string path = dir.File("received.eml");
  std::ofstream(path, std::ios::binary) << message;
  // The default policy makes Python return the subject with its encoded words decoded, and
  // get_content undoes the base64 and the charset. The comparison is thus with the text given to
  // SendNotice, not with its wire form.
  auto run = peers::RunProgram(
      {"/usr/bin/python3", "-c",
       "import email, email.policy, sys\n"
       "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
       "sys.stdout.write(str(m['subject']) + '|' + m.get_content())\n",
       path},
      "", std::chrono::seconds(20));
  // The failure comes back as text, so the caller's EXPECT_EQ prints the reason beside the
  // expected mail.
  if (!run || run->status != 0) return "decoding failed: " + (run ? run->output : run.error().message());
  return run->output;
}

class AiosmtpdTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new object for each test, so every test has its own data directory, key,
  // store and CA.
  MailFixture f_;
};

TEST_F(AiosmtpdTest, NoticeOverSTARTTLSWithAuth) {
  std::unique_ptr<peers::Aiosmtpd> server;
  ZIVUDEZ_REQUIRE_AIOSMTPD(server, f_.ServerOptions(peers::AiosmtpdOptions::kStartTLS));
  f_.Save(MailFixture::Settings(server->port()));
  const std::string subject = "Принтер 3 — мало тонера";
  // Covers non-ASCII text, bare \n line ends, a line that begins with a dot and a last line
  // without an end; all must come back unchanged.
  const std::string body = "Тонер: 5%.\n.строка с точкой\nЗамените картридж.";
  // The settings allow "example.com", so the capitals show that the domain is matched without
  // regard to case. RCPT below must still carry the address as it was given.
  Outcome out = f_.mail->SendNotice(base::Background(), "ivan@EXAMPLE.com", subject, body);
  ASSERT_EQ(out.word, "sent") << out.error.message();
  ASSERT_TRUE(server->WaitMessages(1, std::chrono::seconds(60)));
  EXPECT_EQ(Decoded(f_.data, server->Messages()[0]), subject + "|" + body);
  // EHLO appears twice because STARTTLS discards what the server said before it, and AUTH may come
  // only after the second. The explicit length 9 (1 + 3 + 1 + 4) keeps the NUL bytes of the PLAIN
  // response, at which a plain C string would end.
  const std::vector<std::string> want = {
      "EHLO localhost",
      "STARTTLS",
      "EHLO localhost",
      "AUTH PLAIN " + base::Base64Encode(std::string("\0svc\0pa55", 9)),
      "MAIL FROM:<zivudez@example.com> BODY=8BITMIME SMTPUTF8",
      "RCPT TO:<ivan@EXAMPLE.com>",
      "DATA",
  };
  // Comparing the whole list also fixes the order and shows that the session of a sent mail ends
  // without a further command.
  EXPECT_EQ(server->Commands(), want) << "no QUIT";

  // A wrong password is refused; nothing more is sent.
  Config wrong = MailFixture::Settings(server->port(), "starttls", "svc", "wrong");
  // No Rebuild is needed after saving, as SendNotice loads the settings on every call.
  f_.Save(wrong);
  Outcome refused = f_.mail->SendNotice(base::Background(), "ivan@example.com", "s", "b");
  EXPECT_EQ(refused.word, "failed");
  // 535 is the SMTP reply for rejected credentials, so the refusal came from the server and not
  // from the local policy checks.
  EXPECT_NE(refused.error.message().find("535"), std::string::npos) << refused.error.message();
  const auto commands = server->Commands();
  EXPECT_EQ(commands.back(), "QUIT") << "QUIT after the refusal";
  // The server's list runs on across connections, so the single MAIL is that of the first notice
  // and the refused one added none.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("MAIL", 0) == 0; }),
            1);
}

TEST_F(AiosmtpdTest, NoticeOverImplicitTLS) {
  std::unique_ptr<peers::Aiosmtpd> server;
  ZIVUDEZ_REQUIRE_AIOSMTPD(server, f_.ServerOptions(peers::AiosmtpdOptions::kImplicitTLS));
  f_.Save(MailFixture::Settings(server->port(), "tls"));
  Outcome out = f_.mail->SendNotice(base::Background(), "ivan@example.com", "Toner low", "Printer 3");
  ASSERT_EQ(out.word, "sent") << out.error.message();
  ASSERT_TRUE(server->WaitMessages(1, std::chrono::seconds(60)));
  EXPECT_EQ(Decoded(f_.data, server->Messages()[0]), "Toner low|Printer 3");
  const auto commands = server->Commands();
  // Stops the test before the indexing below if the dialogue broke off early.
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], "EHLO localhost");
  // AUTH directly after the first EHLO shows that no STARTTLS was sent: the channel was encrypted
  // before the greeting.
  EXPECT_EQ(commands[1].rfind("AUTH PLAIN ", 0), 0u);
}

TEST_F(AiosmtpdTest, Diagnose) {
  std::unique_ptr<peers::Aiosmtpd> starttls;
  ZIVUDEZ_REQUIRE_AIOSMTPD(starttls, f_.ServerOptions(peers::AiosmtpdOptions::kStartTLS));
  auto steps = [&] { return testing::StepCodes(f_.mail->Diagnose(base::Background())); };
  f_.Save(MailFixture::Settings(starttls->port()));
  // Even a full success ends in a warning, because the check stops after authentication and cannot
  // tell whether a mail would be accepted.
  EXPECT_EQ(steps(), (std::vector<std::string>{"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:ok",
                                               "smtp_delivery_unchecked:warning"}));
  f_.Save(MailFixture::Settings(starttls->port(), "starttls", "svc", "wrong"));
  // The failed sign-in is the last step; the delivery warning appears only when the road up to
  // there is clear.
  EXPECT_EQ(steps(), (std::vector<std::string>{"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:error"}));
  // The list holds the commands of both checks so far, the successful and the refused one.
  for (const auto& c : starttls->Commands()) EXPECT_NE(c.rfind("MAIL", 0), 0u) << "the check sends no mail";

  std::unique_ptr<peers::Aiosmtpd> implicit;
  ZIVUDEZ_REQUIRE_AIOSMTPD(implicit, f_.ServerOptions(peers::AiosmtpdOptions::kImplicitTLS));
  // Only the username is empty; the default password is still stored. The username alone decides
  // that authentication is skipped, which is reported as a warning and not as an error.
  f_.Save(MailFixture::Settings(implicit->port(), "tls", ""));
  EXPECT_EQ(steps(), (std::vector<std::string>{"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth_skipped:warning",
                                               "smtp_delivery_unchecked:warning"}));
}


// The mail takes two hops: the service submits to Postfix over TLS with a sign-in, and Postfix
// relays to an aiosmtpd that records it.
TEST(PostfixTest, SubmissionRelaysToTheNextHop) {
  MailFixture f;
  peers::AiosmtpdOptions hop;
  // The next hop needs neither TLS nor an account, since the service never talks to it.
  hop.mode = peers::AiosmtpdOptions::kPlain;
  std::unique_ptr<peers::Aiosmtpd> next;
  ZIVUDEZ_REQUIRE_AIOSMTPD(next, hop);
  peers::PostfixOptions options;
  // Postfix shows the fixture's certificate, issued for localhost by the CA that the service is
  // set to trust.
  options.cert_file = f.cert.cert_file;
  options.key_file = f.cert.key_file;
  options.relay_port = next->port();
  std::unique_ptr<peers::Postfix> postfix;
  ZIVUDEZ_REQUIRE_POSTFIX(postfix, options);

  // STARTTLS on the submission port, then TLS from the first byte.
  const std::string subject = "Принтер 3 — мало тонера";
  f.Save(MailFixture::Settings(postfix->submission_port()));
  Outcome out = f.mail->SendNotice(base::Background(), "ivan@example.com", subject, "Тонер: 5%.");
  // Here "sent" means only that Postfix took the message into its queue. The relaying comes later,
  // hence the wait for two messages at the next hop.
  ASSERT_EQ(out.word, "sent") << out.error.message() << postfix->Log();
  f.Save(MailFixture::Settings(postfix->tls_port(), "tls"));
  out = f.mail->SendNotice(base::Background(), "ivan@example.com", "Toner low", "Printer 3");
  ASSERT_EQ(out.word, "sent") << out.error.message() << postfix->Log();
  ASSERT_TRUE(next->WaitMessages(2, std::chrono::seconds(30))) << postfix->Log();
  std::vector<std::string> decoded;
  for (const auto& m : next->Messages()) decoded.push_back(Decoded(f.data, m));
  // Postfix may relay the two mails in either order. Sorted by bytes, the Latin "T" (0x54) comes
  // before the Cyrillic subject, whose first UTF-8 byte is 0xD0.
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(decoded, (std::vector<std::string>{"Toner low|Printer 3", subject + "|Тонер: 5%."}));

  // The check: a full road, and a wrong password.
  auto steps = [&] { return testing::StepCodes(f.mail->Diagnose(base::Background())); };
  f.Save(MailFixture::Settings(postfix->submission_port()));
  EXPECT_EQ(steps(), (std::vector<std::string>{"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:ok",
                                               "smtp_delivery_unchecked:warning"}));
  f.Save(MailFixture::Settings(postfix->submission_port(), "starttls", "svc", "wrong"));
  EXPECT_EQ(steps(), (std::vector<std::string>{"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:error"}));
  out = f.mail->SendNotice(base::Background(), "ivan@example.com", "s", "b");
  EXPECT_EQ(out.word, "failed");
  // The server's reply code must survive as the error's code on its way through envelope and
  // submit, not just within the text.
  EXPECT_EQ(out.error.code(), 535) << out.error.message();
}

}  // namespace
}  // namespace zivudez::maildelivery
