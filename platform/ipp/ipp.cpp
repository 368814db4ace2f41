// Values, attribute lookups, and the names of status codes and operations.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/ipp/ipp.h"

#include "platform/base/strings.h"

namespace zivudez::ipp {

// A namespace-scope const normally stays private to its source file; the extern declarations in
// ipp.h give these three external linkage, so the header must stay included above them.
const base::Error ErrTruncated = base::Error::Sentinel("truncated IPP message", base::Kind::kProtocol);
const base::Error ErrTooLarge = base::Error::Sentinel("IPP message too large", base::Kind::kProtocol);
const base::Error ErrMalformed = base::Error::Sentinel("malformed IPP message", base::Kind::kProtocol);

namespace {

// The name views a string literal, which lives as long as the program, so the tables can be
// constexpr and hold no owned strings.
struct CodeName {
  uint16_t code;
  std::string_view name;
};

// The status codes of the IPP registry.
constexpr std::array kStatusKeywords = {
    CodeName{0x0000, "successful-ok"},
    CodeName{0x0001, "successful-ok-ignored-or-substituted-attributes"},
    CodeName{0x0002, "successful-ok-conflicting-attributes"},
    CodeName{0x0003, "successful-ok-ignored-subscriptions"},
    CodeName{0x0005, "successful-ok-too-many-events"},
    CodeName{0x0007, "successful-ok-events-complete"},
    CodeName{0x0400, "client-error-bad-request"},
    CodeName{0x0401, "client-error-forbidden"},
    CodeName{0x0402, "client-error-not-authenticated"},
    CodeName{0x0403, "client-error-not-authorized"},
    CodeName{0x0404, "client-error-not-possible"},
    CodeName{0x0405, "client-error-timeout"},
    CodeName{0x0406, "client-error-not-found"},
    CodeName{0x0407, "client-error-gone"},
    CodeName{0x0408, "client-error-request-entity-too-large"},
    CodeName{0x0409, "client-error-request-value-too-long"},
    CodeName{0x040A, "client-error-document-format-not-supported"},
    CodeName{0x040B, "client-error-attributes-or-values-not-supported"},
    CodeName{0x040C, "client-error-uri-scheme-not-supported"},
    CodeName{0x040D, "client-error-charset-not-supported"},
    CodeName{0x040E, "client-error-conflicting-attributes"},
    CodeName{0x040F, "client-error-compression-not-supported"},
    CodeName{0x0410, "client-error-compression-error"},
    CodeName{0x0411, "client-error-document-format-error"},
    CodeName{0x0412, "client-error-document-access-error"},
    CodeName{0x0413, "client-error-attributes-not-settable"},
    CodeName{0x0414, "client-error-ignored-all-subscriptions"},
    CodeName{0x0415, "client-error-too-many-subscriptions"},
    CodeName{0x0418, "client-error-document-password-error"},
    CodeName{0x0419, "client-error-document-permission-error"},
    CodeName{0x041A, "client-error-document-security-error"},
    CodeName{0x041B, "client-error-document-unprintable-error"},
    CodeName{0x041C, "client-error-account-info-needed"},
    CodeName{0x041D, "client-error-account-closed"},
    CodeName{0x041E, "client-error-account-limit-reached"},
    CodeName{0x041F, "client-error-account-authorization-failed"},
    CodeName{0x0420, "client-error-not-fetchable"},
    CodeName{0x0500, "server-error-internal-error"},
    CodeName{0x0501, "server-error-operation-not-supported"},
    CodeName{0x0502, "server-error-service-unavailable"},
    CodeName{0x0503, "server-error-version-not-supported"},
    CodeName{0x0504, "server-error-device-error"},
    CodeName{0x0505, "server-error-temporary-error"},
    CodeName{0x0506, "server-error-not-accepting-jobs"},
    CodeName{0x0507, "server-error-busy"},
    CodeName{0x0508, "server-error-job-canceled"},
    CodeName{0x0509, "server-error-multiple-document-jobs-not-supported"},
    CodeName{0x050A, "server-error-printer-is-deactivated"},
    CodeName{0x050B, "server-error-too-many-jobs"},
    CodeName{0x050C, "server-error-too-many-documents"},
};

// The array length is deduced from the entries, so a new operation needs one more line and no
// count. A code without an entry, such as 0x000F, is printed as hex by NameOf.
constexpr std::array kOperationNames = {
    CodeName{kPrintJob, "Print-Job"},
    CodeName{kPrintURI, "Print-URI"},
    CodeName{kValidateJob, "Validate-Job"},
    CodeName{kCreateJob, "Create-Job"},
    CodeName{kSendDocument, "Send-Document"},
    CodeName{kSendURI, "Send-URI"},
    CodeName{kCancelJob, "Cancel-Job"},
    CodeName{kGetJobAttributes, "Get-Job-Attributes"},
    CodeName{kGetJobs, "Get-Jobs"},
    CodeName{kGetPrinterAttributes, "Get-Printer-Attributes"},
    CodeName{kHoldJob, "Hold-Job"},
    CodeName{kReleaseJob, "Release-Job"},
    CodeName{kRestartJob, "Restart-Job"},
    CodeName{kPausePrinter, "Pause-Printer"},
    CodeName{kResumePrinter, "Resume-Printer"},
    CodeName{kPurgeJobs, "Purge-Jobs"},
};

// Scans the table from the front and returns the first match, so an entry that repeats an earlier
// code would never be reached. The scan needs no sorted order.
template <size_t N>
std::string NameOf(const std::array<CodeName, N>& table, uint16_t code) {
  for (const auto& entry : table) {
    if (entry.code == code) return std::string(entry.name);
  }
  // Four digits padded with zeros and without a fixed-name fallback, so two unknown codes stay
  // distinct: 0x0004 gives "0x0004" and 0x05FF gives "0x05ff".
  return fmt::format("0x{:04x}", code);
}

// Data is a template parameter because Value::Data is private and can't be named here; it is
// deduced from the argument instead. T must be exactly one of the variant's alternatives, or
// get_if does not compile.
template <class T, class Data>
std::optional<T> Get(const Data& data) {
  if (const T* v = std::get_if<T>(&data)) return *v;
  return std::nullopt;
}

}  // namespace

// The tags are listed one by one because a numeric range would also take in 0x43, which has no
// enumerator. kMemberAttrName (0x4A) directly follows the last one but is not a value syntax of
// this kind, so it falls to the default.
bool IsStringSyntax(ValueTag tag) {
  switch (tag) {
    case ValueTag::kTextWithoutLanguage:
    case ValueTag::kNameWithoutLanguage:
    case ValueTag::kKeyword:
    case ValueTag::kUri:
    case ValueTag::kUriScheme:
    case ValueTag::kCharset:
    case ValueTag::kNaturalLanguage:
    case ValueTag::kMimeMediaType:
      return true;
    default:
      return false;
  }
}

std::string StatusKeyword(uint16_t code) { return NameOf(kStatusKeywords, code); }
std::string OperationName(uint16_t code) { return NameOf(kOperationNames, code); }

// Tests the range and not the enumerators, so a tag such as 0x14, which ValueTag does not name,
// still counts as out-of-band.
bool Value::IsOutOfBand() const {
  auto t = static_cast<uint8_t>(tag_);
  return t >= 0x10 && t <= 0x1F;
}

// Integer and enum share the int32_t alternative, so only tag() tells them apart. Boolean has an
// alternative of its own and does not read as 0 or 1 here.
std::optional<int32_t> Value::AsInteger() const { return Get<int32_t>(data_); }
std::optional<bool> Value::AsBoolean() const { return Get<bool>(data_); }
std::optional<RangeOfInteger> Value::AsRange() const { return Get<RangeOfInteger>(data_); }
std::optional<Resolution> Value::AsResolution() const { return Get<Resolution>(data_); }
std::optional<DateTime> Value::AsDateTime() const { return Get<DateTime>(data_); }

// The variant alternative alone does not settle it: Value::String accepts whatever tag it is
// given, so the tag is checked as well. The returned view points into this Value and must not
// outlive it or a change to it.
std::optional<std::string_view> Value::AsString() const {
  const auto* s = std::get_if<std::string>(&data_);
  if (s == nullptr || !IsStringSyntax(tag_)) return std::nullopt;
  return std::string_view(*s);
}

// Only the Bytes alternative matches, so a keyword never reads as octets. The view borrows from
// this Value, as in AsString.
std::optional<std::string_view> Value::AsOctets() const {
  if (const auto* b = std::get_if<Bytes>(&data_)) return std::string_view(b->data);
  return std::nullopt;
}

// Both syntaxes with a language share this alternative; tag() says whether it was a text or a
// name. The pointer is into this Value.
const StringWithLanguage* Value::AsStringWithLanguage() const { return std::get_if<StringWithLanguage>(&data_); }
const Collection* Value::AsCollection() const { return std::get_if<Collection>(&data_); }

// Names are compared byte for byte, so case matters. The result points into the vector and is lost
// when attributes are added or removed.
const Attribute* AttributeList::Find(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Differs from taking the front value of Find: with "sides" first holding two values and later
// one, Find returns the first attribute and this returns the value of the second.
const Value* AttributeList::FindSingle(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name && a.values.size() == 1) return &a.values.front();
  }
  return nullptr;
}

