/*
 * Checks the SNMP code from the bytes up: first the BER primitives, then whole v2c and v3
 * messages, then the client against a scripted UDP agent on the loopback address. The codec tests
 * compare with fixed hex or decode what they encoded, and build by hand the malformed input that
 * the encoders would not produce. For the client tests, FakeAgent hands each datagram to a script
 * on its own thread and sends back what the script returns. The script can therefore give foreign
 * answers, stay silent, or play a v3 engine whose clock jumps. What a script records is read once
 * the client's call has returned.
 */
#include "platform/snmp/snmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/net/dial.h"
#include "platform/snmp/ber.h"
#include "tests/support/build_paths.h"

namespace zivudez::snmp {
namespace {

using namespace std::chrono_literals;

// A bad literal is reported as a test failure, yet a string is still returned: the ASSERT macros
// return void and cannot be used in a function with a result.
std::string Hex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(base::HexDecode(hex, &out)) << hex;
  return out;
}

// Each value is compared with its exact bytes and then read back. The top bit of the first content
// byte is the sign, which decides the length: 127 fits in 7f, but 128 as a lone 80 would read as
// -128, so it becomes 00 80. On the negative side -128 is still one byte and -129 needs two, ff
// 7f.
TEST(BER, IntegersInShortestForm) {
  struct Case {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "020100"},          {127, "02017f"},         {128, "02020080"},
      {-1, "0201ff"},         {-128, "020180"},        {-129, "0202ff7f"},
      {256, "02020100"},      {INT32_MAX, "02047fffffff"}, {INT64_MIN, "02088000000000000000"},
  };
  for (const auto& c : cases) {
    std::string enc = ber::Integer(c.value);
    EXPECT_EQ(base::HexEncode(enc), c.hex) << c.value;
    ber::Reader r(enc);
    auto back = r.ReadInteger();
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
  }
  // Counter64 at its top needs the leading zero byte.
  EXPECT_EQ(base::HexEncode(ber::Unsigned(UINT64_MAX, kCounter64)), "460900ffffffffffffffff");
  // The sign rule holds for unsigned types too: 0x80 takes a zero byte in front, giving length 2.
  EXPECT_EQ(base::HexEncode(ber::Unsigned(0x80, kCounter32)), "41020080");
}

TEST(BER, ObjectIdentifiers) {
  // The first two components share one sub-identifier, 40 times the first plus the second. For
  // .2.999.3 that is 1079, which no longer fits in seven bits, so the decoder has to split a
  // multi-byte value back into 2 and 999. 4294967295 is the largest component allowed.
  for (const char* oid : {".1.3.6.1.2.1.43.11.1.1.9.1.1", ".0.0", ".2.999.3", ".1.3.4294967295", ".1.3.6.1.4.1.8072"}) {
    auto enc = ber::ObjectIdentifier(oid);
    ASSERT_TRUE(enc) << oid;
    ber::Reader r(*enc);
    auto content = r.Expect(kObjectIdentifier);
    ASSERT_TRUE(content);
    auto back = ber::DecodeOID(*content);
    ASSERT_TRUE(back) << oid;
    EXPECT_EQ(*back, oid);
  }
  // The leading dot is optional on input. 1.3 becomes 40 + 3 = 43, the byte 2b.
  EXPECT_EQ(base::HexEncode(*ber::ObjectIdentifier("1.3.6.1.2.1.43")), "06062b060102012b");
  // In order: nothing at all, a single component, a first component above 2, a second above 39
  // under 1, an empty component, one past 32 bits, and a letter.
  for (const char* bad : {"", ".1", "3.1", "1.40", "1..3", "1.3.4294967296", "1.3.x"}) {
    EXPECT_FALSE(ber::ObjectIdentifier(bad)) << bad;
  }
  // Starts with two components and adds one for each i from 2, so the string ends with exactly
  // kMaxOIDComponents. The limit itself is accepted and one more is refused.
  std::string long_oid = "1.3";
  for (size_t i = 2; i < kMaxOIDComponents; ++i) long_oid += ".1";
  EXPECT_TRUE(ber::ObjectIdentifier(long_oid));
  EXPECT_FALSE(ber::ObjectIdentifier(long_oid + ".1"));

  // Decoding refuses padding, sub-identifiers beyond 32 bits and a cut end.
  for (const char* bad : {"2b80", "2b9080808000", "2b86", ""}) {
    // In 2b9080808000 the second sub-identifier is 0x10 shifted left by 28 bits, which is 2^32,
    // one past the largest. In 2b86 the last byte has its continuation bit set with nothing after
    // it. Empty content is refused as well.
    EXPECT_FALSE(ber::DecodeOID(Hex(bad))) << bad;
  }
}

