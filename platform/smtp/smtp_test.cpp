#include "platform/smtp/smtp.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "platform/base/strings.h"
#include "platform/net/dial.h"
#include "tests/peers/smtp_script.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::smtp {
namespace {

using namespace std::chrono_literals;
using peers::ScriptedSMTP;
using peers::SMTPAction;

// Next() has two layers: the outer result fails on a protocol error, while the inner optional is
// empty when the bytes so far are fine but incomplete. The table's code column picks which of the
// two is checked.
TEST(ReplyReader, Table) {
  struct Case {
    std::string input;
    int code;                        // 0: incomplete, -1: protocol error
    std::vector<std::string> lines;
  };
  // A complete line counts only once its LF is there, so "250 ok" alone stays incomplete, and so
  // does a reply whose last line seen carries "-". A bare "250" is a full reply with one empty
  // text line.
  const Case cases[] = {
      {"220 ready\r\n", 220, {"ready"}},
      {"250\r\n", 250, {""}},
      {"250 ok\n", 250, {"ok"}},  // a bare LF ends a line too
      {"250-mx.example\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", 250, {"mx.example", "8BITMIME", "SMTPUTF8"}},
      {"250-mx.example\r\n250-8BIT", 0, {}},
      {"250 ok", 0, {}},
      {"", 0, {}},
      {"250-a\r\n251 b\r\n", -1, {}},  // codes differ within one reply
      {"25 short\r\n", -1, {}},
      {"2x0 bad\r\n", -1, {}},
      {"650 out of range\r\n", -1, {}},
      {"250_bad separator\r\n", -1, {}},
      {"\r\n", -1, {}},
  };
  for (const Case& c : cases) {
    ReplyReader reader;
    reader.Append(c.input);
    auto next = reader.Next();
    SCOPED_TRACE(base::Quote(c.input));
    if (c.code < 0) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind(), base::Kind::kProtocol);
      continue;
    }
    ASSERT_TRUE(next);
    if (c.code == 0) {
      EXPECT_FALSE(next->has_value());
      continue;
    }
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->code, c.code);
    EXPECT_EQ((*next)->lines, c.lines);
  }
}

TEST(ReplyReader, LimitsAndChunks) {
  // A line of exactly the limit passes; one byte more fails, also before
  // its end arrives.
  const std::string longest = "250 " + std::string(kMaxReplyLine - 6, 'x') + "\r\n";
  // The six bytes taken off are "250 " and the CRLF, so 994 letters make a line of exactly 1000
  // bytes.
  ASSERT_EQ(longest.size(), kMaxReplyLine);
  ReplyReader ok;
  ok.Append(longest);
  EXPECT_TRUE(ok.Next() && ok.Next().has_value());
  ReplyReader too_long;
  // This is 1004 bytes without a line end. The reader must fail here rather than ask for more, or
  // a server that never ends its line could grow the buffer without bound.
  too_long.Append("250 " + std::string(kMaxReplyLine, 'x'));
  EXPECT_FALSE(too_long.Next());

  // Starting at 1 gives 99 continuation lines, so one final line reaches the limit of 100.
  std::string many;
  for (size_t i = 1; i < kMaxReplyLines; ++i) many += "250-line\r\n";
  ReplyReader at_limit;
  at_limit.Append(many + "250 last\r\n");
  auto reply = at_limit.Next();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ((*reply)->lines.size(), kMaxReplyLines);
  ReplyReader over;
  // Two more lines after the 99 make 101, one past the limit.
  over.Append(many + "250-one more\r\n250 last\r\n");
  EXPECT_FALSE(over.Next());

  // Byte by byte, two replies in a row.
  ReplyReader trickle;
  const std::string two = "220-hello\r\n220 there\r\n354 go\r\n";
  std::vector<int> codes;
  // Next() runs after each byte, so it must succeed with an empty optional until a reply is whole,
  // and must keep the "220-hello" line between calls. The two lines of the first reply therefore
  // yield 220 just once.
  for (char c : two) {
    trickle.Append(std::string_view(&c, 1));
    auto next = trickle.Next();
    ASSERT_TRUE(next);
    if (next->has_value()) codes.push_back((*next)->code);
  }
  EXPECT_EQ(codes, (std::vector<int>{220, 354}));
  EXPECT_EQ(trickle.buffered(), 0u);
}

