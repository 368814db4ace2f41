// PNG and JPEG reading and PNG writing for uploaded logos.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zivudez::server::image {

enum class Format { kPNG, kJPEG };

struct Info {
  Format format;
  uint32_t width;
  uint32_t height;
};

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 4 (RGBA) for PNG sources, 3 (RGB) for JPEG
  std::string data;  // rows top to bottom, no padding
};

// The format and size from the file's header; nullopt for anything that is
// neither a readable PNG nor a readable JPEG header.
std::optional<Info> ReadHeader(std::string_view data);
// The whole image; nullopt when it does not decode.
std::optional<Pixels> Decode(std::string_view data, const Info& info);
// A new PNG of the pixels.
std::optional<std::string> EncodePNG(const Pixels& pixels);

}  // namespace zivudez::server::image