// The accepted rows are the same empty octet string with its length written in three ways, so a
// length longer than necessary is tolerated. In the row 0405abcd the header promises five bytes
// and two follow.
TEST(BER, ReaderLimits) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {"0400", true},
      {"048100", true},          // long form, one byte
      {"0482000100", true},      // long form, two bytes
      {"0480", false},           // indefinite length
      {"0485000000000100", false},  // five length bytes
      {"0405abcd", false},       // longer than its container
      {"1f0100", false},         // multi-byte tag
      {"04", false},             // no length
  };
  for (const auto& c : cases) {
    std::string data = Hex(c.hex);
    ber::Reader r(data);
    uint8_t tag = 0;
    EXPECT_EQ(static_cast<bool>(r.Next(&tag)), c.ok) << c.hex;
  }
}

// A v2c GetResponse with `n` bindings of INTEGER 1.
std::string ResponseWith(int32_t request_id, size_t n, std::string community = "public") {
  CommunityMessage m;
  m.community = std::move(community);
  m.pdu.type = kResponse;
  m.pdu.request_id = request_id;
  // The last OID component runs from 1 to n, so no two bindings share a name.
  for (size_t i = 0; i < n; ++i) {
    Binding b;
    b.oid = ".1.3.6.1.2.1.43.11.1.1.9.1." + std::to_string(i + 1);
    b.syntax = kInteger;
    b.integer = 1;
    m.pdu.bindings.push_back(b);
  }
  return *EncodeCommunityMessage(m);
}

TEST(Message, CommunityRoundTripAndLimits) {
  CommunityMessage m;
  m.community = "public";
  m.pdu.type = kResponse;
  m.pdu.request_id = 77;
  // The returned reference points into the vector and is good only until the next call adds an
  // element. Each use therefore finishes within its statement, and `ip`, which is kept longer, is
  // the last one added.
  auto add = [&](const char* oid, uint8_t syntax) -> Binding& {
    Binding& b = m.pdu.bindings.emplace_back();
    b.oid = oid;
    b.syntax = syntax;
    return b;
  };
  // The byte ff is not valid UTF-8; an octet string has to come back unchanged whatever it holds.
  add(".1.3.6.1.2.1.1.1.0", kOctetString).bytes = "Printer\xff";
  add(".1.3.6.1.2.1.1.2.0", kObjectIdentifier).text = ".1.3.6.1.4.1.8072";
  add(".1.3.6.1.2.1.1.3.0", kTimeTicks).number = 4294967295u;
  add(".1.3.6.1.2.1.1.4.0", kCounter64).number = UINT64_MAX;
  add(".1.3.6.1.2.1.1.5.0", kInteger).integer = -3;
  add(".1.3.6.1.2.1.1.6.0", kEndOfMibView);
  Binding& ip = add(".1.3.6.1.2.1.1.7.0", kIPAddress);
  // The length is given because the address contains zero bytes, which would end a plain C string
  // after the first byte.
  ip.bytes = std::string("\x7f\0\0\x01", 4);
  ip.text = "127.0.0.1";
  auto enc = EncodeCommunityMessage(m);
  ASSERT_TRUE(enc);
  auto dec = DecodeCommunityMessage(*enc);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->community, "public");
  EXPECT_EQ(dec->pdu.request_id, 77);
  EXPECT_EQ(dec->pdu.bindings, m.pdu.bindings);

  // Trailing bytes, a v3 header and too many bindings are refused.
  EXPECT_FALSE(DecodeCommunityMessage(*enc + "x"));
  // The limit is inclusive: kMaxBindings decode, and one more is malformed.
  EXPECT_TRUE(DecodeCommunityMessage(ResponseWith(1, kMaxBindings)));
  auto over = DecodeCommunityMessage(ResponseWith(1, kMaxBindings + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrMalformed));
  // Values beyond their syntax: an INTEGER of nine bytes, a Counter32 of
  // 33 bits, a Counter64 of 65.
  for (const std::string& value : {ber::TLV(kInteger, std::string(9, '\x01')),
                                   ber::TLV(kCounter32, std::string("\x01\0\0\0\0", 5)),
                                   ber::TLV(kCounter64, std::string("\x01\0\0\0\0\0\0\0\0", 9))}) {
    // Put together from raw TLVs, since ber::Integer and ber::Unsigned take 64-bit values and
    // cannot express content this wide.
    std::string binding = ber::TLV(ber::kSequence, *ber::ObjectIdentifier(".1.3.6") + value);
    // The three integers are the request id, the error status and the error index; the binding
    // list follows.
    std::string pdu = ber::TLV(kResponse, ber::Integer(1) + ber::Integer(0) + ber::Integer(0) +
                                              ber::TLV(ber::kSequence, binding));
    EXPECT_FALSE(DecodeCommunityMessage(ber::TLV(ber::kSequence, ber::Integer(1) + ber::OctetString("c") + pdu)));
  }
}

