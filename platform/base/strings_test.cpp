/*
 * Checks the text helpers against literal examples, and with them the identifier and credential
 * helpers and the log record format. The codec tests go both ways and list input that must be
 * refused.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include "platform/base/ids.h"
#include "platform/base/log.h"

namespace zivudez::base {
namespace {

TEST(Strings, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("Привет"), "\"Привет\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Strings, Base64RoundTripAndStrictDecoding) {
  // Lengths 0 to 3 cover each amount of padding; the last value needs its explicit length because
  // it starts with a NUL.
  for (std::string v : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(v), &back)) << v;
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  std::string out;
  // "Zm9", "Zm9vYg=" and "Zm9v\n" are not whole quads, "Zg==Zg==" has padding inside, "Zh==" has
  // stray bits, and '$' is outside the alphabet.
  for (const char* bad : {"Zm9", "Zm9vYg=", "Zg==Zg==", "Zh==", "Zm9v\n", "Zm$v"}) EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  ASSERT_TRUE(Base64Decode("Zh==", &out, /*allow_stray_bits=*/true));
  EXPECT_EQ(out, "f");
  EXPECT_FALSE(Base64Decode("Zg==Zg==", &out, true)) << "padding only at the end";
}

TEST(Strings, TrimUnicodeSpace) {
  // The end takes two rounds: a one-byte cut for the LF, then a three-byte cut for U+3000.
  EXPECT_EQ(TrimUnicodeSpace(" \t\xC2\xA0name\xE3\x80\x80\n"), "name");
  EXPECT_EQ(TrimUnicodeSpace("a b"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\xE2\x80\x8A\xE2\x80\xA8"), "");
  EXPECT_EQ(TrimUnicodeSpace("ж"), "ж");
}

TEST(Identifiers, ShapesAndCredentials) {
  auto id = NewID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*id, *NewID());
  auto cred = NewCredential();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->size(), 64u);
  std::string stored = CredentialHash(*cred);
  // The stored form is the plain SHA-256 hex of the credential.
  EXPECT_EQ(stored, SHA256Hex(*cred));
  EXPECT_TRUE(CredentialMatches(*cred, stored));
  EXPECT_FALSE(CredentialMatches(*cred + "0", stored));
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Log, RecordFormat) {
  EXPECT_EQ(log::FormatRecord("2026-12-15T06:09:40.123Z", log::Level::kInfo, "Zivudez listening",
                              {{"address", "127.0.0.1:8631"}, {"data", "./var/zivudez"}}),
            "time=2026-12-15T06:09:40.123Z level=INFO msg=\"Zivudez listening\" address=127.0.0.1:8631 "
            "data=./var/zivudez");
  // '=', a quote or an empty value brings quoting; the number stays bare.
  EXPECT_EQ(log::FormatRecord("t", log::Level::kError, "zivudezd stopped", {{"error", "a=b \"c\""}, {"n", 3}, {"e", ""}}),
            "time=t level=ERROR msg=\"zivudezd stopped\" error=\"a=b \\\"c\\\"\" n=3 e=\"\"");
}

TEST(Strings, Base64URLWithoutPadding) {
  struct Case {
    // FB FF splits into 62, 63 and 60, so it exercises both characters that differ from the
    // standard alphabet.
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    std::string back;
    EXPECT_TRUE(Base64URLDecode(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.bytes);
  }
  std::string out;
  // Padding, the standard alphabet and impossible lengths; "Zm9v!" has five characters and already
  // fails by its length.
  for (std::string bad : {"Zg==", "+_8", "/w", "Z", "Zm9v!"}) EXPECT_FALSE(Base64URLDecode(bad, &out)) << bad;
}

}  // namespace
}  // namespace zivudez::base
