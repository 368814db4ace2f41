// The wire encoding: a header of version, operation or status code and
// request-id; then groups, each a delimiter tag followed by attributes; each
// attribute a value tag, a two-byte name length and name, a two-byte value
// length and value; values after an attribute's first carry an empty name.
// Collections open with begCollection, name each member with a
// memberAttrName value and close with endCollection.
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "platform/ipp/ipp.h"

namespace zivudez::ipp {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Names and values are prefixed by a signed 16-bit length.
constexpr size_t kMaxLength = 0x7FFF;

// 0x03 falls inside the delimiter range but ends the whole message, so it is excluded here and
// handled separately by both directions.
bool IsGroupTag(uint8_t tag) { return tag >= 0x01 && tag <= 0x0A && tag != 0x03; }
bool IsOutOfBandTag(uint8_t tag) { return tag >= 0x10 && tag <= 0x1F; }

// Each char goes through uint8_t first, because a negative char would otherwise sign-extend over
// the higher bytes. FF FF FF FE reads as -2.
int32_t ReadInt32(const char* p) {
  auto u = [p](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  return static_cast<int32_t>(u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3));
}

uint16_t ReadUint16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}

// High byte first, the order ReadUint16 expects: 300 is written as 01 2C.
void PutUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutInt32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  PutUint16(out, static_cast<uint16_t>(u >> 16));
  PutUint16(out, static_cast<uint16_t>(u));
}

}  // namespace

// Serves one message: Run appends everything to out_ in wire order and then moves it out. A
// failure partway returns the error and the partial bytes are dropped with the encoder.
class Encoder {
 public:
  Result<std::string> Run(const Message& m) {
    Byte(m.version_major);
    Byte(m.version_minor);
    PutUint16(out_, m.code);
    PutInt32(out_, m.request_id);
    for (const auto& g : m.groups) {
      auto tag = static_cast<uint8_t>(g.tag);
      // Without this check a group tagged 0x03 would be written as end-of-attributes, and a reader
      // would stop there.
      if (!IsGroupTag(tag)) return Error::New(fmt::format("cannot encode IPP group tag 0x{:02x}", tag));
      Byte(tag);
      for (const auto& a : g.attributes) ZV_TRY(Attribute(a, 0));
    }
    Byte(static_cast<uint8_t>(GroupTag::kEndOfAttributes));
    // out_ is a member, so without the explicit move the whole buffer would be copied into the
    // result.
    return std::move(out_);
  }

