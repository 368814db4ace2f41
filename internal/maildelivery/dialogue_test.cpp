// The submission dialogue of notices and the connection check against the
// scripted server: the answers a real server does not give on demand.
#include <gtest/gtest.h>

#include "internal/maildelivery/maildelivery_test_util.h"
#include "platform/base/strings.h"
#include "tests/peers/smtp_script.h"

#include <unistd.h>

namespace zivudez::maildelivery {
namespace {

using peers::ScriptedSMTP;
using peers::SMTPAction;
using testing::MailFixture;

bool Starts(const std::string& line, std::string_view prefix) { return line.rfind(prefix, 0) == 0; }

// Runs a notice or a connection check against a scripted server and compares the commands it
// received. A test starts the server first and then saves the settings, because the port is known
// only once the server listens.
class DialogueTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScriptedSMTP> Serve(ScriptedSMTP::Script script = nullptr, bool implicit_tls = false,
                                      const peers::IssuedCert* cert = nullptr) {
    ScriptedSMTP::Config config;
    // Without a certificate argument the server uses the fixture's own, which the client accepts
    // for "localhost".
    config.cert_file = (cert ? *cert : f_.cert).cert_file;
    config.key_file = (cert ? *cert : f_.cert).key_file;
    config.implicit_tls = implicit_tls;
    config.script = std::move(script);
    auto server = ScriptedSMTP::Start(std::move(config));
    EXPECT_TRUE(server) << server.error().message();
    // A failed start is recorded by the expectation above and gives null here.
    return server ? std::move(*server) : nullptr;
  }

  // The lines the server read, "+" marking those that came over TLS.
  static std::vector<std::string> Wire(ScriptedSMTP& server) {
    std::vector<std::string> out;
    // The mark makes the encryption of each command part of the comparison: "QUIT" sent after the
    // handshake appears as "+QUIT".
    for (const auto& line : server.Lines()) out.push_back((line.tls ? "+" : "") + line.text);
    return out;
  }

  Outcome Notice(const std::string& subject = "Toner low", const std::string& body = "Printer 3: toner at 5%") {
    // The background context is never cancelled, so only the service's own timeout can cut the
    // send short. The cancel test calls SendNotice itself for that reason.
    return f_.mail->SendNotice(base::Background(), "ivan@example.com", subject, body);
  }

