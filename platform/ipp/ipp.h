// The binary IPP message encoding: messages, attribute groups, attributes
// and their values, with an encoder and a decoder that reads a message from
// a stream and stops right after its end-of-attributes tag, leaving any
// document data that follows unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/url.h"

namespace zivudez::ipp {

// Delimiter tags: each begins an attribute group, except kEndOfAttributes.
enum class GroupTag : uint8_t {
  kOperation = 0x01,
  kJob = 0x02,
  kEndOfAttributes = 0x03,
  kPrinter = 0x04,
  kUnsupported = 0x05,
  kSubscription = 0x06,
  kEventNotification = 0x07,
  kResource = 0x08,
  kDocument = 0x09,
  kSystem = 0x0A,
};

enum class ValueTag : uint8_t {
  // Out-of-band values carry no data; 0x10 to 0x1F are all out-of-band.
  kUnsupported = 0x10,
  kDefault = 0x11,
  kUnknown = 0x12,
  kNoValue = 0x13,
  kNotSettable = 0x15,
  kDeleteAttribute = 0x16,
  kAdminDefine = 0x17,

  kInteger = 0x21,
  kBoolean = 0x22,
  kEnum = 0x23,

  kOctetString = 0x30,
  kDateTime = 0x31,
  kResolution = 0x32,
  kRangeOfInteger = 0x33,
  kBegCollection = 0x34,
  kTextWithLanguage = 0x35,
  kNameWithLanguage = 0x36,
  kEndCollection = 0x37,

  kTextWithoutLanguage = 0x41,
  kNameWithoutLanguage = 0x42,
  kKeyword = 0x44,
  kUri = 0x45,
  kUriScheme = 0x46,
  kCharset = 0x47,
  kNaturalLanguage = 0x48,
  kMimeMediaType = 0x49,
  kMemberAttrName = 0x4A,
};

// The operations the printer endpoint and the delivery clients use.
enum Operation : uint16_t {
  kPrintJob = 0x0002,
  kPrintURI = 0x0003,
  kValidateJob = 0x0004,
  kCreateJob = 0x0005,
  kSendDocument = 0x0006,
  kSendURI = 0x0007,
  kCancelJob = 0x0008,
  kGetJobAttributes = 0x0009,
  kGetJobs = 0x000A,
  kGetPrinterAttributes = 0x000B,
  kHoldJob = 0x000C,
  kReleaseJob = 0x000D,
  kRestartJob = 0x000E,
  kPausePrinter = 0x0010,
  kResumePrinter = 0x0011,
  kPurgeJobs = 0x0012,
};

// Status codes that the endpoint answers or the clients tell apart.
enum StatusCode : uint16_t {
  kSuccessfulOk = 0x0000,
  kSuccessfulOkIgnoredOrSubstitutedAttributes = 0x0001,
  kClientErrorBadRequest = 0x0400,
  kClientErrorNotPossible = 0x0404,
  kClientErrorNotFound = 0x0406,
  kClientErrorRequestEntityTooLarge = 0x0408,
  kClientErrorDocumentFormatNotSupported = 0x040A,
  kClientErrorAttributesOrValuesNotSupported = 0x040B,
  kClientErrorCompressionNotSupported = 0x040F,
  kServerErrorInternalError = 0x0500,
  kServerErrorOperationNotSupported = 0x0501,
  kServerErrorServiceUnavailable = 0x0502,
  kServerErrorBusy = 0x0507,
  kServerErrorMultipleDocumentJobsNotSupported = 0x0509,
};

// The keyword of a status code in the IPP registry ("successful-ok",
// "client-error-document-format-not-supported"), or "0x" and four
// lower-case hex digits for a code without one.
std::string StatusKeyword(uint16_t code);
// The name of an operation ("Print-Job"), or "0x%04x" for another code.
std::string OperationName(uint16_t code);

// True for the plain string syntaxes: text and name without language,
// keyword, uri, uriScheme, charset, naturalLanguage, mimeMediaType.
bool IsStringSyntax(ValueTag tag);

// The size cap of a message's attribute part (version through the
// end-of-attributes tag) that callers apply to outside input.
inline constexpr size_t kMaxMessageBytes = 1 << 20;

// Decoding failures. Each carries detail ("malformed IPP message: unknown
// value tag 0x5f at byte 41") and is recognisable with base::Is.
extern const base::Error ErrTruncated;  // the input ended inside the message
extern const base::Error ErrTooLarge;   // the message does not end within the cap
extern const base::Error ErrMalformed;  // anything else that breaks the encoding

struct RangeOfInteger {
  int32_t lower = 0;
  int32_t upper = 0;
  bool operator==(const RangeOfInteger&) const = default;
};

struct Resolution {
  enum Units : int8_t { kDotsPerInch = 3, kDotsPerCentimeter = 4 };
  int32_t cross_feed = 0;
  int32_t feed = 0;
  int8_t units = kDotsPerInch;
  bool operator==(const Resolution&) const = default;
};

// The eleven octets of an RFC 2579 DateAndTime, as sent.
struct DateTime {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minutes = 0;
  uint8_t seconds = 0;
  uint8_t deci_seconds = 0;
  char utc_direction = '+';  // '+' or '-'
  uint8_t utc_hours = 0;
  uint8_t utc_minutes = 0;
  bool operator==(const DateTime&) const = default;
};

// textWithLanguage and nameWithLanguage.
struct StringWithLanguage {
  std::string language;
  std::string text;
  bool operator==(const StringWithLanguage&) const = default;
};

struct Attribute;
class Value;

// An ordered list of attributes with lookups by name; both attribute groups
// and collection values are one.
class AttributeList {
 public:
  std::vector<Attribute> attributes;