 private:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }

  // The size is checked before it is narrowed to 16 bits; otherwise 65,536 bytes would be
  // announced as length 0 and the reader would lose its place.
  Status LengthPrefixed(std::string_view what, std::string_view s) {
    if (s.size() > kMaxLength) {
      return Error::New(fmt::format("cannot encode IPP {} of {} bytes (at most {})", what, s.size(), kMaxLength));
    }
    PutUint16(out_, static_cast<uint16_t>(s.size()));
    out_.append(s);
    return base::Ok();
  }

  // One tagged item: tag, name, value.
  Status Item(uint8_t tag, std::string_view name, std::string_view value) {
    Byte(tag);
    ZV_TRY(LengthPrefixed("attribute name", name));
    return LengthPrefixed("value", value);
  }

  // An attribute at the top level (depth 0) or a collection member.
  Status Attribute(const ipp::Attribute& a, int depth) {
    // An empty name on the wire means "another value of the previous attribute", so a nameless
    // attribute would silently merge into the one before it.
    if (a.name.empty()) return Error::New("cannot encode an IPP attribute without a name");
    // A member's name travels as the value of its own memberAttrName item, and the values that
    // follow it all have an empty name field. A top-level attribute puts its name on its first
    // value instead.
    if (depth > 0) ZV_TRY(Item(static_cast<uint8_t>(ValueTag::kMemberAttrName), "", a.name));
    std::string_view name = depth > 0 ? std::string_view() : std::string_view(a.name);
    // An attribute with no values still needs one item to carry it, so it goes out as no-value.
    // Decoding therefore gives back one no-value entry, not an empty list.
    if (a.values.empty()) return Item(static_cast<uint8_t>(ValueTag::kNoValue), name, "");
    for (const auto& v : a.values) {
      ZV_TRY(One(name, v, depth, a.name));
      // Only the first value carries the name. The full a.name is passed alongside so that error
      // messages can still name the attribute.
      name = {};
    }
    return base::Ok();
  }

  // The tag picks the layout and the variant must hold the matching type. The two are set
  // independently of each other as far as this code can tell, so each case uses get_if and reports
  // a mismatch instead of throwing.
  Status One(std::string_view name, const Value& v, int depth, std::string_view attribute) {
    auto tag = static_cast<uint8_t>(v.tag_);
    auto mismatch = [&] {
      return Error::New(fmt::format("cannot encode IPP attribute {}: value does not fit tag 0x{:02x}", attribute, tag));
    };
    const auto& d = v.data_;
    switch (v.tag_) {
      case ValueTag::kInteger:
      case ValueTag::kEnum: {
        const auto* i = std::get_if<int32_t>(&d);
        if (i == nullptr) return mismatch();
        std::string b;
        PutInt32(b, *i);
        return Item(tag, name, b);
      }
      case ValueTag::kBoolean: {
        const auto* x = std::get_if<bool>(&d);
        if (x == nullptr) return mismatch();
        // The explicit length matters: a string_view built from "\x00" alone would stop at the NUL
        // and be empty.
        return Item(tag, name, *x ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
      }
      case ValueTag::kRangeOfInteger: {
        const auto* r = std::get_if<RangeOfInteger>(&d);
        if (r == nullptr) return mismatch();
        std::string b;
        PutInt32(b, r->lower);
        PutInt32(b, r->upper);
        return Item(tag, name, b);
      }
      case ValueTag::kResolution: {
        const auto* r = std::get_if<Resolution>(&d);
        if (r == nullptr) return mismatch();
        std::string b;
        PutInt32(b, r->cross_feed);
        PutInt32(b, r->feed);
        b.push_back(static_cast<char>(r->units));
        return Item(tag, name, b);
      }
      // Eleven bytes in all: two for the year, six single-byte fields, the direction character and
      // two offset bytes.
      case ValueTag::kDateTime: {
        const auto* t = std::get_if<DateTime>(&d);
        if (t == nullptr) return mismatch();
        std::string b;
        PutUint16(b, t->year);
        for (uint8_t x : {t->month, t->day, t->hour, t->minutes, t->seconds, t->deci_seconds}) {
          b.push_back(static_cast<char>(x));
        }
        b.push_back(t->utc_direction);
        b.push_back(static_cast<char>(t->utc_hours));
        b.push_back(static_cast<char>(t->utc_minutes));
        return Item(tag, name, b);
      }
      case ValueTag::kOctetString: {
        const auto* b = std::get_if<Value::Bytes>(&d);
        if (b == nullptr) return mismatch();
        return Item(tag, name, b->data);
      }
      case ValueTag::kTextWithLanguage:
      case ValueTag::kNameWithLanguage: {
        const auto* s = std::get_if<StringWithLanguage>(&d);
        if (s == nullptr) return mismatch();
        // The 4 is for the two inner length fields, which count towards the outer value length.
        // With a 5-byte language the text may have up to 32,758 bytes.
        if (s->language.size() > kMaxLength || s->text.size() > kMaxLength - 4 - s->language.size()) {
          return Error::New(fmt::format("cannot encode IPP attribute {}: value too long", attribute));
        }
        std::string value;
        PutUint16(value, static_cast<uint16_t>(s->language.size()));
        value.append(s->language);
        PutUint16(value, static_cast<uint16_t>(s->text.size()));
        value.append(s->text);
        return Item(tag, name, value);
      }
      case ValueTag::kBegCollection: {
        const auto* c = std::get_if<Collection>(&d);
        if (c == nullptr) return mismatch();
        // Depth counts the enclosing collections, so this permits the same nesting as
        // ReadCollection, which counts the collection itself. With a limit of 2, both accept two
        // levels and refuse a third.
        if (depth >= kMaxCollectionDepth) {
          return Error::New(fmt::format("cannot encode IPP attribute {}: collections nested too deeply", attribute));
        }
        // The opening item has the attribute's name but no value. Members are written by recursion
        // through Attribute, and the closing item has neither name nor value.
        ZV_TRY(Item(tag, name, {}));
        for (const auto& member : c->attributes) ZV_TRY(Attribute(member, depth + 1));
        return Item(static_cast<uint8_t>(ValueTag::kEndCollection), {}, {});
      }
      default:
        // String syntaxes share one layout, the raw bytes. Out-of-band tags must hold no data; any
        // other tag that reaches this point is refused.
        if (const auto* s = std::get_if<std::string>(&d); s != nullptr && IsStringSyntax(v.tag_)) {
          return Item(tag, name, *s);
        }
        if (IsOutOfBandTag(tag) && std::holds_alternative<std::monostate>(d)) return Item(tag, name, {});
        return mismatch();
    }
  }

  std::string out_;
};

