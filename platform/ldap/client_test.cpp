// The client against a scripted server on loopback: the answers a real
// directory gives only in odd situations (referrals, notices, silence).
#include "platform/ldap/client.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ldap/ber.h"

namespace zivudez::ldap {
namespace {

using namespace std::chrono_literals;

// The outer envelope of a response: `op` must already be a whole encoded element.
std::string Msg(int32_t id, const std::string& op) { return ber::Wrap(ber::kSequence, ber::Integer(id) + op); }
// The fields shared by bind, search and extended results: the code, an empty name and the
// diagnostic text.
std::string Result(uint8_t op, int code, const std::string& diag = "") {
  return ber::Wrap(op, ber::Integer(code, ber::kEnumerated) + ber::Octets("") + ber::Octets(diag));
}
// An entry with a single attribute of one value, enough for the client to decode.
std::string EntryOp(const std::string& dn) {
  return ber::Wrap(0x64, ber::Octets(dn) + ber::Wrap(ber::kSequence, ber::Wrap(ber::kSequence, ber::Octets("userPrincipalName") +
                                                                                     ber::Wrap(ber::kSet, ber::Octets("u@x.org")))));
}

// Answers each request of one connection with what `script` returns for
// it (its message id and operation tag); an empty answer sends nothing.
class ScriptedServer {
 public:
  using Script = std::function<std::string(int32_t id, uint8_t op)>;
  // Listens before the thread starts, so a client can dial as soon as the constructor returns.
  // Port 0 lets the system choose a free port, which address_ then reports. The thread serves one
  // connection and ends when a read or write fails, the client closes, or the context is
  // cancelled.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = *net::ListenTCP("127.0.0.1:0");
    address_ = net::SocketAddress(fd_);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The context is copied into the thread because the constructor's own variable is gone while
    // the thread still runs.
    thread_ = std::jthread([this, ctx = ctx] {
      auto conn = net::Accept(fd_, ctx);
      if (!conn) return;
      (*conn)->SetContext(ctx);
      std::string buf;
      char chunk[4096];
      for (;;) {
        auto size = ber::ElementSize(buf, kMaxMessageSize);
        if (!size) return;
        // Size 0 means the request is incomplete; several requests in one read are answered one
        // after another from buf.
        if (*size == 0) {
          auto got = (*conn)->Read(chunk, sizeof chunk);
          if (!got || *got == 0) return;
          buf.append(chunk, *got);
          continue;
        }
        const std::string message = buf.substr(0, *size);
        buf.erase(0, *size);
        ber::Reader outer(message);
        // Both readers are views into `message`, which therefore has to live until the end of the
        // pass.
        ber::Reader body(*outer.Expect(ber::kSequence));
        const auto id = static_cast<int32_t>(*body.Integer());
        const uint8_t op = body.PeekTag();
        // Counted before the script runs, so the count is up to date by the time the client sees
        // the answer. An unbind counts too.
        ++requests_;
        const std::string answer = script_(id, op);
        if (!answer.empty() && !(*conn)->WriteAll(answer)) return;
      }
    });
  }
  ~ScriptedServer() {
    // Cancelling wakes a thread blocked in Accept or Read, and assigning an empty jthread joins
    // it. Only then may the descriptor be closed, as the thread could still be using it.
    cancel_();
    thread_ = {};
    ::close(fd_);
  }
  Endpoint endpoint() const {
    Endpoint e;
    e.host = "127.0.0.1";
    e.port = address_.substr(address_.rfind(':') + 1);
    e.hostport = address_;
    return e;
  }
  int requests() const { return requests_; }