// Two attributes of the same name with two values and one value give three pointers. Nothing is
// copied, so the pointers last only while the list stays unchanged.
std::vector<const Value*> AttributeList::Values(std::string_view name) const {
  std::vector<const Value*> out;
  for (const auto& a : attributes) {
    if (a.name != name) continue;
    for (const auto& v : a.values) out.push_back(&v);
  }
  return out;
}

// Does not look for an existing attribute of that name: a second Add makes a duplicate, which Find
// then hides behind the first. Growing the vector may move its elements, which also ends pointers
// from earlier lookups.
Attribute& AttributeList::Add(std::string name, Value value) {
  auto& a = attributes.emplace_back();
  a.name = std::move(name);
  a.values.push_back(std::move(value));
  return a;
}

// An empty vector is accepted and leaves an attribute with no values, which FindSingle passes
// over.
Attribute& AttributeList::Add(std::string name, std::vector<Value> values) {
  auto& a = attributes.emplace_back();
  a.name = std::move(name);
  a.values = std::move(values);
  return a;
}

// Defined here because Attribute is still incomplete where ipp.h declares the class, and comparing
// the vectors needs the whole type. Order and duplicates count.
bool AttributeList::operator==(const AttributeList& other) const { return attributes == other.attributes; }

// The deque's emplace_back leaves references to earlier groups valid, so a caller can go on
// filling one group after adding another.
Group& Message::AddGroup(GroupTag tag) { return groups.emplace_back(tag); }

