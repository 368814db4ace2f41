/*
 * Checks BER encoding and decoding against exact bytes, then runs whole LDAP responses through
 * DecodeResponse. The inputs are either hex strings turned into bytes or messages nested with the
 * encoder under test. The codec tests cover round trips, framing of partial input and refused
 * elements; the message test builds on them and needs Wrap, Integer and Octets to be right.
 */
#include "platform/ldap/ber.h"

#include <gtest/gtest.h>

#include "platform/base/strings.h"
#include "platform/ldap/message.h"

namespace zivudez::ldap {
namespace {

std::string Hex(std::string_view s) { return base::HexEncode(s); }
std::string Bytes(std::string_view hex) {
  std::string out;
  // Bad hex in a test table is reported here, not mistaken for a decoding failure.
  EXPECT_TRUE(base::HexDecode(hex, &out)) << hex;
  return out;
}

TEST(BER, IntegersAndLengthsRoundTripInMinimalForm) {
  EXPECT_EQ(Hex(ber::Integer(0)), "020100");
  EXPECT_EQ(Hex(ber::Integer(127)), "02017f");
  // 128 is 0x80, whose top bit would make a single byte read as -128, so a leading 00 is needed.
  EXPECT_EQ(Hex(ber::Integer(128)), "02020080");
  EXPECT_EQ(Hex(ber::Integer(-1)), "0201ff");
  // -129 does not fit one signed byte; in two's complement it is ff7f.
  EXPECT_EQ(Hex(ber::Integer(-129)), "0202ff7f");
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{255}, int64_t{65536}, int64_t{-300}, int64_t{0x7fffffff}}) {
    const std::string encoded = ber::Integer(v);
    ber::Reader r(encoded);
    auto back = r.Integer();
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
  const std::string long_value(300, 'x');
  const std::string wrapped = ber::Octets(long_value);
  // 300 is 0x012c and too big for the short length form, so 82 announces two length bytes.
  EXPECT_EQ(Hex(wrapped.substr(0, 4)), "0482012c");
  ber::Reader r(wrapped);
  auto octets = r.Octets();
  ASSERT_TRUE(octets);
  EXPECT_EQ(*octets, long_value);
}

TEST(BER, FramingWaitsForWholeElementsAndRefusesBadHeadersEarly) {
  // The integer takes 3 bytes and the string 3 + 200, so the content is 206 bytes and the message
  // 209, with a two-byte length field.
  const std::string msg = ber::Wrap(ber::kSequence, ber::Integer(1) + ber::Octets(std::string(200, 'a')));
  // Every proper prefix, the empty one included, must ask for more bytes and not fail.
  for (size_t cut = 0; cut < msg.size(); ++cut) {
    auto size = ber::ElementSize(msg.substr(0, cut), 1 << 20);
    ASSERT_TRUE(size) << cut;
    EXPECT_EQ(*size, 0u) << cut;
  }
  EXPECT_EQ(*ber::ElementSize(msg + "extra", 1 << 20), msg.size());
  struct Bad {
    const char* hex;
    const char* why;
  } bad[] = {
      {"3080", "indefinite length"},
      {"1f0100", "multi-byte tag"},
      {"3085ffffffffff", "length field over four bytes"},
      {"3084ffffffff", "over the limit before the content arrives"},
  };
  // The last case declares 4294967295 content bytes and sends none, so only the early limit check
  // can refuse it.
  for (const auto& b : bad) EXPECT_FALSE(ber::ElementSize(Bytes(b.hex), 1 << 20)) << b.why;
  EXPECT_FALSE(ber::ElementSize(msg, msg.size() - 1)) << "one byte over the limit";
  EXPECT_TRUE(ber::ElementSize(msg, msg.size())) << "exactly at the limit";
}

TEST(BER, ReaderRefusesTruncatedAndMistypedElements) {
  // In order: five bytes declared but three present, no length byte, an empty integer, a nine-byte
  // integer, and a boolean without its content.
  for (const char* hex : {"0405616263", "02", "0200", "0209000000000000000000", "0101"}) {
    const std::string bytes = Bytes(hex);
    ber::Reader r(bytes);
    EXPECT_FALSE(r.Integer()) << hex;
  }
  const std::string octets = ber::Octets("x");
  ber::Reader r(octets);
  EXPECT_FALSE(r.Integer()) << "an octet string read as an integer";
}

TEST(Messages, DecodesTheResponsesOfAnActiveDirectorySearch) {
  // An entry with one attribute, a search reference, and the final result.
  const std::string entry = ber::Wrap(
      ber::kSequence,
      ber::Integer(7) +
          ber::Wrap(0x64, ber::Octets("CN=alice,CN=Users,DC=example,DC=org") +
                              ber::Wrap(ber::kSequence,
                                        ber::Wrap(ber::kSequence, ber::Octets("userPrincipalName") +
                                                                      ber::Wrap(ber::kSet, ber::Octets("alice@example.org"))))));
  auto e = DecodeResponse(entry);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->message_id, 7);
  EXPECT_EQ(e->op, Op::kSearchResultEntry);
  EXPECT_EQ(e->dn, "CN=alice,CN=Users,DC=example,DC=org");
  ASSERT_EQ(e->attributes.size(), 1u);
  EXPECT_EQ(e->attributes[0].values, std::vector<std::string>{"alice@example.org"});

  const std::string ref = ber::Wrap(ber::kSequence, ber::Integer(7) + ber::Wrap(0x73, ber::Octets("ldap://example.org/CN=Configuration")));
  auto rr = DecodeResponse(ref);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->op, Op::kSearchResultReference);
  EXPECT_EQ(rr->referrals.size(), 1u);

  // A done message with a referral and a control after the operation.
  const std::string done = ber::Wrap(
      ber::kSequence,
      ber::Integer(7) +
          ber::Wrap(0x65, ber::Integer(10, ber::kEnumerated) + ber::Octets("") + ber::Octets("go elsewhere") +
                              ber::Wrap(0xa3, ber::Octets("ldap://other/"))) +
          ber::Wrap(0xa0, ber::Wrap(ber::kSequence, ber::Octets("1.2.3"))));
  auto d = DecodeResponse(done);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->result_code, kReferral);
  EXPECT_EQ(d->diagnostic, "go elsewhere");
  EXPECT_EQ(d->referrals, std::vector<std::string>{"ldap://other/"});

  // Operations the client never asks for, and broken bodies.
  EXPECT_FALSE(DecodeResponse(ber::Wrap(ber::kSequence, ber::Integer(1) + ber::Wrap(0x67, ""))));
  // The body stops after the result code, without the two strings that follow it in the done
  // message above.
  EXPECT_FALSE(DecodeResponse(ber::Wrap(ber::kSequence, ber::Integer(1) + ber::Wrap(0x65, ber::Integer(0, ber::kEnumerated)))));
  // The message id is negative, and the done body is empty as well.
  EXPECT_FALSE(DecodeResponse(ber::Wrap(ber::kSequence, ber::Integer(-1) + ber::Wrap(0x65, ""))));
  // One byte after the outer sequence is enough to refuse the message.
  EXPECT_FALSE(DecodeResponse(entry + "x"));
}

}  // namespace
}  // namespace zivudez::ldap