  MailFixture f_;
};

// The PLAIN response is an empty identity, a NUL, the user, a NUL and the password: 1 + 3 + 1 + 4
// = 9 bytes. The length must be given, since the literal begins with a NUL and would otherwise
// yield an empty string.
const std::string kAuthLine = "AUTH PLAIN " + base::Base64Encode(std::string("\0svc\0pa55", 9));

TEST_F(DialogueTest, StartTLSRefusedSendsNothingElseInClear) {
  auto server = Serve([](const std::string& line, bool tls) {
    if (line == "STARTTLS") return SMTPAction{"454 4.7.0 TLS not available\r\n"};
    return ScriptedSMTP::Normal(line, tls);
  });
  f_.Save(MailFixture::Settings(server->port()));
  Outcome out = Notice();
  EXPECT_EQ(out.word, "failed");
  EXPECT_NE(out.error.message().find("454"), std::string::npos) << out.error.message();
  // After the refusal neither AUTH nor MAIL follows, so the user name, password and message stay
  // off the unencrypted connection. Not even QUIT is sent.
  EXPECT_EQ(Wire(*server), (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

TEST_F(DialogueTest, RefusedAuthIsCancelledThenQuit) {
  auto server = Serve([](const std::string& line, bool tls) {
    if (Starts(line, "AUTH")) return SMTPAction{"535 5.7.8 bad credentials\r\n"};
    return ScriptedSMTP::Normal(line, tls);
  });
  f_.Save(MailFixture::Settings(server->port()));
  Outcome out = Notice();
  EXPECT_EQ(out.word, "failed");
  // EHLO is repeated because what the server said before TLS no longer counts afterwards. The "*"
  // line cancels the authentication exchange, and QUIT then ends the session before any MAIL.
  EXPECT_EQ(Wire(*server), (std::vector<std::string>{"EHLO localhost", "STARTTLS", "+EHLO localhost", "+" + kAuthLine,
                                                      "+*", "+QUIT"}));
}

TEST_F(DialogueTest, RefusedEHLOFallsBackToHELO) {
  auto server = Serve([](const std::string& line, bool tls) {
    // EHLO is refused before and after the handshake, so HELO appears twice below. A HELO reply
    // lists no extensions, yet the notice still goes on to STARTTLS and AUTH. The final "." is the
    // last line, as no QUIT follows an accepted message.
    if (Starts(line, "EHLO")) return SMTPAction{"502 5.5.2 command not recognized\r\n"};
    return ScriptedSMTP::Normal(line, tls);
  });
  f_.Save(MailFixture::Settings(server->port()));
  Outcome out = Notice();
  EXPECT_EQ(out.word, "sent") << out.error.message();
  EXPECT_EQ(Wire(*server),
            (std::vector<std::string>{"EHLO localhost", "HELO localhost", "STARTTLS", "+EHLO localhost",
                                      "+HELO localhost", "+" + kAuthLine, "+MAIL FROM:<zivudez@example.com>",
                                      "+RCPT TO:<ivan@example.com>", "+DATA", "+."}));
}

// The outcome turns on whether the server agreed to take the data. Before its 354 a break is
// "failed", because the message cannot have been accepted. After it the outcome is "unknown", even
// when the server answers the finished message with a 554.
TEST_F(DialogueTest, BreaksAfterDataAreUnknown) {
  const struct {
    const char* name;
    SMTPAction at_data;  // the answer to DATA
    SMTPAction at_end;   // the answer to the end of the data
    const char* want;
  } cases[] = {
      {"close after 354", {"354 go ahead\r\n", SMTPAction::kClose}, {}, "unknown"},
      {"554 after the data", {"354 go ahead\r\n"}, {"554 5.7.1 rejected\r\n"}, "unknown"},
      {"silence after the data", {"354 go ahead\r\n"}, {"", SMTPAction::kSilence}, "unknown"},
      {"DATA refused", {"554 5.5.1 no valid recipients\r\n"}, {}, "failed"},
      {"RCPT closes", {}, {}, "failed"},
  };
  // The silent server is waited out; the dialogue before it must fit in
  // the budget however loaded the machine, or it fails before the data.
  f_.Rebuild([&] {
    Options o = f_.TestOptions();
    o.mail_timeout = std::chrono::seconds(30);
    return o;
  }());
  for (const auto& c : cases) {
    const std::string name = c.name;
    // The script refers to the table row by reference. That holds because the server is created
    // inside the loop and is destroyed before the next row begins.
    auto server = Serve([&c, name](const std::string& line, bool tls) {
      // The table has no column for an answer to RCPT, so this case is picked by its name.
      if (name == "RCPT closes" && Starts(line, "RCPT")) return SMTPAction{"", SMTPAction::kClose};
      if (Starts(line, "DATA")) return c.at_data;
      if (line == ".") return c.at_end;
      return ScriptedSMTP::Normal(line, tls);
    });
    f_.Save(MailFixture::Settings(server->port()));
    Outcome out = Notice();
    EXPECT_EQ(out.word, c.want) << c.name;
    // An "unknown" outcome must carry an error too, not only a "failed" one.
    EXPECT_TRUE(out.error) << c.name;
  }
}

TEST_F(DialogueTest, CancelEndsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The server takes the message, then waits; the caller gives up then.
  auto server = Serve([cancel = cancel](const std::string& line, bool tls) {
    if (line == ".") {
      // Cancelling from the server's side, on the final dot, makes sure that the whole message has
      // gone out before the caller gives up.
      cancel();
      return SMTPAction{"", SMTPAction::kSilence};
    }
    if (Starts(line, "MAIL") || Starts(line, "EHLO") || Starts(line, "STARTTLS") || Starts(line, "AUTH") ||
        Starts(line, "RCPT") || Starts(line, "DATA"))
      return ScriptedSMTP::Normal(line, tls);
    // A command outside the expected dialogue gets a 500 here and not a normal answer.
    return SMTPAction{"500 what\r\n"};
  });
  // Without the cancel the send would take the whole budget.
  f_.Rebuild([&] {
    Options o = f_.TestOptions();
    o.mail_timeout = std::chrono::seconds(180);
    return o;
  }());
  f_.Save(MailFixture::Settings(server->port()));
  const auto start = base::Clock::now();
  Outcome out = f_.mail->SendNotice(ctx, "ivan@example.com", "s", "b");
  // One minute is generous for a loaded machine but well below the 180-second budget, so passing
  // means that the cancel ended the wait and not the timeout.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(60));
  // The message was sent in full but never answered, so it may have been delivered. The error kind
  // still tells that the caller stopped it.
  EXPECT_EQ(out.word, "unknown");
  EXPECT_EQ(out.error.kind(), base::Kind::kCanceled) << out.error.message();

  // Cancelled before the data: failed.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  auto early = Serve([cancel2 = cancel2](const std::string& line, bool tls) {
    if (Starts(line, "MAIL")) {
      // The same cancel at MAIL, before any data, gives "failed" with the same error kind: the
      // word depends on the stage and the kind on the cause.
      cancel2();
      return SMTPAction{"", SMTPAction::kSilence};
    }
    return ScriptedSMTP::Normal(line, tls);
  });
  f_.Save(MailFixture::Settings(early->port()));
  Outcome out2 = f_.mail->SendNotice(ctx2, "ivan@example.com", "s", "b");
  EXPECT_EQ(out2.word, "failed");
  EXPECT_EQ(out2.error.kind(), base::Kind::kCanceled);
}

// The sent notice as the server received it, headers split off.
struct Received {
  std::vector<std::string> headers;
  std::string body;
};
// Expects a message with an empty line after its headers. In "A: 1\r\nB: 2\r\n\r\nhi" the
// separator is found at 10. The headers end at 4 and 10, which moves pos to 6 and then to 12, past
// the separator, so the loop stops; the body starts at 14. A folded header would come out as
// several entries.
Received Split(const std::string& message) {
  Received r;
  const size_t end = message.find("\r\n\r\n");
  size_t pos = 0;
  while (pos < end) {
    size_t nl = message.find("\r\n", pos);
    r.headers.push_back(message.substr(pos, nl - pos));
    pos = nl + 2;
  }
  r.body = message.substr(end + 4);
  return r;
}

TEST_F(DialogueTest, NoticeMessage) {
  auto server = Serve();
  Config settings = MailFixture::Settings(server->port());
  settings.username.clear();  // no AUTH without a user name
  f_.Save(settings);
  // Text that would be awkward to send as it is: non-ASCII letters, a line starting with a dot,
  // which has a meaning of its own in SMTP data, and a run of 200 characters. Base64 hides all
  // three.
  const std::string body = "Принтер 3: тонер 5%.\n.точка в начале строки\n" + std::string(200, 'x');
  ASSERT_EQ(Notice("Toner low", body).word, "sent");
  ASSERT_EQ(Notice("Мало тонера — принтер 3", "").word, "sent");
  const std::vector<std::string> wire = Wire(*server);
  for (const auto& line : wire) {
    // QUIT is missing as well as AUTH: the client does not send it after an accepted message.
    EXPECT_FALSE(Starts(line, "+AUTH") || Starts(line, "+QUIT") || Starts(line, "QUIT")) << line;
  }
  const auto messages = server->Messages();
  ASSERT_EQ(messages.size(), 2u);

  Received first = Split(messages[0]);
  // The count fixes the whole header block, since an extra or a folded header would change it. The
  // checks below rely on this order.
  ASSERT_EQ(first.headers.size(), 8u) << messages[0];
  EXPECT_EQ(first.headers[0], "From: zivudez@example.com");
  EXPECT_EQ(first.headers[1], "To: ivan@example.com");
  EXPECT_EQ(first.headers[2], "Subject: Toner low");
  EXPECT_TRUE(Starts(first.headers[3], "Message-ID: <")) << first.headers[3];
  // Leaves exactly 32 characters between "<" and "@zivudez>".
  EXPECT_EQ(first.headers[3].size(), std::string("Message-ID: <").size() + 32 + std::string("@zivudez>").size());
  EXPECT_TRUE(base::HasSuffix(first.headers[3], "@zivudez>"));
  // The offset shows that the time is written in UTC.
  EXPECT_TRUE(base::HasSuffix(first.headers[4], " +0000")) << first.headers[4];
  EXPECT_EQ(first.headers[5], "MIME-Version: 1.0");
  EXPECT_EQ(first.headers[6], "Content-Type: text/plain; charset=UTF-8");
  EXPECT_EQ(first.headers[7], "Content-Transfer-Encoding: base64");
  std::string joined;
  for (const auto& line : base::Split(first.body, '\n')) {
    std::string_view l = line;
    // Splitting at LF leaves the CR on each line. It has to go before the length is measured
    // against MIME's limit of 76 and before the pieces are joined for decoding.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    EXPECT_LE(l.size(), 76u);
    joined += l;
  }
  std::string decoded;
  ASSERT_TRUE(base::Base64Decode(joined, &decoded));
  EXPECT_EQ(decoded, body);

  Received second = Split(messages[1]);
  // A subject with non-ASCII characters is sent as a UTF-8 encoded word in the "q" form, while the
  // ASCII one above went out unchanged.
  EXPECT_TRUE(Starts(second.headers[2], "Subject: =?UTF-8?q?")) << second.headers[2];
  EXPECT_NE(second.headers[3], first.headers[3]) << "a fresh Message-ID per notice";
  EXPECT_EQ(second.body, "") << "an empty body gives no body lines";
}

TEST_F(DialogueTest, LongestNoticeIsSent) {
  auto server = Serve();
  f_.Save(MailFixture::Settings(server->port()));
  Outcome out = Notice(std::string(1024, 's'), std::string(65536, 'b'));
  EXPECT_EQ(out.word, "sent") << out.error.message();
  ASSERT_EQ(server->Messages().size(), 1u);
  // The 1024-byte subject is folded into lines within the limit.
  const std::string message = server->Messages()[0];
  // SMTP allows 998 characters on a line besides the CRLF. Splitting at LF keeps the CR, which
  // makes the bound 999.
  for (const auto& line : base::Split(message, '\n')) EXPECT_LE(line.size(), 999u);
}

TEST_F(DialogueTest, ImplicitTLSAndUnannouncedSTARTTLS) {
  // Implicit TLS: greeting and EHLO only after the handshake.
  auto tls_server = Serve(nullptr, /*implicit_tls=*/true);
  f_.Save(MailFixture::Settings(tls_server->port(), "tls"));
  ASSERT_EQ(Notice().word, "sent");
  // The first command already carries the TLS mark, so nothing was sent in clear.
  EXPECT_EQ(Wire(*tls_server).front(), "+EHLO localhost");

  // A server that does not announce STARTTLS still gets it from a notice.
  auto quiet = Serve([](const std::string& line, bool tls) { return ScriptedSMTP::Normal(line, tls, {}); });
  f_.Save(MailFixture::Settings(quiet->port()));
  EXPECT_EQ(Notice().word, "sent");
  // The connection check gives up on such a server, as the sequences below show, whereas a notice
  // sends STARTTLS regardless. Index 1 is the command right after the first EHLO.
  EXPECT_EQ(Wire(*quiet)[1], "STARTTLS");

  // A stored mode that is neither (settings cannot be saved so): no command
  // goes out after the greeting.
  auto plain = Serve();
  f_.Save(MailFixture::Settings(plain->port()));
  // The stored record is edited directly, which goes round the validation done on saving.
  base::Json record;
  ASSERT_TRUE(f_.store->Setting(base::Background(), "smtp", &record));
  record["config"]["mode"] = "plain";
  ASSERT_TRUE(f_.store->SetSetting(base::Background(), "smtp", record));
  Outcome refused = Notice();
  EXPECT_EQ(refused.word, "failed");
  EXPECT_EQ(refused.error.message(), "SMTP TLS required");
  EXPECT_TRUE(Wire(*plain).empty());
}

// --- The connection check ---------------------------------------------

using testing::StepCodes;

TEST_F(DialogueTest, DiagnoseSequences) {
  // This CA is not among those the client was given. Its certificate still names "localhost", so
  // the issuer is the only thing wrong with it.
  auto untrusted_ca = peers::TestCA::Create(f_.data.path(), "Unknown CA", "unknown");
  ASSERT_TRUE(untrusted_ca);
  peers::CertSpec spec;
  spec.dns_names = {"localhost"};
  auto untrusted = (*untrusted_ca)->Issue("untrusted", spec);
  ASSERT_TRUE(untrusted);
  // The server that never greets is waited out; every other exchange must
  // fit in the budget however loaded the machine.
  f_.Rebuild([&] {
    Options o = f_.TestOptions();
    o.check_timeout = std::chrono::seconds(30);
    return o;
  }());

  auto normal = [](const std::string& line, bool tls) { return ScriptedSMTP::Normal(line, tls); };
  // The third argument replaces the announced extensions; with only 8BITMIME in it, STARTTLS is
  // missing.
  auto no_starttls = [](const std::string& line, bool tls) { return ScriptedSMTP::Normal(line, tls, {"8BITMIME"}); };
  auto no_auth = [](const std::string& line, bool tls) {
    SMTPAction a = ScriptedSMTP::Normal(line, tls);
    // Only the EHLO reply over TLS is replaced. The first one, in clear, must still announce
    // STARTTLS or the check would end before it got to AUTH.
    if (Starts(line, "EHLO") && tls) a.reply = "250-scripted\r\n250 8BITMIME\r\n";
    return a;
  };
  auto refuse_auth = [](const std::string& line, bool tls) {
    if (Starts(line, "AUTH")) return SMTPAction{"535 5.7.8 bad credentials\r\n"};
    return ScriptedSMTP::Normal(line, tls);
  };
  // Each row pairs a server with stored settings and gives the expected steps as "code:status", in
  // order, and the overall status. Codes of failed TLS steps have two parts: the stage, such as
  // "smtp_tls" or "smtp_starttls", and the cause, such as "tls_name" or "tls_ca". In the rows with
  // "mail.example" the connection succeeds and only the name in the certificate does not match. A
  // client expecting a greeting from an implicit TLS server waits until the time is up, as both
  // sides wait for the other to speak.
  const struct {
    const char* name;
    ScriptedSMTP::Script script;
    bool implicit_tls;
    const peers::IssuedCert* cert;
    std::string mode;
    std::string host;
    std::string username;
    std::vector<std::string> want;
    std::string status;
  } cases[] = {
      {"starttls with user", normal, false, nullptr, "starttls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:ok", "smtp_delivery_unchecked:warning"}, "warning"},
      {"tls without user", normal, true, nullptr, "tls", "localhost", "",
       {"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth_skipped:warning", "smtp_delivery_unchecked:warning"}, "warning"},
      {"tls with user", normal, true, nullptr, "tls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:ok", "smtp_delivery_unchecked:warning"}, "warning"},
      {"starttls against implicit TLS", normal, true, nullptr, "starttls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_greeting_timeout:error"}, "error"},
      {"STARTTLS not announced", no_starttls, false, nullptr, "starttls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_starttls_missing:error"}, "error"},
      {"other name, tls", normal, true, nullptr, "tls", "mail.example", "svc",
       {"smtp_tcp:ok", "smtp_tls_tls_name:error"}, "error"},
      {"other name, starttls", normal, false, nullptr, "starttls", "mail.example", "svc",
       {"smtp_tcp:ok", "smtp_starttls_tls_name:error"}, "error"},
      {"untrusted CA", normal, true, &*untrusted, "tls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_tls_tls_ca:error"}, "error"},
      {"expired certificate", normal, false, &f_.expired, "starttls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_starttls_tls_certificate:error"}, "error"},
      {"no AUTH after TLS", no_auth, false, nullptr, "starttls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth_missing:error"}, "error"},
      {"wrong password", refuse_auth, false, nullptr, "starttls", "localhost", "svc",
       {"smtp_tcp:ok", "smtp_tls:ok", "smtp_auth:error"}, "error"},
  };
  for (const auto& c : cases) {
    auto server = Serve(c.script, c.implicit_tls, c.cert);
    Config settings = MailFixture::Settings(server->port(), c.mode, c.username);
    settings.host = c.host;
    f_.Save(settings);
    diagnostics::Report report = f_.mail->Diagnose(base::Background());
    // Comparing the whole list also proves that no step follows an error.
    EXPECT_EQ(StepCodes(report), c.want) << c.name;
    EXPECT_EQ(report.status, c.status) << c.name;
    for (const auto& line : server->Lines()) {
      // Holds for the successful rows too: the check stops short of starting a message.
      EXPECT_FALSE(Starts(line.text, "MAIL") || Starts(line.text, "RCPT") || Starts(line.text, "DATA"))
          << c.name << ": " << line.text;
    }
    if (std::string(c.name) == "STARTTLS not announced") {
      // The single line is the EHLO whose reply lacked STARTTLS; no QUIT follows it either.
      EXPECT_EQ(server->Lines().size(), 1u) << "no STARTTLS and no AUTH tried";
    }
    if (std::string(c.name) == "wrong password") {
      ASSERT_EQ(report.steps.back().hint, "Проверьте служебную запись, пароль и разрешение AUTH PLAIN после TLS.");
      // After a refused login the client still closes the session properly.
      EXPECT_EQ(server->Lines().back().text, "QUIT");
    }
  }
}

