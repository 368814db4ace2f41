// The core of BER (X.690) that LDAP, SNMP and Kerberos messages share:
// one-byte tags, definite lengths of at most four bytes and two's
// complement integers. Each protocol reads and writes its own messages on
// top of this and words its own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zivudez::ber {

inline constexpr uint8_t kInteger = 0x02;

// What keeps the start of a byte range from being an element's header.
enum class HeaderFault {
  kNone,
  kShort,              // the range ends inside the header
  kMultiByteTag,       // a tag number of 31 or more
  kIndefiniteLength,   // length byte 0x80
  kLongLength,         // more than four length bytes
};

struct Header {
  uint8_t tag = 0;
  size_t size = 0;    // of the tag and length bytes
  size_t length = 0;  // of the content, which the range may not hold yet
};

// The header of the element at the start of `data`. The tag is judged
// before the length: a range of one byte is kShort only when that byte is a
// one-byte tag.
HeaderFault ReadHeader(std::string_view data, Header* out);

// One element: the tag, the length in its shortest definite form, then the
// content.
std::string Wrap(uint8_t tag, std::string_view content);

// An INTEGER (or any tag's) element holding `value` in its shortest two's
// complement form.
std::string Integer(int64_t value, uint8_t tag = kInteger);

// The value of an integer's content of one to eight bytes; nullopt for an
// empty or a longer one.
std::optional<int64_t> DecodeInteger(std::string_view content);

}  // namespace zivudez::ber