// A v3 message put together field by field.
std::string V3(uint8_t flags, const std::string& auth, const std::string& data) {
  std::string header = ber::TLV(ber::kSequence, ber::Integer(42) + ber::Integer(65507) +
                                                    ber::OctetString(std::string(1, static_cast<char>(flags))) +
                                                    ber::Integer(3));
  // The engine ID's prefix contains a zero byte, hence the explicit length. "engine" is a separate
  // literal because its first letter is a hex digit and would be read as part of the escape before
  // it.
  std::string usm = ber::TLV(ber::kSequence, ber::OctetString(std::string("\x80\x00\x1f\x88\x80", 5) + "engine") + ber::Integer(7) +
                                                 ber::Integer(1234) + ber::OctetString("monitor") +
                                                 ber::OctetString(auth) + ber::OctetString("saltsalt"));
  // The security parameters are a sequence wrapped in an octet string. `data` goes in as given: an
  // octet string of ciphertext for an encrypted message, or the scoped PDU itself for a clear one.
  return ber::TLV(ber::kSequence, ber::Integer(3) + header + ber::OctetString(usm) + data);
}

TEST(Message, V3HeaderAndSecurityParameters) {
  std::string auth = "AUTHENTICATION-PARAMS-24";
  // Decoding takes no key, so it neither verifies nor decrypts: placeholder texts pass, and the
  // ciphertext is handed on as it came.
  auto m = DecodeV3Message(V3(kFlagAuth | kFlagPriv, auth, ber::OctetString("ciphertext")));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->msg_id, 42);
  EXPECT_EQ(m->flags, kFlagAuth | kFlagPriv);
  EXPECT_EQ(m->usm.engine_boots, 7);
  EXPECT_EQ(m->usm.engine_time, 1234);
  EXPECT_EQ(m->usm.user_name, "monitor");
  EXPECT_EQ(m->usm.priv_params, "saltsalt");
  EXPECT_EQ(m->encrypted, "ciphertext");
  EXPECT_FALSE(m->plaintext);
  std::string wire = V3(kFlagAuth | kFlagPriv, auth, ber::OctetString("ciphertext"));
  // The offset counts from the start of the whole message. WindowAgent relies on this to write its
  // signature in place.
  EXPECT_EQ(wire.substr(m->auth_offset, auth.size()), auth);

  PDU report;
  report.type = kReport;
  // A scoped PDU is the context engine ID, the context name and the PDU. With no flags set it
  // travels in clear and fills `plaintext`.
  std::string scoped = ber::TLV(ber::kSequence, ber::OctetString("e") + ber::OctetString("") + *EncodePDU(report));
  auto clear = DecodeV3Message(V3(0, "", scoped));
  ASSERT_TRUE(clear) << clear.error().message();
  ASSERT_TRUE(clear->plaintext);
  EXPECT_EQ(clear->plaintext->pdu.type, kReport);

  // Privacy without authentication, a second flags byte, a user name over
  // 32 bytes, and a v2c message are refused.
  EXPECT_FALSE(DecodeV3Message(V3(kFlagPriv, auth, ber::OctetString("x"))));
  EXPECT_FALSE(DecodeUSMParameters(ber::TLV(ber::kSequence, ber::OctetString("e") + ber::Integer(0) + ber::Integer(0) +
                                                               ber::OctetString(std::string(33, 'u')) +
                                                               ber::OctetString("") + ber::OctetString(""))));
  EXPECT_FALSE(DecodeV3Message(ResponseWith(1, 1)));
  // On the wire v2c carries the version number 1.
  EXPECT_EQ(*MessageVersion(ResponseWith(1, 1)), 1);
}