TEST_F(DialogueTest, DiagnoseBeforeConnecting) {
  // No record at all.
  diagnostics::Report none = f_.mail->Diagnose(base::Background());
  // With nothing saved the report says that mail is switched off, not that the settings cannot be
  // read.
  EXPECT_EQ(StepCodes(none), std::vector<std::string>{"smtp_disabled:warning"});
  EXPECT_EQ(none.status, "warning");

  // A closed port.
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string addr = net::SocketAddress(*listener);
  const int closed_port = std::stoi(addr.substr(addr.rfind(':') + 1));
  ::close(*listener);
  f_.Save(MailFixture::Settings(closed_port));
  EXPECT_EQ(StepCodes(f_.mail->Diagnose(base::Background())), std::vector<std::string>{"smtp_connect_refused:error"});

  // An unreadable record, an incomplete one, and a password sealed under a
  // key that was since replaced.
  base::Json good;
  // Taken from the record just saved; the variants below are copies of it, so each differs from a
  // valid record in one place.
  ASSERT_TRUE(f_.store->Setting(base::Background(), "smtp", &good));
  base::Json broken = good;
  // The record can be fetched but not decoded. The code is the same as for an incomplete record,
  // so the message is compared as well to tell the two apart.
  broken["config"] = "not an object";
  ASSERT_TRUE(f_.store->SetSetting(base::Background(), "smtp", broken));
  diagnostics::Report unreadable = f_.mail->Diagnose(base::Background());
  EXPECT_EQ(StepCodes(unreadable), std::vector<std::string>{"smtp_config:error"});
  EXPECT_EQ(unreadable.steps[0].message, "Не удалось прочитать настройки SMTP.");

  base::Json incomplete = good;
  incomplete["config"]["host"] = "";
  ASSERT_TRUE(f_.store->SetSetting(base::Background(), "smtp", incomplete));
  diagnostics::Report partial = f_.mail->Diagnose(base::Background());
  EXPECT_EQ(StepCodes(partial), std::vector<std::string>{"smtp_config:error"});
  EXPECT_EQ(partial.steps[0].message, "Неполная конфигурация SMTP.");

  // The intact record goes back first, so that the host and mode checks pass and the run gets as
  // far as opening the password.
  ASSERT_TRUE(f_.store->SetSetting(base::Background(), "smtp", good));
  ASSERT_EQ(::unlink(f_.data.File("smtp.key").c_str()), 0);
  f_.Rebuild(f_.TestOptions());  // a new key: the stored password no longer opens
  diagnostics::Report secret = f_.mail->Diagnose(base::Background());
  EXPECT_EQ(StepCodes(secret), std::vector<std::string>{"smtp_secret:error"});
  EXPECT_EQ(secret.steps[0].hint, "Восстановите smtp.key из резервной копии или сохраните пароль заново.");

  // The JSON of a report: steps without hints carry no hint key.
  auto server = Serve();
  Config settings = MailFixture::Settings(server->port());
  // Saving again seals the password under the new key; with the old record the check would stop at
  // smtp_secret, before the TCP step looked for below.
  f_.Save(settings);
  const std::string json = base::EncodeJSONCompact(f_.mail->Diagnose(base::Background()).ToJSON());
  // The closing brace right after the message is what proves that there is no hint key.
  EXPECT_NE(json.find(R"({"code":"smtp_tcp","status":"ok","message":"TCP-соединение с SMTP установлено."})"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace zivudez::maildelivery
