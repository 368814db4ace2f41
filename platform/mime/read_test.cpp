/*
 * Checks the mail readers against tables of inputs, accepted ones with their wanted result and
 * malformed ones that must fail, naming the input when a check fails. Multipart cases run through
 * Bodies, which flattens the parts to strings so that one comparison covers their number, order,
 * header and content. The tests share no state and can run in any order.
 */
#include "platform/mime/read.h"

#include <gtest/gtest.h>

namespace zivudez::mime {
namespace {

TEST(ReadHeader, UnfoldsAndTakesTheFirstValue) {
  std::string_view body;
  // Mixes CRLF with a bare LF and continues a field after both spaces and a tab. The second
  // "subject" must neither replace the first nor be joined to it.
  auto h = ReadHeader("Subject: one\r\n  two\r\n\tthree\r\nsubject: second\nX-Empty:\r\n\r\nbody\r\n", &body);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Get("SUBJECT"), "one two three");
  EXPECT_EQ(h->Get("x-empty"), "");
  // Get returned "" for this field as it would for a missing one; only Has shows that it is there.
  EXPECT_TRUE(h->Has("X-EMPTY"));
  EXPECT_FALSE(h->Has("Content-Type"));
  EXPECT_EQ(body, "body\r\n");

  // Ends at the end of the text without the empty line.
  ASSERT_TRUE(ReadHeader("A: b\r\nC: d", &body));
  // The view must be reset to empty, not left at the body of the call before.
  EXPECT_EQ(body, "");
  // An empty line first: no fields, all body.
  ASSERT_TRUE(ReadHeader("\r\nbody", &body));
  EXPECT_EQ(body, "body");
}

TEST(ReadHeader, RefusesMalformedBlocks) {
  // The "From " line does contain a colon, in its time of day, and is refused for the spaces
  // before it. The case with a NUL needs an explicit length, or the string would end there.
  const std::string cases[] = {
      "",
      " Subject: leading white space\r\n\r\n",
      "From sender@example.com Tue Dec 15 06:09:40 2026\nSubject: x\n\n",
      "Subject x\r\n\r\n",
      ": no name\r\n\r\n",
      "Bad Name: x\r\n\r\n",
      std::string("A: b\0c\r\n\r\n", 9),
      "A: b\rc\r\n\r\n",
  };
  for (const auto& text : cases) {
    std::string_view body;
    EXPECT_FALSE(ReadHeader(text, &body)) << text;
  }
}

TEST(MediaType, ParsesParameters) {
  struct Case {
    std::string value;
    std::string type;
    std::string param, want;
  };
  // Three charsets must give the same Cyrillic name. In the sectioned case, section 0 brings the
  // charset and one encoded letter, section 1 is a quoted plain piece, and section 2 is encoded
  // again without repeating the charset.
  const Case cases[] = {
      {"APPLICATION/PDF; NAME=Scan.pdf", "application/pdf", "name", "Scan.pdf"},
      {"attachment; filename=\"a \\\"b\\\";c.pdf\"", "attachment", "filename", "a \"b\";c.pdf"},
      {"multipart/mixed;\r\n boundary=\"=_x\";", "multipart/mixed", "boundary", "=_x"},
      {"attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf", "attachment", "filename", "отчёт.pdf"},
      {"attachment; filename*=windows-1251'ru'%EE%F2%F7%B8%F2.pdf", "attachment", "filename", "отчёт.pdf"},
      {"attachment; filename*=koi8-r''%CF%D4%DE%A3%D4.pdf", "attachment", "filename", "отчёт.pdf"},
      {"attachment; filename*0*=utf-8''%D0%BE; filename*1=\"t.p\"; filename*2*=df", "attachment", "filename", "оt.pdf"},
      {"attachment; filename=plain.pdf; filename*=utf-8''ext.pdf", "attachment", "filename", "ext.pdf"},
      {"inline", "inline", "filename", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseMediaType(c.value);
    ASSERT_TRUE(t) << c.value << ": " << t.error().message();
    EXPECT_EQ(t->type, c.type) << c.value;
    EXPECT_EQ(t->Param(c.param), c.want) << c.value;
    // Param returns "" for an undecodable value too, so the "inline" case proves absence only
    // together with this check.
    EXPECT_TRUE(t->undecodable.empty()) << c.value;
  }
}

TEST(MediaType, RefusesMalformedValues) {
  // The names ending in sections fail for different reasons: section 0 given twice, section 0
  // missing, a leading zero, and "f*" beside "f*0".
  for (const char* value : {"", "  ", "/pdf", "application/", "application/pdf; name", "application/pdf; =x",
                            "application/pdf name=x", "application/pdf; name=\"open",
                            "application/pdf; name=a; NAME=b", "text/plain; charset=", "a; f*0=x; f*0=y",
                            "a; f*1=x", "a; f*01=x", "a; f*=utf-8''x; f*0=y"}) {
    EXPECT_FALSE(ParseMediaType(value)) << value;
  }
}

TEST(MediaType, MarksUndecodableExtendedValues) {
  // Each value fails at its own step: unknown charset, bytes invalid in UTF-8, a bad hex digit, an
  // empty charset, no quotes at all, and a high byte under us-ascii. Parsing as a whole still
  // succeeds.
  for (const char* value : {"attachment; filename*=x-no-such-charset''abc.pdf",
                            "attachment; filename*=utf-8''%FF%FE.pdf", "attachment; filename*=utf-8''%G1.pdf",
                            "attachment; filename*=''abc.pdf", "attachment; filename*=utf-8.pdf",
                            "attachment; filename*=us-ascii''%D0%BE.pdf"}) {
    auto t = ParseMediaType(value);
    ASSERT_TRUE(t) << value;
    EXPECT_EQ(t->params.count("filename"), 0u) << value;
    EXPECT_EQ(t->undecodable.count("filename"), 1u) << value;
  }
}

// Renders each part as its X-N value, a bar and its body. On failure it returns the parts read so
// far and sets *error; at a normal end *error is left alone.
std::vector<std::string> Bodies(std::string_view body, std::string_view boundary, std::string* error = nullptr) {
  std::vector<std::string> out;
  auto r = MultipartReader::New(body, boundary);
  if (!r) {
    if (error) *error = r.error().message();
    return out;
  }
  while (true) {
    auto part = r->Next();
    if (!part) {
      if (error) *error = part.error().message();
      return out;
    }
    if (!*part) return out;
    out.push_back(std::string((*part)->header.Get("X-N")) + "|" + std::string((*part)->body));
  }
}

TEST(Multipart, ReadsPartsInEitherLineStyle) {
  // The second delimiter has trailing spaces and still counts. In part two, "\n--b" lacks the CR
  // that the first delimiter fixed, and "--bx" is a longer boundary, so both stay content.
  EXPECT_EQ(Bodies("preamble\r\n--b\r\nX-N: 1\r\n\r\none\r\n--b  \r\nX-N: 2\r\n\r\ntwo\n--b\r\n--bx\r\n"
                   "\r\n--b--\r\nepilogue",
                   "b"),
            (std::vector<std::string>{"1|one", "2|two\n--b\r\n--bx\r\n"}));
  // LF style: CR before a delimiter stays in the part.
  EXPECT_EQ(Bodies("--b\nX-N: 1\n\none\r\n--b\n\ntwo\n--b--", "b"),
            (std::vector<std::string>{"1|one\r", "|two"}));
  // The closing delimiter alone: no parts.
  EXPECT_EQ(Bodies("--b--\r\n", "b"), std::vector<std::string>{});
  // A part of nothing at all.
  EXPECT_EQ(Bodies("--b\r\n\r\n--b--", "b"), std::vector<std::string>{"|"});
}

TEST(Multipart, RefusesMalformedBodies) {
  struct Case {
    std::string body, boundary;
    // Parts come one at a time, so good ones ahead of the fault are still delivered; the second
    // case yields "one" before it fails.
    size_t parts_before_error;
  };
  const Case cases[] = {
      {"--b\r\n\r\none\r\n", "b", 0},                          // no closing delimiter
      {"--b\r\n\r\none\r\n--b\r\n\r\ntwo", "b", 1},            // the last part runs to the end
      {"--b\r\n\r\none\n--b--\n", "b", 0},                     // LF delimiter in a CRLF body
      {"no delimiter here", "b", 0},                           // no first delimiter
      {"x--b\r\n\r\n", "b", 0},                                 // not at a line start
      {"--b\r\nno colon line\r\n\r\n--b--", "b", 0},           // malformed part header
      {"--b\r\n\r\n--b--", "", 0},                             // empty boundary
      {"--b\r\n\r\n--b--", std::string(71, 'b'), 0},           // over 70 bytes
  };
  for (const auto& c : cases) {
    std::string error;
    auto parts = Bodies(c.body, c.boundary, &error);
    EXPECT_EQ(parts.size(), c.parts_before_error) << c.body;
    // Bodies leaves the string empty at a normal end, so this tells a failure from a body with few
    // parts.
    EXPECT_FALSE(error.empty()) << c.body;
  }
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // "aGVsbA==" and "aGVsbB==" differ only in the four bits that are dropped, so both give "hell".
  const Case cases[] = {
      {"aGVs\r\nbG8=\r\n", true, "hello"},
      {"aGVsbA==", true, "hell"},
      {"aGVsbG8h", true, "hello!"},
      {"aGVsbB==", true, "hell"},  // unused bits set
      {"", true, ""},
      {"aGVsbG8", false, ""},      // missing padding
      {"aGVs bG8=", false, ""},    // space
      {"aGVs\tbG8=", false, ""},
      {"aGVsbG8=aGVs", false, ""}, // data after padding
      {"aG=s", false, ""},
      {"a===", false, ""},
      {"aGVsbG8*", false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in, 100);
    EXPECT_EQ(bool(got), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // The limit: one byte past it is enough to tell, later input unread.
  auto capped = DecodeBase64("aGVsbG8h\r\n!!!!", 4);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, "hell");
}

TEST(QuotedPrintable, DecodesStrictly) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Covers hex digits in both cases, the three soft breaks (CRLF, spaces then LF, end of text) and
  // white space dropped before a line end but kept inside a line. "=4" is an escape cut short.
  const Case cases[] = {
      {"a=3D=3db=C3=A9", true, "a==b\xC3\xA9"},
      {"soft=\r\nbreak=  \nhere=", true, "softbreakhere"},
      {"trailing  \r\nspace\t\nend  ", true, "trailing\r\nspace\nend"},
      {"in  side\ttabs", true, "in  side\ttabs"},
      {"=4", false, ""},
      {"=ZZ", false, ""},
      {"bell\x07", false, ""},
      {std::string("nul\0", 4), false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeQuotedPrintable(c.in, 100);
    EXPECT_EQ(bool(got), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace zivudez::mime
