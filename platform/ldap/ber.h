// The subset of BER (X.690) that LDAP messages use: single-byte tags,
// definite lengths, integers, enumerations, booleans and octet strings.
//
// The reader works on bytes already in memory and never reads past the
// element it was given, so a hostile peer can at worst make one element
// fail to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::ldap::ber {

// Tag bits.
inline constexpr uint8_t kUniversal = 0x00;
inline constexpr uint8_t kApplication = 0x40;
inline constexpr uint8_t kContext = 0x80;
inline constexpr uint8_t kConstructed = 0x20;

// Universal tags.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;

// A malformed element: kind protocol.
extern const base::Error ErrMalformed;

struct Element {
  uint8_t tag = 0;
  std::string_view content;
};

// The length of the first element of `data`, header included, once it is
// all there: 0 while more bytes are needed. An element whose header is
// malformed (indefinite length, a multi-byte tag, a length field over four
// bytes) or that would exceed `max_size` bytes fails at once, before its
// content has arrived.
base::Result<size_t> ElementSize(std::string_view data, size_t max_size);

// Reads the elements of a constructed value one after another.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // The reader keeps a view: it must not outlive the bytes.
  explicit Reader(std::string&&) = delete;
  bool empty() const { return data_.empty(); }
  // The tag of the next element; 0 at the end.
  uint8_t PeekTag() const { return data_.empty() ? 0 : static_cast<uint8_t>(data_[0]); }

  base::Result<Element> Next();
  // The next element, which must carry `tag`.
  base::Result<std::string_view> Expect(uint8_t tag);
  base::Result<int64_t> Integer(uint8_t tag = kInteger);
  base::Result<bool> Boolean(uint8_t tag = kBoolean);
  base::Result<std::string_view> Octets(uint8_t tag = kOctetString) { return Expect(tag); }

 private:
  std::string_view data_;
};

// Encoding: each function returns one whole element; constructed values are
// built by concatenating their elements and wrapping them with Wrap.
std::string Wrap(uint8_t tag, std::string_view content);
std::string Integer(int64_t value, uint8_t tag = kInteger);
std::string Boolean(bool value, uint8_t tag = kBoolean);
inline std::string Octets(std::string_view value, uint8_t tag = kOctetString) { return Wrap(tag, value); }

}  // namespace zivudez::ldap::ber