Result<std::string> Encode(const Message& message) { return Encoder().Run(message); }

// Reads with one tag of lookahead: tag_ holds the next tag, already consumed but not yet handled.
// Run and ReadCollection decide from it what comes next, and ReadItem consumes that item and loads
// the following tag. One decoder handles one message.
class Decoder {
 public:
  Decoder(const ReadFunc& read, size_t max_bytes) : read_(read), max_(max_bytes) {}

  Result<Message> Run() {
    Message m;
    // Eight header bytes plus the first tag, which can be read together because even a message
    // without groups has an end-of-attributes tag.
    char header[9];
    ZV_TRY(ReadExact(header, sizeof header));
    m.version_major = static_cast<uint8_t>(header[0]);
    m.version_minor = static_cast<uint8_t>(header[1]);
    m.code = ReadUint16(header + 2);
    m.request_id = ReadInt32(header + 4);
    SetTag(static_cast<uint8_t>(header[8]));

    Group* group = nullptr;
    Attribute* attribute = nullptr;
    for (;;) {
      uint8_t tag = tag_;
      // The end tag is the last byte read, so whatever follows the message stays in the source.
      if (tag == static_cast<uint8_t>(GroupTag::kEndOfAttributes)) return m;
      if (tag < 0x10) {
        if (!IsGroupTag(tag)) return Malformed(fmt::format("unknown group tag 0x{:02x}", tag), tag_at_);
        group = &m.AddGroup(static_cast<GroupTag>(tag));
        // Resetting this stops a nameless value at the start of the new group from being appended
        // to an attribute of the previous one.
        attribute = nullptr;
        ZV_TRY(NextTag());
        continue;
      }
      if (group == nullptr) return Malformed("attribute before any group", tag_at_);
      Raw item;
      ZV_TRY(ReadItem(item));
      // These two tags are consumed by ReadCollection, so meeting one here means no collection is
      // open. The error uses item.at because ReadItem has already moved tag_at_ to the next tag.
      if (tag == static_cast<uint8_t>(ValueTag::kEndCollection) ||
          tag == static_cast<uint8_t>(ValueTag::kMemberAttrName)) {
        return Malformed(fmt::format("value tag 0x{:02x} outside a collection", tag), item.at);
      }
      if (item.name.empty() && attribute == nullptr) {
        return Malformed("value before any attribute name", item.at);
      }
      // For begCollection this call reads every member up to and including endCollection, so tag_
      // is again the next top-level tag afterwards. MakeValue may move item.value away but leaves
      // item.name intact for the line below.
      ZV_ASSIGN(Value v, MakeValue(item, 0));
      if (!item.name.empty()) attribute = &group->Add(std::move(item.name), std::vector<Value>{});
      attribute->values.push_back(std::move(v));
    }
  }

  // After a successful Run this is the exact length of the message, end tag included.
  size_t consumed() const { return consumed_; }

 private:
  // One item as read from the wire.
  struct Raw {
    uint8_t tag = 0;
    size_t at = 0;  // offset of its tag
    std::string name;
    std::string value;
  };

  // The three causes let a caller tell bad content (ErrMalformed) from input that stops early
  // (ErrTruncated) or exceeds the limit (ErrTooLarge).
  Error Malformed(std::string detail, size_t at) const {
    return Error::WithCause(fmt::format("malformed IPP message: {} at byte {}", detail, at), ErrMalformed);
  }

  Status ReadExact(void* buf, size_t n) {
    // consumed_ never exceeds max_, so the subtraction cannot wrap, whereas consumed_ + n could.
    // The check comes before reading: with a limit of 100 and 95 consumed, a request for 10 fails
    // without touching the source.
    if (n > max_ - consumed_) {
      return Error::WithCause(fmt::format("IPP message does not end within {} bytes", max_), ErrTooLarge);
    }
    auto* p = static_cast<char*>(buf);
    // The source may return fewer bytes than asked for, so reading continues until n are in. A
    // return of zero means the input has ended.
    while (n > 0) {
      auto got = read_(p, n);
      if (!got) return Error::Wrap("read IPP message", got.error());
      if (*got == 0) {
        return Error::WithCause(fmt::format("truncated IPP message: input ends after {} bytes", consumed_),
                                ErrTruncated);
      }
      // Must precede the updates below, since n would wrap around and the loop would write past
      // the buffer.
      if (*got > n) return Error::New("read IPP message: source returned more bytes than asked for");
      p += *got;
      n -= *got;
      consumed_ += *got;
    }
    return base::Ok();
  }

