// QR codes read back by zbarimg (zbar-tools).
#include "platform/qr/qr.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/peers/tls_ca.h"

namespace zivudez::qr {
namespace {

using namespace std::chrono_literals;

// PNG stores its integers with the highest byte first. The casts to unsigned char stop bytes from
// 0x80 up being sign-extended over the other bits.
uint32_t BE32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) | (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(s[at + 3])};
}

TEST(QRTest, ZbarReadsTheTextBackFromA768PixelOneBitImage) {
  ZV_REQUIRE_PROGRAM("zbarimg");
  peers::TempDir dir;
  // The second text adds UTF-8 bytes outside ASCII and enough length for a much denser symbol, so
  // that small modules are read back as well.
  for (const std::string& text : {std::string("https://print.test/device/0123456789abcdef0123456789abcdef"),
                                 std::string("https://печать.test:8443/device/a%2Fb?x") + std::string(600, 'z')}) {
    SCOPED_TRACE(text.substr(0, 40));
    auto png = EncodePNG(text);
    ASSERT_TRUE(png) << png.error().message();
    // 33 bytes are the 8-byte signature and the complete 25-byte IHDR chunk, so the fixed offsets
    // read below exist.
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(BE32(*png, 16), 768u);
    EXPECT_EQ(BE32(*png, 20), 768u);
    EXPECT_EQ((*png)[24], 1);  // bit depth
    EXPECT_EQ((*png)[25], 0);  // greyscale
    const std::string file = dir.File("code.png");
    std::ofstream(file, std::ios::binary) << *png;
    auto run = peers::RunProgram({"zbarimg", "--nodbus", "--raw", "-q", file}, "", 30s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->output;
    EXPECT_EQ(run->output, text + "\n");
  }
}

TEST(QRTest, TooMuchTextOrTooSmallAnImageFails) {
  // Even the largest symbol holds only 2331 bytes at level M.
  EXPECT_FALSE(EncodePNG(std::string(3000, 'a')));
  // The smallest symbol is 21 modules wide and needs 29 with its quiet zone, so 20 pixels leave
  // less than one per module.
  EXPECT_FALSE(EncodePNG("https://print.test/device/x", 20));
}

}  // namespace
}  // namespace zivudez::qr