// The fuzz corpus's named seeds ("snmpd-*") are snmpd's own answers (v2c
// responses, v3 reports and encrypted responses, their security parameters
// and scoped PDUs): each decodes at its layer. The corpus's other inputs
// are the fuzzer's and need not decode.
TEST(Message, DecodesSnmpdAnswers) {
  const std::string dir = std::string(ZIVUDEZ_SOURCE_DIR) + "/platform/snmp/testdata/fuzz_snmp_decode";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("snmpd-", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The next lines read the first byte and skip it, which needs at least one byte to be there.
    ASSERT_FALSE(data.empty());
    // The first byte of a seed picks the decoder and is not part of the input: 0 for a whole
    // message, 1 for security parameters, anything else for a scoped PDU.
    std::string_view body = std::string_view(data).substr(1);
    bool ok = false;
    if (data[0] == 0) {
      auto version = MessageVersion(body);
      ok = version && (*version == 3 ? static_cast<bool>(DecodeV3Message(body))
                                     : static_cast<bool>(DecodeCommunityMessage(body)));
    } else if (data[0] == 1) {
      ok = static_cast<bool>(DecodeUSMParameters(body));
    } else {
      ok = static_cast<bool>(DecodeScopedPDU(body));
    }
    EXPECT_TRUE(ok) << entry.path();
    ++seen;
  }
  // Keeps the test from passing on a directory that holds no seeds, or hardly any.
  EXPECT_GT(seen, 10);
}

// A UDP agent on 127.0.0.1 that records each datagram and answers through
// a script (an empty answer: stay silent).
class FakeAgent {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& request)>;
  // Port 0 lets the kernel choose a free one, which getsockname then reads back. The socket is
  // bound before the constructor returns, so a datagram sent before the thread first polls waits
  // in the socket's queue.
  explicit FakeAgent(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    // Started last, because Serve uses the descriptor set above.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // poll a closed one or one reused for something else.
  ~FakeAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for an idle thread to notice `stop_`.
      if (::poll(&p, 1, 20) <= 0) continue;
      // Larger than the largest UDP payload, so no request is cut short.
      char buf[65536];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // Counted before the script runs, so a client that has its answer is already in the count.
      ++received_;
      for (const std::string& answer : script_(std::string(buf, static_cast<size_t>(n)))) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// The static resolver maps the name to the loopback address, so no DNS server is asked. Tests that
// need another timeout, retries or a context change the result before building the client.
Settings V2cTo(uint16_t port) {
  Settings s;
  s.target = "agent.test";
  s.port = port;
  s.community = "public";
  s.timeout = 300ms;
  auto resolver = std::make_shared<net::StaticResolver>();
  resolver->Add("agent.test", {"127.0.0.1"});
  s.resolver = resolver;
  return s;
}

TEST(Client, V2cGetBulkIgnoresForeignAnswers) {
  // Declared before the agent so that it outlives the agent's thread, which writes to it.
  std::string seen;
  FakeAgent agent([&](const std::string& req) -> std::vector<std::string> {
    seen = req;
    auto m = DecodeCommunityMessage(req);
    if (!m) return {};
    // The three foreign answers come first and hold at most one binding, while the real one holds
    // three, so the size checked below tells which was taken. The garbage announces three bytes
    // and has two; the "private" answer has the right request id and is wrong only in its
    // community.
    int32_t id = m->pdu.request_id;
    // Garbage, another request id, another community, then the answer.
    return {"\x30\x03\x02\x01", ResponseWith(id + 1, 1), ResponseWith(id, 1, "private"), ResponseWith(id, 3)};
  });
  Client client(V2cTo(agent.port()));
  ASSERT_TRUE(client.Connect());
  auto r = client.GetBulk({".1.3.6.1.2.1.43.11.1.1"}, 0, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bindings.size(), 3u);
  auto req = DecodeCommunityMessage(seen);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->version, 1);
  EXPECT_EQ(req->community, "public");
  EXPECT_EQ(req->pdu.type, kGetBulkRequest);
  // A GetBulk request carries its two counts in the places where a response has its error status
  // and index.
  EXPECT_EQ(req->pdu.error_status, 0);   // non-repeaters
  EXPECT_EQ(req->pdu.error_index, 10);  // max-repetitions
  ASSERT_EQ(req->pdu.bindings.size(), 1u);
  EXPECT_EQ(req->pdu.bindings[0].oid, ".1.3.6.1.2.1.43.11.1.1");
  EXPECT_EQ(req->pdu.bindings[0].syntax, kNull);
}