// The cases cover an empty message, which is only the ending dot; a last line without a line end,
// which gains one before the dot; and a lone "." in the text, which becomes ".." so that it can't
// end the data early. A dot inside a line stays single.
TEST(DataForm, LineEndsAndDots) {
  EXPECT_EQ(DataForm(""), ".\r\n");
  EXPECT_EQ(DataForm("a\r\nb\r\n"), "a\r\nb\r\n.\r\n");
  EXPECT_EQ(DataForm("a\nb"), "a\r\nb\r\n.\r\n");
  EXPECT_EQ(DataForm("a\rb\r\n"), "a\r\nb\r\n.\r\n");
  EXPECT_EQ(DataForm(".start\r\nmid.dle\r\n.\r\n..two\r\n"), "..start\r\nmid.dle\r\n..\r\n...two\r\n.\r\n");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = peers::NewCAAndCert(dir_.path(), "SMTP Test CA", "server",
                                    peers::CertFor("localhost", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(site) << site.error().message();
    ca_ = std::move(site->ca);
    cert_ = site->cert;
    options_.ca_files = {ca_->cert_file()};
    auto resolver = std::make_shared<net::StaticResolver>();
    resolver->Add("localhost", {"127.0.0.1"});
    resolver->Add("mail.example", {"127.0.0.1"});
    options_.resolver = resolver;
  }

  std::unique_ptr<ScriptedSMTP> Start(ScriptedSMTP::Script script, bool implicit_tls = false,
                                      std::string greeting = "220 scripted ESMTP\r\n") {
    ScriptedSMTP::Config config;
    config.cert_file = cert_.cert_file;
    config.key_file = cert_.key_file;
    config.implicit_tls = implicit_tls;
    config.greeting = std::move(greeting);
    config.script = std::move(script);
    auto server = ScriptedSMTP::Start(std::move(config));
    // ASSERT macros return void and can't be used in a function with a result, so a failed start
    // is recorded here and comes back as null. Callers must check the pointer before they use it.
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  base::Result<std::unique_ptr<Client>> Dial(const ScriptedSMTP& server, base::Duration budget = 10s,
                                             const base::Context& ctx = base::Background()) {
    // The budget becomes one absolute deadline, counted from before the connection is made and
    // shared by all later stages, not renewed for each command.
    return Client::Dial(ctx, base::Clock::now() + budget, "localhost", server.port(), options_);
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::TestCA> ca_;
  peers::IssuedCert cert_;
  Options options_;
};

TEST_F(ClientTest, StartTLSDialogue) {
  // Lower-case keywords count as announcements.
  auto server = Start([](const std::string& line, bool tls) {
    return ScriptedSMTP::Normal(line, tls, {"8bitmime", "smtputf8", "starttls"});
  });
  ASSERT_TRUE(server);
  auto c = Dial(*server);
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;
  ASSERT_TRUE(client.Greeting());
  ASSERT_TRUE(client.StartTLS());
  // The list from the EHLO under TLS has replaced the earlier one: AUTH is now there and STARTTLS
  // is gone. Lookups ignore letter case both in the argument and in what the server announced.
  EXPECT_TRUE(client.Extension("AUTH"));
  EXPECT_EQ(client.ExtensionParams("auth"), "PLAIN");
  EXPECT_FALSE(client.Extension("STARTTLS"));
  ASSERT_TRUE(client.Auth("svc", "pa55"));
  ASSERT_TRUE(client.Mail("from@example.com"));
  ASSERT_TRUE(client.Rcpt("to@example.com"));
  EXPECT_FALSE(client.DataAccepted());
  ASSERT_TRUE(client.Data());
  EXPECT_TRUE(client.DataAccepted());
  ASSERT_TRUE(client.Message("Subject: x\r\n\r\n.hidden dot\r\n"));
  c->reset();

  // The flag tells whether the line arrived under TLS, so the switch must fall between STARTTLS
  // and the second EHLO. The AUTH text is given its length, 9 bytes (1 + 3 + 1 + 4), because it
  // starts with a NUL and a plain C string would end there.
  const std::vector<std::pair<std::string, bool>> want = {
      {"EHLO localhost", false},
      {"STARTTLS", false},
      {"EHLO localhost", true},
      {"AUTH PLAIN " + base::Base64Encode(std::string("\0svc\0pa55", 9)), true},
      {"MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8", true},
      {"RCPT TO:<to@example.com>", true},
      {"DATA", true},
      {".", true},
  };
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& line : server->Lines()) got.emplace_back(line.text, line.tls);
  EXPECT_EQ(got, want) << "no QUIT after a sent message";
  // The leading dot was doubled on the wire and is single again in what the server stored, so the
  // message arrives unchanged.
  EXPECT_EQ(server->Messages(), std::vector<std::string>{"Subject: x\r\n\r\n.hidden dot\r\n"});
}

TEST_F(ClientTest, PlainTextAfterStartTLSAnswerIsDropped) {
  // The server (or someone on the path) sends a forged extension list
  // right behind the STARTTLS answer; the real list after TLS has none.
  auto server = Start([](const std::string& line, bool tls) {
    // The answer and the forged reply go out as one string, so the client may read both at once
    // and find the forged lines already in its buffer.
    if (line == "STARTTLS")
      return SMTPAction{"220 go ahead\r\n250-forged\r\n250 8BITMIME\r\n", SMTPAction::kStartTLS};
    return ScriptedSMTP::Normal(line, tls, {"STARTTLS"});
  });
  ASSERT_TRUE(server);
  auto c = Dial(*server);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Greeting());
  base::Status st = (*c)->StartTLS();
  // The forged bytes arrived in clear where the handshake was expected, or
  // were dropped from the buffer: either way they never count.
  if (st) {
    EXPECT_FALSE((*c)->Extension("8BITMIME"));
    ASSERT_TRUE((*c)->Mail("a@example.com"));
    // Had the forged 8BITMIME counted, this command would end in BODY=8BITMIME.
    EXPECT_EQ(server->Lines().back().text, "MAIL FROM:<a@example.com>");
  }
}

TEST_F(ClientTest, RefusedEHLOFallsBackToHELO) {
  auto server = Start([](const std::string& line, bool tls) {
    if (line.rfind("EHLO", 0) == 0) return SMTPAction{"502 5.5.1 not implemented\r\n"};
    return ScriptedSMTP::Normal(line, tls);
  });
  ASSERT_TRUE(server);
  auto c = Dial(*server);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Greeting());
  // Hello() is not called, so Mail has to greet by itself. That gives three lines: the refused
  // EHLO, HELO and then MAIL.
  ASSERT_TRUE((*c)->Mail("a@example.com"));
  const auto lines = server->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "HELO localhost");
  EXPECT_EQ(lines[2].text, "MAIL FROM:<a@example.com>") << "nothing announced without EHLO";
}