  // Call it directly after the read whose last byte was the tag; the offset is derived from
  // consumed_ on that assumption. After the 9-byte header it gives 8.
  void SetTag(uint8_t tag) {
    tag_ = tag;
    tag_at_ = consumed_ - 1;
  }

  Status NextTag() {
    char t;
    ZV_TRY(ReadExact(&t, 1));
    SetTag(static_cast<uint8_t>(t));
    return base::Ok();
  }

  // Reads the item whose tag is the current one, and the tag after it: every
  // item is followed by at least one more tag (end-of-attributes last), so
  // this never reads past the message.
  Status ReadItem(Raw& item) {
    item.tag = tag_;
    item.at = tag_at_;
    char len[2];
    ZV_TRY(ReadExact(len, 2));
    uint16_t name_len = ReadUint16(len);
    if (name_len > kMaxLength) return Malformed("negative name length", item.at);
    // Each read also takes the fixed bytes that must follow, so an item needs three reads. For the
    // name "copies" this reads 8 bytes, 6 of name and 2 of value length; a 4-byte integer value is
    // then read as 5, the last being the next tag.
    item.name.resize(name_len + 2);
    ZV_TRY(ReadExact(item.name.data(), item.name.size()));
    uint16_t value_len = ReadUint16(item.name.data() + name_len);
    item.name.resize(name_len);
    if (value_len > kMaxLength) return Malformed("negative value length", item.at);
    item.value.resize(value_len + 1);
    ZV_TRY(ReadExact(item.value.data(), item.value.size()));
    // The buffer always has at least the tag byte, so back() is valid even for an empty value. The
    // tag must be removed before the value is interpreted, as MakeValue checks exact sizes.
    SetTag(static_cast<uint8_t>(item.value.back()));
    item.value.pop_back();
    return base::Ok();
  }

  // Item is taken by non-const reference because string and octet values are moved out of it.
  // Depth is the number of collections around this value, 0 at the top level.
  Result<Value> MakeValue(Raw& item, int depth) {
    const std::string& b = item.value;
    auto want = [&](size_t n) -> Status {
      if (b.size() == n) return base::Ok();
      return Malformed(fmt::format("value of {} bytes for tag 0x{:02x}", b.size(), item.tag), item.at);
    };
    auto tag = static_cast<ValueTag>(item.tag);
    switch (tag) {
      case ValueTag::kInteger:
      case ValueTag::kEnum:
        ZV_TRY(want(4));
        return Value(tag, ReadInt32(b.data()));
      case ValueTag::kBoolean:
        ZV_TRY(want(1));
        if (b[0] != 0 && b[0] != 1) return Malformed("boolean value other than 0 or 1", item.at);
        return Value(tag, b[0] == 1);
      case ValueTag::kRangeOfInteger:
        ZV_TRY(want(8));
        return Value(tag, RangeOfInteger{ReadInt32(b.data()), ReadInt32(b.data() + 4)});
      case ValueTag::kResolution:
        ZV_TRY(want(9));
        return Value(tag, Resolution{ReadInt32(b.data()), ReadInt32(b.data() + 4), static_cast<int8_t>(b[8])});
      case ValueTag::kDateTime: {
        ZV_TRY(want(11));
        auto u = [&](int i) { return static_cast<uint8_t>(b[i]); };
        return Value(tag, DateTime{ReadUint16(b.data()), u(2), u(3), u(4), u(5), u(6), u(7), b[8], u(9), u(10)});
      }
      case ValueTag::kOctetString:
        return Value(tag, Value::Bytes{std::move(item.value)});
      case ValueTag::kTextWithLanguage:
      case ValueTag::kNameWithLanguage: {
        // Four bytes are the two length fields with both strings empty. This also keeps b.size() -
        // 4 in the next check from wrapping.
        if (b.size() < 4) return Malformed("string with language shorter than 4 bytes", item.at);
        size_t lang_len = ReadUint16(b.data());
        if (lang_len > b.size() - 4) return Malformed("language longer than its value", item.at);
        // The previous check guarantees that these two bytes lie inside the value. For "en" and
        // "Hi" the value has 8 bytes: the language starts at 2, the text length at 4 and the text
        // at 6, and 4 + 2 + 2 matches the size.
        size_t text_len = ReadUint16(b.data() + 2 + lang_len);
        if (4 + lang_len + text_len != b.size()) return Malformed("string with language of wrong length", item.at);
        return Value(tag, StringWithLanguage{b.substr(2, lang_len), b.substr(4 + lang_len)});
      }
      case ValueTag::kBegCollection:
        // MakeValue and ReadCollection call each other for nested collections. Any bytes in the
        // begCollection value itself are ignored.
        return ReadCollection(item.at, depth + 1);
      default:
        if (IsStringSyntax(tag)) return Value(tag, std::move(item.value));
        // Out-of-band values have no data; any bytes sent with one are ignored.
        if (IsOutOfBandTag(item.tag)) return Value::OutOfBand(tag);
        return Malformed(fmt::format("unknown value tag 0x{:02x}", item.tag), item.at);
    }
  }

