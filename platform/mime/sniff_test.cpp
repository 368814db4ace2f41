#include "platform/mime/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace zivudez::mime {
namespace {

TEST(SniffDocument, TellsEachTypeFromItsFirstBytes) {
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!\r\n";  // "Привет, мир!" in CP1251
  const struct {
    std::string name;
    std::string head;
    std::string_view type;
    bool utf8;
  } cases[] = {
      {"PDF", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj", "application/pdf", false},
      {"PostScript", "%!PS-Adobe-3.0\n%%Pages: 1\n", "application/postscript", false},
      {"PostScript after Ctrl-D", "\x04%!PS-Adobe-3.0\n", "application/postscript", false},
      {"binary EPS header", "\xC5\xD0\xD3\xC6\x1E\0\0\0", "application/postscript", false},
      {"PWG raster", std::string("RaS2PwgRaster\0", 14), "image/pwg-raster", false},
      {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF", "image/jpeg", false},
      {"PNG", png, "image/png", false},
      {"UTF-8 text", "Отчёт за квартал\n\tитого: 5\f", "text/plain", true},
      {"8-bit text", cp1251, "text/plain", false},
      {"PDF header too late", "  %PDF-1.7\n", "text/plain", true},
      {"PNG without its line ends", "\x89PNG\n", "text/plain", false},
      {"a NUL byte", std::string("text\0more", 9), "", false},
      {"UTF-16", std::string("\xFF\xFEh\0i\0", 6), "", false},
      {"PJL", "\x1B%-12345X@PJL ENTER LANGUAGE=PCL\n", "", false},
      {"PCL", "\x1B" "E\x1B&l0O", "", false},
      {"gzip", "\x1F\x8B\x08\0", "", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    Sniffed got = SniffDocument(c.head, true);
    EXPECT_EQ(got.type, c.type) << c.name;
    EXPECT_EQ(got.utf8, c.utf8) << c.name;
  }
}

// Only the first kSniffBytes count: text whose first non-text byte comes
// after them is text here, and its reader finds the rest. A UTF-8 sequence
// cut at the end of a partial head is still UTF-8, not at a document's end.
TEST(SniffDocument, LooksAtTheHeadAlone) {
  std::string text(kSniffBytes, 'a');
  EXPECT_EQ(SniffDocument(text + std::string("\0\x01", 2), false).type, kPlainText);
  EXPECT_FALSE(PlainTextBytes(text + std::string("\0", 1)));

  const std::string cut = std::string(kSniffBytes - 1, 'a') + "\xD0";  // the first byte of "Ж"
  EXPECT_TRUE(SniffDocument(cut + "\x96", false).utf8);
  EXPECT_TRUE(SniffDocument(cut, false).utf8);
  EXPECT_FALSE(SniffDocument(cut, true).utf8);
  EXPECT_EQ(SniffDocument(cut, true).type, kPlainText);
}

TEST(PlainTextBytes, RefusesControlBytesButNotHighOnes) {
  for (int c = 0; c < 256; ++c) {
    const bool text = (c >= 0x08 && c <= 0x0D) || (c >= 0x20 && c != 0x7F);
    EXPECT_EQ(PlainTextBytes(std::string(1, static_cast<char>(c))), text) << c;
  }
}

}  // namespace
}  // namespace zivudez::mime
