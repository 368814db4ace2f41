// The subset of BER that SNMP messages use: definite lengths, one-byte
// tags, integers of at most 64 bits and object identifiers of at most
// kMaxOIDComponents sub-identifiers. Private to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::snmp::ber {

inline constexpr uint8_t kSequence = 0x30;

// Builds one TLV at a time; nested content is built first and wrapped.
std::string TLV(uint8_t tag, std::string_view content);
std::string Integer(int64_t value, uint8_t tag = 0x02);
std::string Unsigned(uint64_t value, uint8_t tag);
std::string OctetString(std::string_view bytes, uint8_t tag = 0x04);
std::string Null(uint8_t tag = 0x05);
// ".1.3.6.1" or "1.3.6.1"; fails on fewer than two sub-identifiers, a first
// above 2, a second of 40 or more under 0 or 1, or a component that is not
// an unsigned 32-bit decimal.
base::Result<std::string> ObjectIdentifier(std::string_view dotted);

// Reads TLVs from a byte range; every read checks that the value fits the
// range it was found in.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  size_t offset() const { return pos_; }
  // The tag of the next TLV without consuming it; nullopt at the end.
  std::optional<uint8_t> PeekTag() const;

  // The next TLV, which must carry `tag`: its content, and in *start the
  // offset of the content within this reader's range.
  base::Result<std::string_view> Expect(uint8_t tag, size_t* start = nullptr);
  // The next TLV whatever its tag.
  base::Result<std::string_view> Next(uint8_t* tag, size_t* start = nullptr);

  base::Result<int64_t> ReadInteger(uint8_t tag = 0x02);
  // INTEGER restricted to [lo, hi].
  base::Result<int64_t> ReadIntegerIn(int64_t lo, int64_t hi);
  base::Result<std::string_view> ReadOctetString();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Content decoders for values already taken out of their TLV.
base::Result<int64_t> DecodeSigned(std::string_view content);
// An unsigned value of at most 64 bits (a leading zero byte allowed).
base::Result<uint64_t> DecodeUnsigned(std::string_view content, unsigned bits);
// ".1.3.6.1"
base::Result<std::string> DecodeOID(std::string_view content);

base::Error Malformed(std::string_view what);

}  // namespace zivudez::snmp::ber