TEST(Client, SilenceTimesOutAfterOneDatagramUnlessRetried) {
  FakeAgent agent([](const std::string&) { return std::vector<std::string>{}; });
  Settings s = V2cTo(agent.port());
  s.timeout = 100ms;
  {
    Client client(s);
    ASSERT_TRUE(client.Connect());
    auto start = base::Clock::now();
    auto r = client.GetBulk({".1.3.6.1.2.1.43"}, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    EXPECT_EQ(r.error().kind(), base::Kind::kTimeout);
    EXPECT_GE(base::Clock::now() - start, 100ms);
  }
  EXPECT_EQ(agent.received(), 1);
  // Two retries make three datagrams for one call. With the one from the first client the agent
  // has then seen four, which also shows that Connect sends none for v2c.
  s.retries = 2;
  Client client(s);
  ASSERT_TRUE(client.Connect());
  EXPECT_FALSE(client.GetBulk({".1.3.6.1.2.1.43"}, 0, 10));
  EXPECT_EQ(agent.received(), 4);
}

TEST(Client, ContextEndsTheWait) {
  FakeAgent agent([](const std::string&) { return std::vector<std::string>{}; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Settings s = V2cTo(agent.port());
  // Far beyond the 20 s checked at the end, so a client that ignored the cancellation would fail
  // the test rather than pass late.
  s.timeout = 30s;
  s.context = ctx;
  Client client(s);
  ASSERT_TRUE(client.Connect());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = base::Clock::now();
  auto r = client.GetBulk({".1.3.6.1.2.1.43"}, 0, 10);
  // Joined before the assertion: ASSERT_FALSE returns from the test when it fails, and destroying
  // a thread that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::Kind::kCanceled);
  EXPECT_LT(base::Clock::now() - start, 20s);
}

// A v3 agent that discovers, then answers each authenticated request with
// an authenticated report: notInTimeWindow (with a new clock) for the first
// `window_reports` requests, then unknownUserNames.
struct WindowAgent {
  // Has no zero byte, so it stays whole where it is turned from a plain C string into a
  // std::string.
  static constexpr const char* kEngine = "\x80\x01\x1f\x88\x80" "test-engine";
  int window_reports = 1;
  bool forge = false;  // sign the reports with a wrong key
  std::vector<std::pair<int32_t, int32_t>> clocks;  // boots and time of each authenticated request

  std::vector<std::string> Answer(const std::string& req) {
    auto m = DecodeV3Message(req);
    if (!m) return {};
    USMParameters usm;
    usm.engine_id = kEngine;
    PDU report;
    report.type = kReport;
    Binding& counter = report.bindings.emplace_back();
    counter.syntax = kCounter32;
    counter.number = 1;
    uint8_t flags = 0;
    // A request without an engine ID is the discovery step. It gets an unsigned report with the
    // clock 5/100 and is not entered in `clocks`; later requests see 9/500, so the recorded values
    // show which clock the client used.
    if (m->usm.engine_id.empty()) {
      usm.engine_boots = 5;
      usm.engine_time = 100;
      counter.oid = ".1.3.6.1.6.3.15.1.1.4.0";
    } else {
      // The security parameters are readable without decryption, so the agent needs no privacy key
      // to record them.
      clocks.emplace_back(m->usm.engine_boots, m->usm.engine_time);
      // This request is already in `clocks`: with window_reports at 1 the first gives 1 <= 1, a
      // window report, and the second 2 <= 1, the other kind.
      bool window = static_cast<int>(clocks.size()) <= window_reports;
      usm.engine_boots = 9;
      usm.engine_time = 500;
      usm.user_name = m->usm.user_name;
      // Holds the place of the signature, which is computed over the message with these 24 bytes
      // zero.
      usm.auth_params = std::string(24, '\0');
      counter.oid = window ? ".1.3.6.1.6.3.15.1.1.2.0" : ".1.3.6.1.6.3.15.1.1.3.0";
      flags = kFlagAuth;
    }
    std::string scoped = ber::TLV(ber::kSequence, ber::OctetString(kEngine) + ber::OctetString("") + *EncodePDU(report));
    // The request's message id is echoed, so that the client can match the report to what it sent.
    std::string header = ber::TLV(ber::kSequence, ber::Integer(m->msg_id) + ber::Integer(65507) +
                                                      ber::OctetString(std::string(1, static_cast<char>(flags))) +
                                                      ber::Integer(3));
    std::string params = ber::TLV(ber::kSequence, ber::OctetString(usm.engine_id) + ber::Integer(usm.engine_boots) +
                                                      ber::Integer(usm.engine_time) + ber::OctetString(usm.user_name) +
                                                      ber::OctetString(usm.auth_params) + ber::OctetString(""));
    std::string out = ber::TLV(ber::kSequence, ber::Integer(3) + header + ber::OctetString(params) + scoped);
    if (flags & kFlagAuth) {
      // The agent decodes its own message to learn where the signature field lies.
      auto decoded = DecodeV3Message(out);
      std::string key = LocalizeKeySHA256(PasswordToKeySHA256(forge ? "not-the-key" : "auth-phrase"), kEngine);
      // The arguments are evaluated before the replacement, so the HMAC covers the zeroed field.
      // Its first 24 of 32 bytes are kept, and the message length does not change.
      out.replace(decoded->auth_offset, 24, base::HMACSHA256(key, out).substr(0, 24));
    }
    return {out};
  }
};

Settings V3To(uint16_t port) {
  Settings s = V2cTo(port);
  s.version = Version::kV3;
  // The authentication passphrase has to match the one WindowAgent signs with. The agent never
  // decrypts, so the privacy one can be any that the client accepts.
  s.username = "monitor";
  s.auth_passphrase = "auth-phrase";
  s.priv_passphrase = "priv-phrase";
  return s;
}

// In the first case the client sends with 5/100, gets the window report, adopts 9/500 and sends
// again; the next report is then its error. In the second case another window report arrives and
// is returned rather than followed by a third try. The forged report fails verification, so its
// clock is not adopted and the call waits until it times out.
TEST(Client, V3ResyncsOnceOnAnAuthenticatedTimeWindowReport) {
  struct Case {
    const char* name;
    int window_reports;
    bool forge;
    const char* error_has;  // the report named, or "" for a time-out
    size_t requests;
  } cases[] = {
      {"one re-sync, then another report fails", 1, false, ".1.3.6.1.6.3.15.1.1.3.0", 2},
      {"a second window report fails", 5, false, ".1.3.6.1.6.3.15.1.1.2.0", 2},
      {"a forged window report is ignored", 5, true, "", 1},
  };
  for (const auto& c : cases) {
    // Must outlive the agent, whose thread calls Answer through a reference; being declared first,
    // it is destroyed last.
    WindowAgent script;
    script.window_reports = c.window_reports;
    script.forge = c.forge;
    FakeAgent agent([&](const std::string& req) { return script.Answer(req); });
    Client client(V3To(agent.port()));
    ASSERT_TRUE(client.Connect());
    auto r = client.GetBulk({".1.3.6.1.2.1.43"}, 0, 10);
    ASSERT_FALSE(r) << c.name;
    if (*c.error_has) {
      EXPECT_TRUE(r.error().Is(ErrReport)) << c.name << ": " << r.error().message();
      EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r.error().Is(ErrTimeout)) << c.name << ": " << r.error().message();
    }
    // Discovery is not counted here. The assertion stops the test before the elements below are
    // read from too short a list.
    ASSERT_EQ(script.clocks.size(), c.requests) << c.name;
    EXPECT_EQ(script.clocks[0].first, 5) << c.name;  // the discovered clock
    // A lower bound, since the client may add the time that has passed since it learned the clock.
    EXPECT_GE(script.clocks[0].second, 100) << c.name;
    if (c.requests > 1) {
      EXPECT_EQ(script.clocks[1].first, 9) << c.name;  // the report's clock
      EXPECT_GE(script.clocks[1].second, 500) << c.name;
    }
  }
}

TEST(Client, SettingsChecks) {
  Settings s = V2cTo(161);
  s.version = Version::kV3;
  s.username = "u";
  // Seven characters, one short of the minimum; the eight below are accepted.
  s.auth_passphrase = "1234567";
  s.priv_passphrase = "12345678";
  EXPECT_FALSE(Client(s).Connect());
  s.auth_passphrase = "12345678";
  // No agent is started in this test, so Connect has to succeed without waiting for an answer, for
  // v3 as well.
  EXPECT_TRUE(Client(s).Connect());
  s.username = "";
  EXPECT_FALSE(Client(s).Connect());
  Settings unknown = V2cTo(161);
  // The static resolver knows only agent.test, so the name fails to resolve and Connect itself
  // reports it.
  unknown.target = "nowhere.test";
  auto r = Client(unknown).Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::Kind::kDNS);

  Client client(V2cTo(161));
  ASSERT_TRUE(client.Connect());
  std::vector<std::string> many(33, ".1.3.6.1");
  EXPECT_FALSE(client.GetBulk(many, 0, 10));
}

}  // namespace
}  // namespace zivudez::snmp