TEST_F(ClientTest, RefusedAuthCancelsAndQuits) {
  // One answer refuses outright and the other asks for more with 334; both must end the exchange
  // in the same way.
  for (std::string answer : {"535 5.7.8 bad credentials\r\n", "334 \r\n"}) {
    auto server = Start([answer](const std::string& line, bool tls) {
      if (line.rfind("AUTH", 0) == 0) return SMTPAction{answer};
      return ScriptedSMTP::Normal(line, tls);
    });
    ASSERT_TRUE(server);
    auto c = Dial(*server);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Greeting());
    ASSERT_TRUE((*c)->StartTLS());
    base::Status st = (*c)->Auth("svc", "wrong");
    ASSERT_FALSE(st);
    // The error text may reach logs, so it must not carry the password.
    EXPECT_EQ(st.error().message().find("wrong"), std::string::npos);
    c->reset();
    const auto lines = server->Lines();
    // The six lines are EHLO, STARTTLS, EHLO again, AUTH, "*" and QUIT.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[lines.size() - 2].text, "*");
    EXPECT_EQ(lines.back().text, "QUIT");
  }
}

TEST_F(ClientTest, CommandArgumentsCannotBreakTheLine) {
  auto server = Start(nullptr);
  ASSERT_TRUE(server);
  auto c = Dial(*server);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Greeting());
  // Sent as it stands, this argument would close the address, end the MAIL line and add a
  // recipient. The next call tries a bare LF, which some servers also take as a line end.
  EXPECT_FALSE((*c)->Mail("a@example.com>\r\nRCPT TO:<victim@example.com"));
  EXPECT_FALSE((*c)->Rcpt("b@example.com\nDATA"));
  for (const auto& line : server->Lines()) EXPECT_EQ(line.text.find("victim"), std::string::npos);
}