  // The first attribute with this name, or nullptr.
  const Attribute* Find(std::string_view name) const;
  // The value of the first attribute with this name that holds exactly one
  // value; attributes of that name with several values are passed over.
  const Value* FindSingle(std::string_view name) const;
  // The values of every attribute with this name, joined in order.
  std::vector<const Value*> Values(std::string_view name) const;

  // Appends an attribute; the reference lasts until the next Add.
  Attribute& Add(std::string name, Value value);
  Attribute& Add(std::string name, std::vector<Value> values);

  bool operator==(const AttributeList&) const;
};

// A collection value: its member attributes in order.
struct Collection : AttributeList {};

// One attribute value: its tag and the data of its syntax.
class Value {
 public:
  // Out-of-band values.
  static Value OutOfBand(ValueTag tag);
  static Value NoValue();

  static Value Integer(int32_t v);
  static Value Enum(int32_t v);
  static Value Boolean(bool v);
  static Value Range(int32_t lower, int32_t upper);
  static Value Of(Resolution v);
  static Value Of(DateTime v);
  static Value Of(Collection v);
  static Value OctetString(std::string v);

  // A string of one of the plain string syntaxes (text, name, keyword, uri,
  // uriScheme, charset, naturalLanguage, mimeMediaType).
  static Value String(ValueTag tag, std::string v);
  static Value Text(std::string v);
  static Value Name(std::string v);
  static Value Keyword(std::string v);
  static Value Uri(std::string v);
  static Value UriScheme(std::string v);
  static Value Charset(std::string v);
  static Value NaturalLanguage(std::string v);
  static Value MimeMediaType(std::string v);
  static Value TextWithLanguage(std::string language, std::string text);
  static Value NameWithLanguage(std::string language, std::string text);

  ValueTag tag() const { return tag_; }
  bool IsOutOfBand() const;

  // Typed reads by syntax; each is empty (nullopt, nullptr) for a value of
  // another syntax. AsInteger serves integer and enum; AsString the plain
  // string syntaxes, not octetString and not the ones with a language.
  std::optional<int32_t> AsInteger() const;
  std::optional<bool> AsBoolean() const;
  std::optional<std::string_view> AsString() const;
  std::optional<std::string_view> AsOctets() const;
  const StringWithLanguage* AsStringWithLanguage() const;
  std::optional<RangeOfInteger> AsRange() const;
  std::optional<Resolution> AsResolution() const;
  std::optional<DateTime> AsDateTime() const;
  const Collection* AsCollection() const;

  bool operator==(const Value&) const = default;

 private:
  friend class Decoder;
  friend class Encoder;

  // octetString bytes, kept apart from the textual syntaxes.
  struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
  };
  using Data = std::variant<std::monostate, int32_t, bool, std::string, Bytes, StringWithLanguage, RangeOfInteger,
                            Resolution, DateTime, Collection>;

  Value(ValueTag tag, Data data);

  ValueTag tag_;
  Data data_;
};

// An attribute: its name and one or more values. Values after the first may
// carry other tags (a keyword or a name, say).
struct Attribute {
  std::string name;
  std::vector<Value> values;
  bool operator==(const Attribute&) const = default;
};