 private:
  Script script_;
  int fd_ = -1;
  std::string address_;
  base::CancelFunc cancel_;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

SearchRequest Subtree(int size_limit) {
  SearchRequest q;
  q.base = "DC=x,DC=org";
  q.size_limit = size_limit;
  q.filter = "(objectClass=user)";
  q.attributes = {"userPrincipalName"};
  return q;
}

TEST(Client, SearchSkipsReferencesAndNeverFollowsReferrals) {
  // The script tells the three searches apart by message id, which starts at 1 on a new session
  // since dialing sends no LDAP request.
  ScriptedServer server([](int32_t id, uint8_t op) -> std::string {
    if (op == 0x42) return "";
    // All four responses go out in one write, so the client also has to split them out of its
    // buffer.
    if (id == 1)
      return Msg(id, ber::Wrap(0x73, ber::Octets("ldap://x.org/CN=Configuration"))) + Msg(id, EntryOp("CN=u,DC=x,DC=org")) +
             Msg(id, ber::Wrap(0x73, ber::Octets("ldap://x.org/DC=DomainDnsZones"))) + Msg(id, Result(0x65, 0));
    if (id == 2) return Msg(id, ber::Wrap(0x65, ber::Integer(10, ber::kEnumerated) + ber::Octets("") + ber::Octets("") +
                                                  ber::Wrap(0xa3, ber::Octets("ldap://elsewhere/"))));
    // The third search gets three entries against a limit of 2 and must fail on the third, before
    // the final result.
    return Msg(id, EntryOp("CN=a,DC=x")) + Msg(id, EntryOp("CN=b,DC=x")) + Msg(id, EntryOp("CN=c,DC=x")) + Msg(id, Result(0x65, 0));
  });
  auto conn = Dial(base::Background(), server.endpoint(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto found = (*conn)->Search(Subtree(2));
  ASSERT_TRUE(found) << found.error().message();
  // Two references and one entry would pass the limit of 2 if references were counted.
  ASSERT_EQ(found->size(), 1u) << "references are not entries";
  EXPECT_EQ((*found)[0].dn, "CN=u,DC=x,DC=org");
  ASSERT_NE((*found)[0].Values("userPrincipalName"), nullptr);
  EXPECT_EQ((*found)[0].Values("userprincipalname"), nullptr) << "attribute names match exactly";

  auto referred = (*conn)->Search(Subtree(2));
  ASSERT_FALSE(referred);
  EXPECT_EQ(ResultCode(referred.error()), kReferral);
  // Checked while the session is open, before the unbind could add a third request.
  EXPECT_EQ(server.requests(), 2) << "nothing followed the referral";

  auto flood = (*conn)->Search(Subtree(2));
  ASSERT_FALSE(flood) << "a server that ignores the size limit";
  EXPECT_EQ(flood.error().kind(), base::Kind::kProtocol);
}

TEST(Client, BindResultsCarryTheirCodeAndAnEmptyPasswordIsNeverSent) {
  ScriptedServer server([](int32_t id, uint8_t op) -> std::string {
    if (op != 0x60) return "";
    return Msg(id, Result(0x61, 49, "80090308: LdapErr: DSID-0C09041C, data 52e"));
  });
  auto conn = Dial(base::Background(), server.endpoint(), {});
  ASSERT_TRUE(conn);
  auto empty = (*conn)->Bind("u@x.org", "");
  ASSERT_FALSE(empty);
  // This error is made by the client itself and carries no result code, hence 0.
  EXPECT_EQ(ResultCode(empty.error()), 0);
  auto wrong = (*conn)->Bind("u@x.org", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ResultCode(wrong.error()), kInvalidCredentials);
  EXPECT_EQ(wrong.error().kind(), base::Kind::kProtocol);
  // A refused bind is still an answer, so the session is not marked as lost.
  EXPECT_FALSE((*conn)->lost()) << "the server answered";
  // Only the second bind reached the server; the first was stopped before Arm and Send.
  EXPECT_EQ(server.requests(), 1);
}

TEST(Client, SilenceEndsWithTheRequestTimeoutOrTheContext) {
  // Reads every request and never answers, so only the client's deadline can end the wait.
  ScriptedServer server([](int32_t, uint8_t) { return std::string(); });
  DialOptions fast;
  fast.conn.request_timeout = 200ms;
  auto conn = Dial(base::Background(), server.endpoint(), fast);
  ASSERT_TRUE(conn);
  auto timed_out = (*conn)->Search(Subtree(1));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), base::Kind::kTimeout);
  EXPECT_TRUE((*conn)->lost());

  // The caller gives up once the request has reached the server.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This cancels the client's context, not the server's own. Doing it from the script guarantees
  // that the bind has been sent and the client is past its write or about to wait.
  ScriptedServer second([cancel = cancel](int32_t, uint8_t) {
    cancel();
    return std::string();
  });
  auto session = Dial(ctx, second.endpoint(), {});
  ASSERT_TRUE(session);
  const auto start = base::Clock::now();
  auto canceled = (*session)->Bind("u@x.org", "secret");
  ASSERT_FALSE(canceled);
  // The kind tells cancellation apart from the default 8-second time-out, which would give
  // kTimeout.
  EXPECT_EQ(canceled.error().kind(), base::Kind::kCanceled);
  EXPECT_LT(base::Clock::now() - start, 20s);
}

TEST(Client, NoticeOfDisconnectionAndRefusedStartTLS) {
  ScriptedServer server([](int32_t id, uint8_t op) -> std::string {
    // The refusal is well formed and carries the request's id, so the client reports code 2 and
    // not a protocol fault of its own.
    if (op == 0x77) return Msg(id, Result(0x78, 2, "unsupported extended operation"));
    return "";
  });
  auto conn = Dial(base::Background(), server.endpoint(), {});
  ASSERT_TRUE(conn);
  net::TLSClientConfig tls;
  tls.server_name = "127.0.0.1";
  auto refused = (*conn)->StartTLS(tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ResultCode(refused.error()), 2);
  // StartTLS left broken_ set, so Send refuses before any byte of the password is written.
  EXPECT_FALSE((*conn)->Bind("u", "p")) << "nothing runs after a failed StartTLS";

  ScriptedServer closing([](int32_t, uint8_t op) -> std::string {
    // The bind is answered with message id 0, which the client must take as the end of the session
    // and not as a reply to its request.
    if (op != 0x60) return "";
    return Msg(0, ber::Wrap(0x78, ber::Integer(52, ber::kEnumerated) + ber::Octets("") + ber::Octets("shutting down") +
                                      ber::Octets("1.3.6.1.4.1.1466.20036", ber::kContext | 10)));
  });
  auto second = Dial(base::Background(), closing.endpoint(), {});
  ASSERT_TRUE(second);
  auto ended = (*second)->Bind("u", "p");
  ASSERT_FALSE(ended);
  // The server's diagnostic has to survive into the error, as it is the only explanation the
  // caller gets.
  EXPECT_NE(ended.error().message().find("shutting down"), std::string::npos) << ended.error().message();
  EXPECT_TRUE((*second)->lost());
}

// Accepted URLs show the default ports, an upper-case scheme and IPv6 brackets kept in hostport;
// each refused one has a single part too many, too few or wrong.
TEST(Client, EndpointsAreLdapOrLdapsWithAHostAndNothingElse) {
  struct Case {
    const char* url;
    bool ok;
    bool ldaps;
    const char* hostport;
  } cases[] = {
      {"ldaps://dc1.example.org", true, true, "dc1.example.org:636"},
      {"LDAP://dc1.example.org", true, false, "dc1.example.org:389"},
      {"ldaps://dc1:3269", true, true, "dc1:3269"},
      {"ldap://[::1]", true, false, "[::1]:389"},
      {"ldaps://dc1/", false, false, ""},
      {"ldaps://dc1/DC=x", false, false, ""},
      {"ldaps://u@dc1", false, false, ""},
      {"ldaps://dc1?x", false, false, ""},
      {"ldaps://dc1?", false, false, ""},
      {"ldaps://dc1#", false, false, ""},
      {"ldaps://:636", false, false, ""},
      {"https://dc1", false, false, ""},
      {"dc1:636", false, false, ""},
  };
  for (const auto& c : cases) {
    auto e = ParseEndpoint(c.url);
    ASSERT_EQ(static_cast<bool>(e), c.ok) << c.url;
    // A refused URL has no endpoint to look at, so the last two fields of those cases are not
    // used.
    if (!c.ok) continue;
    EXPECT_EQ(e->ldaps, c.ldaps) << c.url;
    EXPECT_EQ(e->hostport, c.hostport) << c.url;
  }
}

}  // namespace
}  // namespace zivudez::ldap
