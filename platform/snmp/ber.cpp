/*
 * Turns SNMP values into BER bytes and back. Encoders return finished strings, so nested values
 * are built from the inside out. Decoding goes through Reader, which steps over one value at a
 * time and returns views into the caller's bytes, so those bytes must outlive the views. Typed
 * reads call Expect, which calls Next, and pass the content to a decoder. Bad input bytes give
 * errors that wrap ErrMalformed, while a bad dotted string gives a plain error.
 */
#include "platform/snmp/ber.h"

#include <charconv>
#include <vector>

#include "platform/ber/ber.h"
#include "platform/snmp/snmp.h"

namespace zivudez::snmp::ber {

using base::Error;
using base::Result;

Error Malformed(std::string_view what) { return Error::Wrap(std::string(what), ErrMalformed); }

namespace {

// Takes seven-bit groups from the low end and writes them high group first, with 0x80 on all but
// the last: 840 gives 86 48. Five bytes hold any 32-bit value, and the do loop gives zero its one
// byte.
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
  // Ten digits always fit in 64 bits, so from_chars can't overflow and its result needs no check;
  // the 32-bit limit is tested afterwards.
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

std::string TLV(uint8_t tag, std::string_view content) { return zivudez::ber::Wrap(tag, content); }

std::string Integer(int64_t value, uint8_t tag) { return zivudez::ber::Integer(value, tag); }

std::string Unsigned(uint64_t value, uint8_t tag) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  // Leading zeros go, but the last byte stays so that zero is still one byte. If the high bit is
  // then set, a zero is put in front to keep the value from reading as negative: 128 becomes 00
  // 80.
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
    // An empty component fails too, which rejects "", "1..3" and a trailing dot.
    if (!ParseComponent(part, &v)) return Error::New("invalid object identifier \"" + std::string(dotted) + "\"");
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The first two numbers share one sub-identifier, 40 * first + second. Under 0 or 1 a second of
  // 40 would collide with the next first number (0.40 and 1.0 both give 40), and under 2 the sum
  // must still fit 32 bits.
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
  using Fault = zivudez::ber::HeaderFault;
  zivudez::ber::Header h;
  switch (zivudez::ber::ReadHeader(data_.substr(pos_), &h)) {
    case Fault::kNone:
      break;
    // Multi-byte tags (low bits all set) never occur in SNMP.
    case Fault::kMultiByteTag:
      return Malformed("unsupported tag");
    case Fault::kShort:
      return Malformed("truncated length");
    // 0x80 is the indefinite form, which SNMP does not allow; four length
    // bytes are far beyond any datagram.
    case Fault::kIndefiniteLength:
    case Fault::kLongLength:
      return Malformed("unsupported length");
  }
  const size_t p = pos_ + h.size;
  // Comparing with the bytes left, rather than adding the length to p, can't overflow on a huge
  // length.
  if (h.length > data_.size() - p) return Malformed("value longer than its container");
  if (tag) *tag = h.tag;
  if (start) *start = p;
  // The position moves only here, so a failed Next leaves the reader where it was.
  pos_ = p + h.length;
  return data_.substr(p, h.length);
}

Result<std::string_view> Reader::Expect(uint8_t tag, size_t* start) {
  uint8_t got = 0;
  ZV_ASSIGN(std::string_view content, Next(&got, start));
  // Next has already stepped past the value, so a mismatch can't be retried with another tag; use
  // PeekTag first for a choice.
  if (got != tag) return Malformed("unexpected tag");
  return content;
}

Result<int64_t> DecodeSigned(std::string_view content) {
  std::optional<int64_t> v = zivudez::ber::DecodeInteger(content);
  if (!v) return Malformed("integer size");
  return *v;
}

Result<uint64_t> DecodeUnsigned(std::string_view content, unsigned bits) {
  if (content.empty()) return Malformed("integer size");
  // One leading zero byte keeps the high bit clear of the sign.
  if (content.size() > 1 && content[0] == 0) content.remove_prefix(1);
  // With 32 bits, 00 ff ff ff ff and ff ff ff ff both pass and give 4294967295.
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
    // A first byte of 0x80 adds only zero bits, so the same number would have a second, longer
    // encoding.
    if (digits == 0 && b == 0x80) return Malformed("object identifier padding");
    v = (v << 7) | (b & 0x7f);
    if (++digits > 5 || v > UINT32_MAX) return Malformed("object identifier component too large");
    if (b & 0x80) continue;
    if (count == 0) {
      // Undoes the packing of the first two numbers: 43 gives 1.3 and 120 gives 2.40. From 80 up
      // the first is 2, whose second number may exceed 39.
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
  // Leftover digits mean the last byte still promised another one.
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
