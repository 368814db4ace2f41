#include "platform/ldap/ber.h"

namespace zivudez::ldap::ber {

using base::Error;
using base::Result;

const Error ErrMalformed = Error::Sentinel("ldap: malformed BER", base::Kind::kProtocol);

namespace {

Error Malformed(std::string_view why) { return Error::WithCause("ldap: malformed BER: " + std::string(why), ErrMalformed); }

// Header of the element at the start of `data`: its length and the size of
// the header. *need_more when the header itself is incomplete.
Result<std::pair<size_t, size_t>> Header(std::string_view data, bool* need_more) {
  *need_more = false;
  if (data.size() < 2) {
    *need_more = true;
    return std::pair<size_t, size_t>{0, 0};
  }
  const auto tag = static_cast<uint8_t>(data[0]);
  if ((tag & 0x1f) == 0x1f) return Malformed("multi-byte tag");
  const auto first = static_cast<uint8_t>(data[1]);
  if (first < 0x80) return std::pair<size_t, size_t>{first, 2};
  const size_t count = first & 0x7f;
  if (count == 0) return Malformed("indefinite length");
  if (count > 4) return Malformed("length too long");
  if (data.size() < 2 + count) {
    *need_more = true;
    return std::pair<size_t, size_t>{0, 0};
  }
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
  return std::pair<size_t, size_t>{length, 2 + count};
}

}  // namespace

Result<size_t> ElementSize(std::string_view data, size_t max_size) {
  bool need_more = false;
  ZV_ASSIGN(auto header, Header(data, &need_more));
  if (need_more) return size_t{0};
  const auto [length, header_size] = header;
  if (length > max_size || header_size + length > max_size) return Malformed("element exceeds the size limit");
  if (data.size() < header_size + length) return size_t{0};
  return header_size + length;
}

Result<Element> Reader::Next() {
  bool need_more = false;
  ZV_ASSIGN(auto header, Header(data_, &need_more));
  const auto [length, header_size] = header;
  if (need_more || data_.size() - header_size < length) return Malformed("truncated element");
  Element e{static_cast<uint8_t>(data_[0]), data_.substr(header_size, length)};
  data_.remove_prefix(header_size + length);
  return e;
}

Result<std::string_view> Reader::Expect(uint8_t tag) {
  if (data_.empty()) return Malformed("missing element");
  ZV_ASSIGN(Element e, Next());
  if (e.tag != tag) return Malformed("unexpected tag");
  return e.content;
}

Result<int64_t> Reader::Integer(uint8_t tag) {
  ZV_ASSIGN(std::string_view c, Expect(tag));
  if (c.empty() || c.size() > 8) return Malformed("integer size");
  int64_t v = static_cast<int8_t>(c[0]);
  for (size_t i = 1; i < c.size(); ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | static_cast<uint8_t>(c[i]);
  return v;
}

Result<bool> Reader::Boolean(uint8_t tag) {
  ZV_ASSIGN(std::string_view c, Expect(tag));
  if (c.size() != 1) return Malformed("boolean size");
  return c[0] != 0;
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
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  size_t start = 0;
  while (start < 7) {
    const auto b = static_cast<uint8_t>(bytes[start]);
    const auto next = static_cast<uint8_t>(bytes[start + 1]);
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xff && (next & 0x80))) {
      ++start;
    } else {
      break;
    }
  }
  return Wrap(tag, std::string_view(bytes).substr(start));
}

std::string Boolean(bool value, uint8_t tag) { return Wrap(tag, value ? std::string_view("\xff", 1) : std::string_view("\0", 1)); }

}  // namespace zivudez::ldap::ber
