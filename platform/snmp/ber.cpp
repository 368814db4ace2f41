#include "platform/snmp/ber.h"

#include <charconv>
#include <vector>

#include "platform/snmp/snmp.h"

namespace zivudez::snmp::ber {

using base::Error;
using base::Result;

Error Malformed(std::string_view what) { return Error::Wrap(std::string(what), ErrMalformed); }

namespace {

std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

void Base128(std::string& out, uint32_t v) {
  char tmp[5];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>(v & 0x7f);
    v >>= 7;
  } while (v > 0);
  while (n > 1) out.push_back(static_cast<char>(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

bool ParseComponent(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string TLV(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += Length(content.size());
  out += content;
  return out;
}

std::string Integer(int64_t value, uint8_t tag) {
  std::string bytes;
  // Two's complement, shortest form.
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
  size_t skip = 0;
  while (skip < 7) {
    auto b0 = static_cast<uint8_t>(bytes[skip]), b1 = static_cast<uint8_t>(bytes[skip + 1]);
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80))) {
      ++skip;
    } else {
      break;
    }
  }
  return TLV(tag, std::string_view(bytes).substr(skip));
}

std::string Unsigned(uint64_t value, uint8_t tag) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  size_t skip = 0;
  while (skip < 7 && bytes[skip] == 0) ++skip;
  std::string content = bytes.substr(skip);
  if (static_cast<uint8_t>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return TLV(tag, content);
}

std::string OctetString(std::string_view bytes, uint8_t tag) { return TLV(tag, bytes); }

std::string Null(uint8_t tag) { return TLV(tag, ""); }

Result<std::string> ObjectIdentifier(std::string_view dotted) {
  std::string_view s = dotted;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t v = 0;
    if (!ParseComponent(part, &v)) return Error::New("invalid object identifier \"" + std::string(dotted) + "\"");
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > kMaxOIDComponents || parts[0] > 2 || (parts[0] < 2 && parts[1] >= 40) ||
      (parts[0] == 2 && parts[1] > UINT32_MAX - 80)) {
    return Error::New("invalid object identifier \"" + std::string(dotted) + "\"");
  }
  std::string content;
  Base128(content, parts[0] * 40 + parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) Base128(content, parts[i]);
  return TLV(0x06, content);
}

std::optional<uint8_t> Reader::PeekTag() const {
  if (pos_ >= data_.size()) return std::nullopt;
  return static_cast<uint8_t>(data_[pos_]);
}

Result<std::string_view> Reader::Next(uint8_t* tag, size_t* start) {
  if (pos_ >= data_.size()) return Malformed("missing value");
  uint8_t t = static_cast<uint8_t>(data_[pos_]);
  // Multi-byte tags (low bits all set) never occur in SNMP.
  if ((t & 0x1f) == 0x1f) return Malformed("unsupported tag");
  size_t p = pos_ + 1;
  if (p >= data_.size()) return Malformed("truncated length");
  uint8_t first = static_cast<uint8_t>(data_[p++]);
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t count = first & 0x7f;
    // 0x80 is the indefinite form, which SNMP does not allow; four length
    // bytes are far beyond any datagram.
    if (count == 0 || count > 4) return Malformed("unsupported length");
    if (data_.size() - p < count) return Malformed("truncated length");
    for (size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<uint8_t>(data_[p++]);
  }
  if (len > data_.size() - p) return Malformed("value longer than its container");
  if (tag) *tag = t;
  if (start) *start = p;
  pos_ = p + len;
  return data_.substr(p, len);
}

Result<std::string_view> Reader::Expect(uint8_t tag, size_t* start) {
  uint8_t got = 0;
  ZV_ASSIGN(std::string_view content, Next(&got, start));
  if (got != tag) return Malformed("unexpected tag");
  return content;
}

Result<int64_t> DecodeSigned(std::string_view content) {
  if (content.empty() || content.size() > 8) return Malformed("integer size");
  uint64_t v = static_cast<uint8_t>(content[0]) & 0x80 ? ~uint64_t{0} : 0;
  for (char c : content) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

Result<uint64_t> DecodeUnsigned(std::string_view content, unsigned bits) {
  if (content.empty()) return Malformed("integer size");
  // One leading zero byte keeps the high bit clear of the sign.
  if (content.size() > 1 && content[0] == 0) content.remove_prefix(1);
  if (content.size() > bits / 8) return Malformed("integer size");
  uint64_t v = 0;
  for (char c : content) v = (v << 8) | static_cast<uint8_t>(c);
  // A value with its high bit set and no leading zero reads as negative in
  // BER; agents send such Counter32 values anyway, so take the bits.
  if (bits < 64 && v >> bits) return Malformed("integer size");
  return v;
}

Result<std::string> DecodeOID(std::string_view content) {
  if (content.empty()) return Malformed("empty object identifier");
  std::string out;
  size_t count = 0;
  uint64_t v = 0;
  size_t digits = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    auto b = static_cast<uint8_t>(content[i]);
    if (digits == 0 && b == 0x80) return Malformed("object identifier padding");
    v = (v << 7) | (b & 0x7f);
    if (++digits > 5 || v > UINT32_MAX) return Malformed("object identifier component too large");
    if (b & 0x80) continue;
    if (count == 0) {
      uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      out += "." + std::to_string(first) + "." + std::to_string(v - first * 40);
      count = 2;
    } else {
      out += "." + std::to_string(v);
      ++count;
    }
    if (count > kMaxOIDComponents) return Malformed("object identifier too long");
    v = 0;
    digits = 0;
  }
  if (digits != 0) return Malformed("truncated object identifier");
  return out;
}

Result<int64_t> Reader::ReadInteger(uint8_t tag) {
  ZV_ASSIGN(std::string_view content, Expect(tag));
  return DecodeSigned(content);
}

Result<int64_t> Reader::ReadIntegerIn(int64_t lo, int64_t hi) {
  ZV_ASSIGN(int64_t v, ReadInteger());
  if (v < lo || v > hi) return Malformed("integer out of range");
  return v;
}

Result<std::string_view> Reader::ReadOctetString() { return Expect(0x04); }

}  // namespace zivudez::snmp::ber