  // The members of a collection whose begCollection was just read, through
  // its endCollection.
  Result<Value> ReadCollection(size_t begin_at, int depth) {
    // Nesting is chosen by the input and each level uses stack, so this bound also limits the
    // recursion.
    if (depth > kMaxCollectionDepth) {
      return Malformed(fmt::format("collections nested deeper than {}", kMaxCollectionDepth), begin_at);
    }
    Collection c;
    Attribute* member = nullptr;
    // Runs when a member ends, that is at the next member name or at endCollection. With no member
    // yet it passes, so an empty collection is accepted.
    auto check_member = [&](size_t at) -> Status {
      if (member != nullptr && member->values.empty()) {
        return Malformed(fmt::format("collection member {} without a value", member->name), at);
      }
      return base::Ok();
    };
    for (;;) {
      // A delimiter here, including end-of-attributes, means the collection was never closed.
      // Groups cannot start inside one.
      if (tag_ < 0x10) {
        return Malformed(fmt::format("collection begun at byte {} not ended before tag 0x{:02x}", begin_at, tag_),
                         tag_at_);
      }
      Raw item;
      ZV_TRY(ReadItem(item));
      if (!item.name.empty()) return Malformed("named value inside a collection", item.at);
      switch (static_cast<ValueTag>(item.tag)) {
        case ValueTag::kEndCollection:
          ZV_TRY(check_member(item.at));
          // ReadItem has already loaded the tag after endCollection, so the caller can carry on
          // from tag_ directly.
          return Value::Of(std::move(c));
        case ValueTag::kMemberAttrName:
          ZV_TRY(check_member(item.at));
          if (item.value.empty()) return Malformed("empty collection member name", item.at);
          member = &c.Add(std::move(item.value), std::vector<Value>{});
          break;
        default: {
          if (member == nullptr) return Malformed("collection value before any member name", item.at);
          // Several values in a row collect under the same member. A nested collection is read
          // here too, one level deeper.
          ZV_ASSIGN(Value v, MakeValue(item, depth));
          member->values.push_back(std::move(v));
        }
      }
    }
  }

  // Held by reference, so the function passed in must outlive the decoder.
  const ReadFunc& read_;
  size_t max_;
  size_t consumed_ = 0;
  uint8_t tag_ = 0;      // the tag read last, not yet handled
  size_t tag_at_ = 0;    // its offset
};

// Never asks for bytes beyond the end tag, so the stream is left at the first byte after the
// attributes, where document data may follow.
Result<Message> DecodeStream(const ReadFunc& read, size_t max_bytes) { return Decoder(read, max_bytes).Run(); }

Result<Message> Decode(std::string_view data, size_t max_bytes, size_t* used) {
  size_t pos = 0;
  ReadFunc read = [&](void* buf, size_t n) -> Result<size_t> {
    // Clamped to what is left, so at the end of data this returns 0, which ReadExact reports as
    // truncation.
    n = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  };
  Decoder d(read, max_bytes);
  auto m = d.Run();
  // Written only on success; on failure the caller's variable keeps its old value. A result
  // smaller than data.size() means bytes follow the message, which is not treated as an error.
  if (m && used != nullptr) *used = d.consumed();
  return m;
}

}  // namespace zivudez::ipp