// IPP wants the charset first and the natural language second, so keep this order and add other
// attributes after them. It always appends, so call it once, before other groups are added.
Group& Message::AddOperationGroup(std::string natural_language) {
  Group& g = AddGroup(GroupTag::kOperation);
  g.Add("attributes-charset", Value::Charset("utf-8"));
  g.Add("attributes-natural-language", Value::NaturalLanguage(std::move(natural_language)));
  return g;
}

const Group* Message::FindGroup(GroupTag tag) const {
  for (const auto& g : groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// the const away again is allowed because this overload only runs on a non-const message.
Group* Message::FindGroup(GroupTag tag) {
  return const_cast<Group*>(std::as_const(*this).FindGroup(tag));
}

// An empty result means no such group. The pointers stay usable while further groups are appended,
// because the deque does not move its elements.
std::vector<const Group*> Message::FindGroups(GroupTag tag) const {
  std::vector<const Group*> out;
  for (const auto& g : groups) {
    if (g.tag == tag) out.push_back(&g);
  }
  return out;
}

net::URL HTTPAddress(const net::URL& uri) {
  net::URL address = uri;
  address.scheme = base::ToLower(uri.scheme) == "ipps" ? "https" : "http";
  // The port has to be written out: an http or https address without one would mean 80 or 443, not
  // the IPP port.
  if (uri.Port().empty()) address.host = net::JoinHostPort(uri.Hostname(), "631");
  address.user.reset();
  return address;
}

}  // namespace zivudez::ipp
