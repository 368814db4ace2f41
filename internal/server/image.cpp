// Logo images: the size of a PNG or JPEG from its header, its pixels, and a
// fresh PNG of them. libpng and libjpeg do the reading, so a file is judged
// by what decodes, never by its first bytes alone.
#include "internal/server/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace zivudez::server::image {

namespace {

bool PNGHeader(std::string_view data, png_image* img) {
  std::memset(img, 0, sizeof *img);
  img->version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(img, data.data(), data.size()) == 0) {
    png_image_free(img);
    return false;
  }
  return true;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the frame that set the jump buffer. Nothing with a
// destructor lives between the two.
struct JPEGError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void JPEGErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JPEGError*>(info->err)->jump, 1); }
void JPEGQuiet(j_common_ptr, int) {}
void JPEGNoMessage(j_common_ptr) {}

// Reads the header, and with `pixels` the whole image as RGB rows.
bool JPEGRead(std::string_view data, Info* info, std::string* pixels) {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JPEGErrorExit;
  err.mgr.emit_message = JPEGQuiet;
  err.mgr.output_message = JPEGNoMessage;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  info->width = cinfo.image_width;
  info->height = cinfo.image_height;
  if (pixels != nullptr) {
    // Callers bound the size before asking for the pixels.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    size_t stride = size_t(cinfo.output_width) * 3;
    pixels->assign(stride * cinfo.output_height, '\0');
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = reinterpret_cast<JSAMPROW>(pixels->data() + stride * cinfo.output_scanline);
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<Info> ReadHeader(std::string_view data) {
  png_image img;
  if (PNGHeader(data, &img)) {
    png_image_free(&img);
    return Info{Format::kPNG, img.width, img.height};
  }
  Info info{Format::kJPEG, 0, 0};
  if (JPEGRead(data, &info, nullptr)) return info;
  return std::nullopt;
}

std::optional<Pixels> Decode(std::string_view data, const Info& info) {
  Pixels out;
  out.width = info.width;
  out.height = info.height;
  if (info.format == Format::kPNG) {
    png_image img;
    if (!PNGHeader(data, &img)) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    out.channels = 4;
    out.data.assign(PNG_IMAGE_SIZE(img), '\0');
    if (png_image_finish_read(&img, nullptr, out.data.data(), 0, nullptr) == 0) {
      png_image_free(&img);
      return std::nullopt;
    }
    return out;
  }
  Info again{Format::kJPEG, 0, 0};
  out.channels = 3;
  if (!JPEGRead(data, &again, &out.data) || again.width != info.width || again.height != info.height) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> EncodePNG(const Pixels& pixels) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = pixels.width;
  img.height = pixels.height;
  img.format = pixels.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(img, size, 0, pixels.data.data(), 0, nullptr) == 0) return std::nullopt;
  std::string out(size, '\0');
  if (png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data.data(), 0, nullptr) == 0) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace zivudez::server::image
