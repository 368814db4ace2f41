/*
 * Builds mail messages as text, runs them through Parse and compares the names and formats found,
 * or the error, with the expected text. Leaf makes one part, Named a leaf with a file name,
 * Multipart joins parts and can be nested, and Message puts the top header lines in front. Outcome
 * flattens the result to one string, so success and failure fit the same table.
 */
#include "internal/emailprint/emailprint.h"

#include <gtest/gtest.h>

#include "platform/mime/write.h"

namespace zivudez::emailprint {
namespace {

const std::string kPDF = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj<<>>endobj\n%%EOF\n";
const std::string kJPEG = "\xFF\xD8\xFF\xE0" + std::string(16, 'j');
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(16, 'p');

// A leaf part: its header lines and body.
std::string Leaf(const std::string& type, const std::string& data, const std::string& extra = "",
                 const std::string& encoding = "base64") {
  // Only the exact text "base64" encodes the data here. The case with " Base64 " passes lines that
  // are already encoded, so the spaces and the capital are left for the parser to handle.
  std::string body = encoding == "base64" ? mime::Base64Lines(data) : data;
  std::string head = "Content-Type: " + type + "\r\n" + extra;
  // An empty `encoding` leaves this header line out altogether. `extra` goes in as raw header
  // lines, so it must end with its own line break.
  if (!encoding.empty()) head += "Content-Transfer-Encoding: " + encoding + "\r\n";
  return head + "\r\n" + body;
}

// A nested multipart needs a boundary of its own, as "=_alt" inside "=_b"; with the same one, the
// inner closing line would end the outer level too.
std::string Multipart(const std::vector<std::string>& parts, const std::string& subtype = "mixed",
                      const std::string& boundary = "=_b") {
  std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

std::string Message(const std::string& root) {
  // `root` brings the remaining header lines, the blank line and the body, so the Content-Type of
  // the outermost part becomes that of the message.
  return "From: alice@example.com\r\nTo: print@example.com\r\nSubject: scans\r\nMIME-Version: 1.0\r\n" + root;
}

std::string Named(const std::string& type, const std::string& name, const std::string& data) {
  return Leaf(type, data, "Content-Disposition: attachment; filename=\"" + name + "\"\r\n");
}

std::string Outcome(const std::string& message) {
  auto got = Parse(message);
  if (!got) return got.error().message();
  std::string out;
  for (const auto& a : *got) out += (out.empty() ? "" : ",") + a.Name + ":" + a.Format;
  return out;
}

TEST(Parse, Table) {
  const std::string text = Leaf("text/plain; charset=utf-8", "hello\r\n", "", "7bit");
  const std::string html = Leaf("text/html", "<p>hello</p>", "", "quoted-printable");
  struct Case {
    const char* what;
    std::string message;
    std::string want;
  };
  // Among the names, %EE%F2 in windows-1251 is "от", while an unknown charset or bytes that are
  // not UTF-8 give the fallback name and the file is still accepted. In the quoted-printable case
  // =0A is a line feed and the trailing = joins the lines. An unnamed PDF is skipped, but a part
  // without Content-Type refuses the message even though it has no name.
  const Case cases[] = {
      {"plain text", Message(text), "no supported attachments"},
      {"no Content-Type", Message("\r\nhello\r\n"), "invalid MIME type"},
      {"single-part PDF", Message(Leaf("application/pdf; name=scan.pdf", kPDF)), "scan.pdf:application/pdf"},
      {"text, HTML and two PDFs",
       Message(Multipart({Multipart({text, html}, "alternative", "=_alt"), Named("application/pdf", "a.pdf", kPDF),
                          Named("application/pdf", "b.pdf", kPDF)})),
       "a.pdf:application/pdf,b.pdf:application/pdf"},
      {"JPEG and PNG", Message(Multipart({Named("image/jpeg", "p.jpg", kJPEG), Named("image/png", "p.png", kPNG)})),
       "p.jpg:image/jpeg,p.png:image/png"},
      {"named GIF beside a PDF",
       Message(Multipart({Named("application/pdf", "a.pdf", kPDF),
                          Leaf("image/gif", "GIF89a", "Content-Disposition: inline; filename=logo.gif\r\n")})),
       "only PDF, JPEG and PNG attachments are supported"},
      {"named .docx",
       Message(Multipart({Named("application/pdf", "a.pdf", kPDF),
                          Named("application/vnd.openxmlformats-officedocument.wordprocessingml.document", "a.docx",
                                "PK\x03\x04")})),
       "only PDF, JPEG and PNG attachments are supported"},
      {"upper-case type", Message(Leaf("APPLICATION/PDF; name=x.pdf", kPDF)), "x.pdf:application/pdf"},
      {"PNG that is a JPEG", Message(Named("image/png", "x.png", kJPEG)), "attachment MIME does not match content"},
      {"empty PDF", Message(Named("application/pdf", "x.pdf", "")), "maximum ten attachments and 20 MiB decoded total"},
      {"x-uuencode", Message(Leaf("application/pdf; name=x.pdf", "begin 644 x\n", "", "x-uuencode")),
       "unsupported MIME encoding"},
      {"Base64 with spaces", Message(Leaf("application/pdf; name=x.pdf", mime::Base64Lines(kPDF), "", " Base64 ")),
       "x.pdf:application/pdf"},
      {"unnamed PDF and unnamed message",
       Message(Multipart({Leaf("application/pdf", kPDF), Leaf("message/rfc822", "Subject: x\r\n\r\nhi", "", "")})),
       "no supported attachments"},
      {"part without Content-Type", Message(Multipart({Named("application/pdf", "a.pdf", kPDF), "\r\nhello"})),
       "invalid MIME type"},
      {"multipart without boundary", Message("Content-Type: multipart/mixed\r\n\r\n--x--\r\n"),
       "missing MIME boundary"},
      {"quoted-printable PDF",
       Message(Leaf("application/pdf; name=q.pdf", "%PDF-1.4=0A=E2=E3=\r\nok", "", "quoted-printable")),
       "q.pdf:application/pdf"},
      {"RFC 2231 name in windows-1251",
       Message(Leaf("application/pdf", kPDF, "Content-Disposition: attachment; filename*=windows-1251''%EE%F2.pdf\r\n")),
       "от.pdf:application/pdf"},
      {"RFC 2231 name in an unknown charset",
       Message(Leaf("application/pdf", kPDF, "Content-Disposition: attachment; filename*=x-unknown''%EE%F2.pdf\r\n")),
       "email-document:application/pdf"},
      {"name that is not UTF-8", Message(Named("application/pdf", "\xEE\xF2.pdf", kPDF)),
       "email-document:application/pdf"},
      {"RFC 2047 name kept as written", Message(Named("application/pdf", "=?UTF-8?B?0L7Rgi5wZGY=?=", kPDF)),
       "=?UTF-8?B?0L7Rgi5wZGY=?=:application/pdf"},
      {"unterminated multipart",
       Message("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + Named("application/pdf", "a.pdf", kPDF)),
       "malformed multipart body: missing closing delimiter"},
      {"mbox From line", "From alice@example.com Tue Dec 15 06:09:40 2026\r\n" + Message(text),
       "malformed MIME header: invalid field name"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.message), c.want) << c.what;
}

TEST(Parse, CountAndSizeLimits) {
  std::vector<std::string> ten(10, Named("application/pdf", "a.pdf", kPDF));
  auto got = Parse(Message(Multipart(ten)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 10u);
  // The eleventh is a good file like the others, so only the count can refuse it, and the ten
  // before it are lost too.
  ten.push_back(Named("application/pdf", "k.pdf", kPDF));
  EXPECT_EQ(Outcome(Message(Multipart(ten))), "maximum ten attachments and 20 MiB decoded total");

  // Exactly 10 MiB with the PDF signature in front. Two of them meet the 20 MiB limit and pass;
  // one more "x" makes 20 MiB + 1 and fails.
  const std::string half = kPDF + std::string((size_t{10} << 20) - kPDF.size(), 'x');
  auto two = Parse(Message(Multipart({Named("application/pdf", "a.pdf", half), Named("application/pdf", "b.pdf", half)})));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ((*two)[1].Data.size(), size_t{10} << 20);
  EXPECT_EQ(Outcome(Message(Multipart(
                {Named("application/pdf", "a.pdf", half), Named("application/pdf", "b.pdf", half + "x")}))),
            "maximum ten attachments and 20 MiB decoded total");
}

TEST(Parse, NameLengthAndLineBreaks) {
  // 196 + 4 characters make the 200 bytes allowed; one "n" more makes 201, which costs the file
  // its name but not its acceptance.
  const std::string long_name = std::string(196, 'n') + ".pdf";
  EXPECT_EQ(Outcome(Message(Named("application/pdf", long_name, kPDF))), long_name + ":application/pdf");
  EXPECT_EQ(Outcome(Message(Named("application/pdf", "n" + long_name, kPDF))), "email-document:application/pdf");
  // %0D%0A turns into CR and LF only when the value is decoded, so the line break check must look
  // at the decoded name.
  EXPECT_EQ(Outcome(Message(Leaf("application/pdf; name*=utf-8''a%0D%0A.pdf", kPDF))), "email-document:application/pdf");
}

TEST(Parse, NestingDepth) {
  // The message is depth 0; each multipart puts its parts one deeper.
  auto nested = [](int levels) {
    std::string part = Named("application/pdf", "deep.pdf", kPDF);
    // Wraps from the inside out, with boundaries =_0, =_1 and so on, one for each level. After 5
    // rounds the PDF is at depth 5, which still passes; after 6 it is at depth 6, over kMaxDepth.
    for (int i = 0; i < levels; ++i) part = Multipart({part}, "mixed", "=_" + std::to_string(i));
    return Message(part);
  };
  EXPECT_EQ(Outcome(nested(5)), "deep.pdf:application/pdf");
  EXPECT_EQ(Outcome(nested(6)), "MIME nesting too deep");
}

}  // namespace
}  // namespace zivudez::emailprint