TEST_F(ClientTest, DeadlineAndCancelEndTheDialogue) {
  // Silence after the greeting: the deadline ends the wait as a time-out.
  auto silent = Start([](const std::string&, bool) { return SMTPAction{"", SMTPAction::kSilence}; });
  ASSERT_TRUE(silent);
  // The 300 ms also have to cover the connection and the greeting.
  auto c = Dial(*silent, 300ms);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Greeting());
  const auto start = base::Clock::now();
  base::Status st = (*c)->Hello();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::Kind::kTimeout) << st.error().message();
  // The bound is loose so that a slow machine passes; it only tells a wait that ended from one
  // that hangs.
  EXPECT_LT(base::Clock::now() - start, 20s);
  c->reset();

  // A cancel from another task ends a wait at once, as canceled: the
  // server cancels as soon as it has read EHLO, and then says nothing.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture copies the structured binding, which a lambda could not capture by its plain
  // name before C++20.
  auto cancelling = Start([cancel = cancel](const std::string&, bool) {
    cancel();
    return SMTPAction{"", SMTPAction::kSilence};
  });
  ASSERT_TRUE(cancelling);
  auto c2 = Dial(*cancelling, 60s, ctx);
  ASSERT_TRUE(c2);
  ASSERT_TRUE((*c2)->Greeting());
  const auto start2 = base::Clock::now();
  st = (*c2)->Hello();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::Kind::kCanceled) << st.error().message();
  EXPECT_LT(base::Clock::now() - start2, 30s);  // the dial's deadline is 60 s
}

TEST_F(ClientTest, ImplicitTLSVerifiesTheName) {
  auto server = Start(nullptr, /*implicit_tls=*/true);
  ASSERT_TRUE(server);
  auto c = Dial(*server);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->TLSHandshake());
  ASSERT_TRUE((*c)->Greeting());
  ASSERT_TRUE((*c)->Hello());
  // The server talks to one client at a time: the first leaves before the
  // second comes (held, the second met the server only when the first's
  // 10 s deadline closed it, a few milliseconds before its own).
  c->reset();

  // The same server reached under a name its certificate does not carry.
  auto wrong = Client::Dial(base::Background(), base::Clock::now() + 10s, "mail.example", server->port(), options_);
  // Connecting by TCP checks no certificate, so the dial succeeds and the wrong name shows only in
  // the handshake. The issuing CA is trusted through the options, which leaves the name as the
  // reason to fail.
  ASSERT_TRUE(wrong);
  base::Status st = (*wrong)->TLSHandshake();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::Kind::kTLSName) << st.error().message();
}

TEST_F(ClientTest, IPv6LiteralHost) {
  auto listener = net::ListenTCP("[::1]:0");
  if (!listener) ZV_CANNOT_RUN("no IPv6 loopback here: " + listener.error().message());
  const std::string addr = net::SocketAddress(*listener);
  // The address itself contains colons, so the port is what follows the last one: "[::1]:40123"
  // gives 40123.
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // Nothing accepts the connection; the kernel completes it from the listen backlog, which is
  // enough for Dial to succeed.
  auto c = Client::Dial(base::Background(), base::Clock::now() + 10s, "::1", port, options_);
  EXPECT_TRUE(c) << c.error().message();
  ::close(*listener);
}

}  // namespace
}  // namespace zivudez::smtp
