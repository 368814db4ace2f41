/*
 * Checks the mail writers by comparing their output with exact strings, or by decoding it again
 * where only its properties matter. Subjects that need encoded words go through DecodeWords, a
 * small reader kept apart from the encoder, so a round trip shows that no character was lost. Line
 * and word lengths are then measured on the raw output. The tests share no state and can run in
 * any order.
 */
#include "platform/mime/write.h"

#include <gtest/gtest.h>

#include "platform/base/strings.h"

namespace zivudez::mime {
namespace {

TEST(BareAddress, Table) {
  struct Case {
    // A std::string rather than a C string, so that the case with an embedded NUL keeps the bytes
    // after it.
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"user@example.com", true},
      {"First.Last+tag@Example.COM", true},
      {"o'neil!#$%&*/=?^_`{|}~-@mail.example", true},
      {"user@[192.0.2.1]", true},
      {"user@[IPv6:2001:db8::1]", true},
      {"user@localhost", true},  // a bare host is an address; the domain list decides
      {"иван@пример.рф", true},
      {"Иван Петров <ivan@example.com>", false},
      {"<ivan@example.com>", false},
      {"ivan@example.com (Ivan)", false},
      {"\"ivan petrov\"@example.com", false},
      {" ivan@example.com", false},
      {"ivan@example.com ", false},
      {"ivan @example.com", false},
      {"ivan@example.com\r\n", false},
      {std::string("ivan@exa\0mple.com", 17), false},
      {"ivan", false},
      {"@example.com", false},
      {"ivan@", false},
      {"a@b@example.com", false},
      {".ivan@example.com", false},
      {"ivan.@example.com", false},
      {"iv..an@example.com", false},
      {"ivan@example..com", false},
      {"ivan@example.com.", false},
      {"ivan@[192.0.2.1", false},
      {"ivan@[a[b]", false},
      {"ivan@[a b]", false},
      {"ivan,petr@example.com", false},
      {"ivan@example.com,petr@example.com", false},
      {"\xff\xfe@example.com", false},  // not UTF-8
      {"ivan@\xd0", false},            // a cut UTF-8 sequence
  };
  for (const Case& c : cases) EXPECT_EQ(IsBareAddress(c.text), c.want) << base::Quote(c.text);
}

TEST(Subject, PlainStaysAsIs) {
  EXPECT_EQ(SubjectField("Toner low: Printer 3\t(B-wing)"), "Subject: Toner low: Printer 3\t(B-wing)\r\n");
  EXPECT_EQ(SubjectField(""), "Subject: \r\n");
  // 1024 printable bytes fit nowhere on one line: they go out folded as
  // encoded words, and decode to the same text.
  const std::string longest(1024, 'x');
  // "Subject: " and 1024 bytes make 1033 octets, past 998. A word has room for 63 payload
  // characters, so the text takes 17 words.
  std::string field = SubjectField(longest);
  EXPECT_NE(field.find("\r\n =?UTF-8?q?"), std::string::npos);
  size_t start = 0;
  for (size_t end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 998u);
  // A subject whose plain line is exactly 998 octets stays one line.
  const std::string fits(998 - 9, 'y');
  // "Subject: " is the 9 octets subtracted above; the limit excludes the CRLF.
  EXPECT_EQ(SubjectField(fits), "Subject: " + fits + "\r\n");
}

// Decodes the encoded words of a Subject field (the test's own reader).
std::string DecodeWords(std::string_view field, size_t* longest_word) {
  std::string out;
  *longest_word = 0;
  size_t pos = 0;
  while ((pos = field.find("=?UTF-8?q?", pos)) != std::string_view::npos) {
    // The search starts after the ten-character opening: its last "?" followed by an escape such
    // as "=D0" would otherwise pass for the closing "?=". A question mark in the text is written
    // "=3F", so it cannot end the word early.
    const size_t end = field.find("?=", pos + 10);
    *longest_word = std::max(*longest_word, end + 2 - pos);
    for (size_t i = pos + 10; i < end; ++i) {
      if (field[i] == '_') {
        out += ' ';
      } else if (field[i] == '=') {
        out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16));
        // Skips the two hex digits; the loop's own step passes the "=".
        i += 2;
      } else {
        out += field[i];
      }
    }
    // Whatever stands between words, a space or a fold, is never copied to the result.
    pos = end + 2;
  }
  return out;
}

TEST(Subject, NonASCIIAsQWords) {
  // The "_" and "?" must come out escaped, since a bare "_" decodes to a space.
  const std::string subject = "Принтер «Бухгалтерия» — мало тонера (осталось 5%); проверьте_картридж?";
  const std::string field = SubjectField(subject);
  ASSERT_EQ(field.rfind("Subject: =?UTF-8?q?", 0), 0u) << field;
  EXPECT_EQ(field.find("?Q?"), std::string::npos) << "lower-case encoding letter";
  EXPECT_EQ(field.find("\r\n "), std::string::npos) << "short subjects are not folded";
  EXPECT_NE(field.find("?= =?UTF-8?q?"), std::string::npos) << "several words, one space apart";
  size_t longest = 0;
  EXPECT_EQ(DecodeWords(field, &longest), subject);
  EXPECT_LE(longest, 75u);
  // Each word decodes to whole characters on its own.
  for (size_t pos = 0; (pos = field.find("=?UTF-8?q?", pos)) != std::string::npos; pos += 2) {
    size_t unused = 0;
    EXPECT_TRUE(base::ValidUTF8(DecodeWords(field.substr(pos, field.find("?=", pos + 10) + 2 - pos), &unused)));
  }

  // 1024 bytes of Cyrillic: folded lines, each within the limit.
  std::string big;
  while (big.size() + 2 <= 1024) big += "ж";
  // Each "ж" becomes six characters, "=D0=B6", so ten fit in a word and the 512 letters need 52
  // words.
  const std::string folded = SubjectField(big);
  EXPECT_EQ(DecodeWords(folded, &longest), big);
  size_t start = 0;
  for (size_t end; (end = folded.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 998u);
}

TEST(Base64Lines, CutAt76WithCRLF) {
  EXPECT_EQ(Base64Lines(""), "");
  EXPECT_EQ(Base64Lines("hi"), "aGk=\r\n");
  const std::string body(57 * 2 + 1, 'a');  // 57 bytes make exactly one 76-character line
  const std::string lines = Base64Lines(body);
  // Stops the test here on a wrong size, as the fixed offsets below rely on it: 115 bytes give two
  // full lines and a last one of four characters.
  ASSERT_EQ(lines.size(), 76 + 2 + 76 + 2 + 4 + 2);
  EXPECT_EQ(lines.substr(76, 2), "\r\n");
  EXPECT_EQ(lines.substr(154, 2), "\r\n");
  std::string joined = lines.substr(0, 76) + lines.substr(78, 76) + lines.substr(156, 4);
  std::string decoded;
  ASSERT_TRUE(base::Base64Decode(joined, &decoded));
  EXPECT_EQ(decoded, body);
}

TEST(Date, RFC5322InUTC) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDate(base::SysTime(seconds(1797314980))), "Tue, 15 Dec 2026 06:09:40 +0000");
  EXPECT_EQ(FormatDate(base::SysTime(seconds(0))), "Thu, 01 Jan 1970 00:00:00 +0000");
}

}  // namespace
}  // namespace zivudez::mime
