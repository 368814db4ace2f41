/*
 * Turns the bytes of a key table into entries and back. ParseKeytabFile takes the byte order from
 * the version, walks the length-prefixed records with one Cursor and hands each live record to
 * ReadEntry, which reads it through a Cursor of its own, so no field can run into the next record.
 * One bad record fails the whole file. WriteKeytabFile builds each record apart, because its
 * length is written before it.
 */
#include "internal/auth/keytab.h"

#include <algorithm>

namespace zivudez::auth {

using base::Error;
using base::Result;

namespace {

// Reads integers of one byte order from a byte range.
class Cursor {
 public:
  Cursor(std::string_view in, bool big_endian) : in_(in), big_(big_endian) {}
  size_t left() const { return in_.size(); }
  void Skip(size_t n) { in_.remove_prefix(std::min(n, in_.size())); }
  bool U8(uint8_t* v) {
    if (in_.empty()) return false;
    *v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U16(uint16_t* v) {
    uint32_t x = 0;
    if (!Int(2, &x)) return false;
    *v = static_cast<uint16_t>(x);
    return true;
  }
  bool U32(uint32_t* v) { return Int(4, v); }
  bool Counted(std::string* out) {
    uint16_t n = 0;
    if (!U16(&n) || n > in_.size()) return false;
    out->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }

 private:
  // Bytes 01 02 give 0x0102 in big-endian order and 0x0201 in little-endian. Short input consumes
  // nothing and leaves *v alone.
  bool Int(size_t n, uint32_t* v) {
    if (in_.size() < n) return false;
    uint32_t x = 0;
    for (size_t i = 0; i < n; ++i) {
      uint32_t b = static_cast<uint8_t>(in_[big_ ? i : n - 1 - i]);
      x = (x << 8) | b;
    }
    *v = x;
    in_.remove_prefix(n);
    return true;
  }
  std::string_view in_;
  bool big_;
};

bool ReadEntry(std::string_view record, bool v2, KeytabEntry* e) {
  Cursor c(record, v2);
  uint16_t count = 0;
  if (!c.U16(&count)) return false;
  // Version 1 counts the realm among the components.
  if (!v2) {
    // Checked before the decrement, which would wrap 0 to 65535. A version 1 count of 3 means the
    // realm and two components.
    if (count == 0) return false;
    --count;
  }
  if (count == 0 || !c.Counted(&e->realm)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    std::string part;
    if (!c.Counted(&part)) return false;
    e->components.push_back(std::move(part));
  }
  if (v2 && !c.U32(&e->name_type)) return false;
  uint8_t vno8 = 0;
  uint16_t enctype = 0;
  if (!c.U32(&e->timestamp) || !c.U8(&vno8) || !c.U16(&enctype) || !c.Counted(&e->key)) return false;
  // The cast through 16 bits keeps the sign: 0xff7b becomes -133, not 65403.
  e->enctype = static_cast<int16_t>(enctype);
  e->kvno = vno8;
  // A 32-bit key version follows when the record has room for it; zero
  // means the 8-bit one holds.
  uint32_t vno32 = 0;
  if (c.left() >= 4 && c.U32(&vno32) && vno32 != 0) e->kvno = vno32;
  return true;
}

void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>((v >> 8) & 0xff));
  out->push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xffff);
}
void PutCounted(std::string* out, std::string_view s) {
  Put16(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

}  // namespace

Result<std::vector<KeytabEntry>> ParseKeytabFile(std::string_view bytes) {
  const Error invalid = Error::New("invalid keytab");
  if (bytes.size() < 2 || bytes[0] != 0x05 || (bytes[1] != 0x01 && bytes[1] != 0x02)) return invalid;
  // Version 1 is in the writer's byte order: these machines are
  // little-endian. Version 2 is big-endian.
  const bool v2 = bytes[1] == 0x02;
  Cursor c(bytes.substr(2), v2);
  std::vector<KeytabEntry> entries;
  while (c.left() > 0) {
    uint32_t raw = 0;
    if (!c.U32(&raw)) return invalid;
    auto size = static_cast<int32_t>(raw);
    if (size == 0) break;  // the end, as the tools read it
    // Widened to 64 bits before negating, since -2147483648 has no positive counterpart in 32
    // bits.
    size_t len = size < 0 ? static_cast<size_t>(-static_cast<int64_t>(size)) : static_cast<size_t>(size);
    if (len > c.left()) return invalid;
    size_t offset = bytes.size() - c.left();
    std::string_view record = bytes.substr(offset, len);
    // Moves on before the sign is looked at, so deleted and live records are both stepped over.
    c.Skip(len);
    if (size < 0) continue;  // a deleted entry
    KeytabEntry e;
    if (!ReadEntry(record, v2, &e)) return invalid;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return invalid;
  return entries;
}

std::string WriteKeytabFile(const std::vector<KeytabEntry>& entries) {
  std::string out("\x05\x02", 2);
  for (const auto& e : entries) {
    std::string rec;
    Put16(&rec, static_cast<uint32_t>(e.components.size()));
    PutCounted(&rec, e.realm);
    for (const auto& part : e.components) PutCounted(&rec, part);
    Put32(&rec, e.name_type);
    Put32(&rec, e.timestamp);
    // The low 8 bits go here and the full version at the end: 300 is written as 44, then 300, and
    // ReadEntry takes the latter.
    rec.push_back(static_cast<char>(e.kvno & 0xff));
    Put16(&rec, static_cast<uint16_t>(e.enctype));
    PutCounted(&rec, e.key);
    Put32(&rec, e.kvno);
    Put32(&out, static_cast<uint32_t>(rec.size()));
    out += rec;
  }
  return out;
}

}  // namespace zivudez::auth
