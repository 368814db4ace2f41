/*
 * Splits BER bytes into elements and builds encoded ones, leaving header parsing and integer
 * coding to the shared platform/ber code. A stream reader first calls ElementSize on its buffer
 * until a whole message is there, then walks that message with a Reader. Each Reader call takes
 * one element off the front of a view, and nested values get a Reader of their own over the
 * returned content.
 */
#include "platform/ldap/ber.h"

#include <optional>

#include "platform/ber/ber.h"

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
  using Fault = zivudez::ber::HeaderFault;
  zivudez::ber::Header h;
  // Fewer than two bytes cannot hold a tag and a length, so ReadHeader is not called and the
  // result is kShort.
  switch (data.size() < 2 ? Fault::kShort : zivudez::ber::ReadHeader(data, &h)) {
    case Fault::kNone:
      return std::pair<size_t, size_t>{h.length, h.size};
    case Fault::kShort:
      *need_more = true;
      return std::pair<size_t, size_t>{0, 0};
    case Fault::kMultiByteTag:
      return Malformed("multi-byte tag");
    case Fault::kIndefiniteLength:
      return Malformed("indefinite length");
    case Fault::kLongLength:
      break;
  }
  return Malformed("length too long");
}

}  // namespace

Result<size_t> ElementSize(std::string_view data, size_t max_size) {
  bool need_more = false;
  ZV_ASSIGN(auto header, Header(data, &need_more));
  if (need_more) return size_t{0};
  const auto [length, header_size] = header;
  // Testing length alone first keeps the sum from wrapping round for a huge length.
  if (length > max_size || header_size + length > max_size) return Malformed("element exceeds the size limit");
  if (data.size() < header_size + length) return size_t{0};
  return header_size + length;
}

Result<Element> Reader::Next() {
  bool need_more = false;
  ZV_ASSIGN(auto header, Header(data_, &need_more));
  const auto [length, header_size] = header;
  // need_more is tested first: the subtraction is meaningful only once the whole header is
  // present.
  if (need_more || data_.size() - header_size < length) return Malformed("truncated element");
  Element e{static_cast<uint8_t>(data_[0]), data_.substr(header_size, length)};
  data_.remove_prefix(header_size + length);
  return e;
}

Result<std::string_view> Reader::Expect(uint8_t tag) {
  if (data_.empty()) return Malformed("missing element");
  // Next has already moved past the element when the tag is compared, so a mismatch still consumes
  // it.
  ZV_ASSIGN(Element e, Next());
  if (e.tag != tag) return Malformed("unexpected tag");
  return e.content;
}

Result<int64_t> Reader::Integer(uint8_t tag) {
  ZV_ASSIGN(std::string_view c, Expect(tag));
  std::optional<int64_t> v = zivudez::ber::DecodeInteger(c);
  if (!v) return Malformed("integer size");
  return *v;
}

Result<bool> Reader::Boolean(uint8_t tag) {
  ZV_ASSIGN(std::string_view c, Expect(tag));
  if (c.size() != 1) return Malformed("boolean size");
  return c[0] != 0;
}

std::string Wrap(uint8_t tag, std::string_view content) { return zivudez::ber::Wrap(tag, content); }

std::string Integer(int64_t value, uint8_t tag) { return zivudez::ber::Integer(value, tag); }

// The explicit length of 1 matters for false: built from "\0" alone, the view would be empty.
std::string Boolean(bool value, uint8_t tag) { return Wrap(tag, value ? std::string_view("\xff", 1) : std::string_view("\0", 1)); }

}  // namespace zivudez::ldap::ber
