/*
 * Reads BER headers and writes whole elements. ReadHeader only measures: it does not test whether
 * the content is present, which is left to the caller. Integer trims its bytes and has Wrap add
 * tag and length.
 */
#include "platform/ber/ber.h"

namespace zivudez::ber {

HeaderFault ReadHeader(std::string_view data, Header* out) {
  if (data.empty()) return HeaderFault::kShort;
  const auto tag = static_cast<uint8_t>(data[0]);
  if ((tag & 0x1f) == 0x1f) return HeaderFault::kMultiByteTag;
  if (data.size() < 2) return HeaderFault::kShort;
  const auto first = static_cast<uint8_t>(data[1]);
  size_t length = first;
  size_t size = 2;
  if (first >= 0x80) {
    const size_t count = first & 0x7f;
    if (count == 0) return HeaderFault::kIndefiniteLength;
    if (count > 4) return HeaderFault::kLongLength;
    if (data.size() < 2 + count) return HeaderFault::kShort;
    length = 0;
    // Big-endian: 82 01 00 gives 256. Leading zero bytes are accepted, so 81 05 reads as 5.
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
    size += count;
  }
  *out = Header{tag, size, length};
  return HeaderFault::kNone;
}

std::string Wrap(uint8_t tag, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    int bytes = 0;
    // Counts the bytes n needs: 256 takes two, giving 82 01 00.
    for (size_t v = n; v; v >>= 8) ++bytes;
    out.push_back(static_cast<char>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out.append(content);
  return out;
}

std::string Integer(int64_t value, uint8_t tag) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
  // Drop leading bytes that only repeat the sign.
  size_t start = 0;
  // Stops at 7 so that one byte remains even for 0 and -1.
  while (start < 7) {
    const auto b = static_cast<uint8_t>(bytes[start]);
    const auto next = static_cast<uint8_t>(bytes[start + 1]);
    // 128 is 00 80 and keeps its 00, since 80 alone would read as -128.
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xff && (next & 0x80))) {
      ++start;
    } else {
      break;
    }
  }
  return Wrap(tag, std::string_view(bytes).substr(start));
}

std::optional<int64_t> DecodeInteger(std::string_view content) {
  if (content.empty() || content.size() > 8) return std::nullopt;
  // Starting from all ones extends the sign of short negative content: FF gives -1.
  uint64_t v = static_cast<uint8_t>(content[0]) & 0x80 ? ~uint64_t{0} : 0;
  for (char c : content) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

}  // namespace zivudez::ber
