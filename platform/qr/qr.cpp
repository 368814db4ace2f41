/*
 * Encodes text as a QR symbol with libqrencode, paints its modules into a packed 1-bit bitmap in
 * memory and has libpng write that bitmap into a string. EncodePNG owns the symbol and the bitmap;
 * WritePNG only borrows pointers to the rows, and AppendToString collects the bytes libpng
 * produces. Text or sizes that do not fit are refused before the bitmap is allocated.
 */
#include "platform/qr/qr.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

namespace zivudez::qr {

using base::Error;
using base::Result;

namespace {

constexpr int kQuietZone = 4;

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// libpng calls this for each piece of output. The io pointer is the string that WritePNG
// registered, so a failure midway leaves a partial image there, which EncodePNG does not return.
void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by longjmp; nothing with a destructor may live in
// this frame between setjmp and the end.
bool WritePNG(const std::vector<png_bytep>& rows, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first; a later libpng error jumps back here with another value and takes
  // the cleanup branch.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendToString, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> EncodePNG(std::string_view text, int pixels) {
  std::string data(text);
  std::unique_ptr<QRcode, QRFree> code(QRcode_encodeData(static_cast<int>(data.size()),
                                                         reinterpret_cast<const unsigned char*>(data.data()), 0,
                                                         QR_ECLEVEL_M));
  if (!code) return Error::New("qr: text does not fit in a QR code");
  const int modules = code->width + 2 * kQuietZone;
  // Integer division keeps the modules whole pixels wide. A symbol 25 modules wide in 768 pixels
  // needs 33 with its quiet zone, so scale is 23, the symbol covers 575 pixels and the margin is
  // 96, above the required 4 * 23 = 92.
  const int scale = pixels / modules;
  if (scale < 1) return Error::New("qr: image too small for the code");
  // What the whole modules leave over is shared out as more white margin.
  const int margin = (pixels - scale * code->width) / 2;

  // Each row starts on a byte boundary, so the width is rounded up: 768 pixels take 96 bytes and
  // 20 take 3.
  const size_t stride = (static_cast<size_t>(pixels) + 7) / 8;
  // A set bit is white in 1-bit greyscale, so only the dark modules have to be drawn.
  std::vector<unsigned char> image(stride * static_cast<size_t>(pixels), 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit of each module byte says whether it is dark; the other bits describe its
      // role in the symbol.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &image[static_cast<size_t>(margin + y * scale + dy) * stride];
        for (int dx = 0; dx < scale; ++dx) {
          const int px = margin + x * scale + dx;
          // The leftmost pixel is the highest bit of its byte: pixel 10 clears 0x20 in byte 1.
          row[px / 8] &= static_cast<unsigned char>(~(0x80 >> (px % 8)));
        }
      }
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(pixels));
  for (int y = 0; y < pixels; ++y) rows[static_cast<size_t>(y)] = &image[static_cast<size_t>(y) * stride];
  std::string out;
  if (!WritePNG(rows, pixels, &out)) return Error::New("qr: PNG encoding failed");
  return out;
}

}  // namespace zivudez::qr