inline Value::Value(ValueTag tag, Data data) : tag_(tag), data_(std::move(data)) {}
inline Value Value::OutOfBand(ValueTag tag) { return Value(tag, std::monostate{}); }
inline Value Value::NoValue() { return OutOfBand(ValueTag::kNoValue); }
inline Value Value::Integer(int32_t v) { return Value(ValueTag::kInteger, v); }
inline Value Value::Enum(int32_t v) { return Value(ValueTag::kEnum, v); }
inline Value Value::Boolean(bool v) { return Value(ValueTag::kBoolean, v); }
inline Value Value::Range(int32_t lower, int32_t upper) {
  return Value(ValueTag::kRangeOfInteger, RangeOfInteger{lower, upper});
}
inline Value Value::Of(Resolution v) { return Value(ValueTag::kResolution, v); }
inline Value Value::Of(DateTime v) { return Value(ValueTag::kDateTime, v); }
inline Value Value::Of(Collection v) { return Value(ValueTag::kBegCollection, std::move(v)); }
inline Value Value::OctetString(std::string v) { return Value(ValueTag::kOctetString, Bytes{std::move(v)}); }
inline Value Value::String(ValueTag tag, std::string v) { return Value(tag, std::move(v)); }
inline Value Value::Text(std::string v) { return String(ValueTag::kTextWithoutLanguage, std::move(v)); }
inline Value Value::Name(std::string v) { return String(ValueTag::kNameWithoutLanguage, std::move(v)); }
inline Value Value::Keyword(std::string v) { return String(ValueTag::kKeyword, std::move(v)); }
inline Value Value::Uri(std::string v) { return String(ValueTag::kUri, std::move(v)); }
inline Value Value::UriScheme(std::string v) { return String(ValueTag::kUriScheme, std::move(v)); }
inline Value Value::Charset(std::string v) { return String(ValueTag::kCharset, std::move(v)); }
inline Value Value::NaturalLanguage(std::string v) { return String(ValueTag::kNaturalLanguage, std::move(v)); }
inline Value Value::MimeMediaType(std::string v) { return String(ValueTag::kMimeMediaType, std::move(v)); }
inline Value Value::TextWithLanguage(std::string language, std::string text) {
  return Value(ValueTag::kTextWithLanguage, StringWithLanguage{std::move(language), std::move(text)});
}
inline Value Value::NameWithLanguage(std::string language, std::string text) {
  return Value(ValueTag::kNameWithLanguage, StringWithLanguage{std::move(language), std::move(text)});
}

struct Group : AttributeList {
  GroupTag tag = GroupTag::kOperation;

  explicit Group(GroupTag t) : tag(t) {}
  bool operator==(const Group&) const = default;
};

// A request or a response. `code` is the operation-id of a request and the
// status-code of a response.
struct Message {
  uint8_t version_major = 2;
  uint8_t version_minor = 0;
  uint16_t code = 0;
  int32_t request_id = 0;
  // Groups in wire order; several groups may share a tag (one job group
  // per job of a Get-Jobs answer). References to groups stay valid as
  // groups are added.
  std::deque<Group> groups;

  // Appends a group.
  Group& AddGroup(GroupTag tag);
  // Appends the operation group that every message starts with:
  // attributes-charset "utf-8" and attributes-natural-language.
  Group& AddOperationGroup(std::string natural_language = "en");
  // The first group with this tag, or nullptr.
  const Group* FindGroup(GroupTag tag) const;
  Group* FindGroup(GroupTag tag);
  // Every group with this tag, in order.
  std::vector<const Group*> FindGroups(GroupTag tag) const;

  bool operator==(const Message&) const = default;
};

// The encoded message, up to and including its end-of-attributes tag. An
// attribute without values is written with one no-value value. Fails on a
// name or value longer than the encoding allows (32767 bytes), an empty
// name, a group tag that is no group, and collections nested deeper than
// kMaxCollectionDepth.
base::Result<std::string> Encode(const Message& message);

// How deeply collections may nest inside one another.
inline constexpr int kMaxCollectionDepth = 32;

// A pull source of bytes: reads up to `n` bytes into `buf`, 0 at the end of
// the stream. net::Stream::Read and the HTTP server's body reader fit.
using ReadFunc = std::function<base::Result<size_t>(void* buf, size_t n)>;

// Decodes one message from the stream, reading no byte past its
// end-of-attributes tag and none past `max_bytes` from its start; what
// follows (the document data) stays in the stream.
base::Result<Message> DecodeStream(const ReadFunc& read, size_t max_bytes = kMaxMessageBytes);

// Decodes one message from the start of `data`. `*used`, when given, gets
// the length of the message; the rest of `data` is what followed it.
base::Result<Message> Decode(std::string_view data, size_t max_bytes = kMaxMessageBytes, size_t* used = nullptr);

// Where an ipp:// or ipps:// URI is reached over HTTP: http for ipp and
// https for ipps (the scheme in any case), port 631 when none is named, and
// no user information.
net::URL HTTPAddress(const net::URL& uri);

}  // namespace zivudez::ipp
