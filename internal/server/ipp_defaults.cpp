// What the IPP endpoint tells clients about a printer, and how the job
// attributes of a request become a job's print options.
#include <algorithm>
#include <iterator>
#include <utility>

#include "internal/queue/store.h"
#include "internal/server/ipp.h"
#include "internal/server/server.h"
#include "internal/watermark/config.h"
#include "platform/base/strings.h"

namespace zivudez::server {

using base::Error;
using base::Result;
using ipp::ValueTag;

namespace {

const Error ErrUnsupportedOption = Error::Sentinel("unsupported print option");

// The plain string syntaxes a request attribute may use; uriScheme and the
// syntaxes with a language are none of them.
bool StringValue(const ipp::Value& v) { return v.tag() != ValueTag::kUriScheme && v.AsString().has_value(); }

std::string_view StringOf(const ipp::Value& v) { return StringValue(v) ? *v.AsString() : std::string_view(); }

// Sets the requested media, refusing a second choice that names another.
bool ChooseMedia(queue::PrintOptions& requested, std::string_view key) {
  if (!requested.media.empty() && requested.media != key) return false;
  requested.media = std::string(key);
  return true;
}

// The members of media-col: a size that one of the printer's media has, or
// a media name.
bool SelectMediaCol(const drivers::Capabilities& caps, const ipp::Collection& col, queue::PrintOptions& requested) {
  for (const ipp::Attribute& member : col.attributes) {
    if (member.values.size() != 1) return false;
    const ipp::Value& v = member.values[0];
    if (member.name == "media-size") {
      const ipp::Collection* size = v.AsCollection();
      if (size == nullptr) return false;
      int32_t x = intAttr(*size, "x-dimension");
      int32_t y = intAttr(*size, "y-dimension");
      const drivers::Media* chosen = nullptr;
      for (const drivers::Media& m : caps.media) {
        if (m.width == x && m.height == y) chosen = &m;
      }
      if (chosen == nullptr || !ChooseMedia(requested, chosen->key)) return false;
    } else if (member.name == "media-size-name") {
      if (!StringValue(v) || !ChooseMedia(requested, *v.AsString())) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One job attribute applied to the requested set; false when it is not
// one the printer can honour.
bool SelectOne(const drivers::Capabilities& caps, const ipp::Attribute& a, queue::PrintOptions& requested) {
  if (a.values.size() != 1) return false;
  const ipp::Value& v = a.values[0];
  std::optional<int32_t> number = v.AsInteger();
  if (a.name == "media") {
    if (!StringValue(v)) return false;
    requested.media = std::string(*v.AsString());
  } else if (a.name == "sides") {
    if (!StringValue(v)) return false;
    requested.sides = std::string(*v.AsString());
  } else if (a.name == "print-color-mode") {
    if (!StringValue(v)) return false;
    // "auto" leaves the colour to the printer: the caller's saved choice
    // or the printer's default, which it can always honour.
    if (*v.AsString() != "auto") requested.color = std::string(*v.AsString());
  } else if (a.name == "copies" || a.name == "number-up") {
    return number && *number == 1;
  } else if (a.name == "job-priority") {
    return number && *number == 50;
  } else if (a.name == "job-hold-until") {
    return StringValue(v) && *v.AsString() == "no-hold";
  } else if (a.name == "media-col") {
    const ipp::Collection* col = v.AsCollection();
    return col != nullptr && SelectMediaCol(caps, *col, requested);
  } else {
    return false;
  }
  return true;
}

ipp::Attribute Keywords(std::string name, const std::vector<std::string>& values) {
  ipp::AttributeList list;
  multi(list, std::move(name), ValueTag::kKeyword, values);
  return std::move(list.attributes.back());
}

ipp::Attribute One(std::string name, ipp::Value v) { return ipp::Attribute{std::move(name), {std::move(v)}}; }

}  // namespace

const ipp::Value* attribute(const ipp::AttributeList& group, std::string_view name) { return group.FindSingle(name); }

std::string strAttr(const ipp::AttributeList& group, std::string_view name) {
  const ipp::Value* v = attribute(group, name);
  return v == nullptr ? std::string() : std::string(StringOf(*v));
}

int32_t intAttr(const ipp::AttributeList& group, std::string_view name) {
  const ipp::Value* v = attribute(group, name);
  if (v == nullptr) return 0;
  return v->AsInteger().value_or(0);
}

void add(ipp::AttributeList& group, std::string name, ValueTag tag, std::string value) {
  group.Add(std::move(name), ipp::Value::String(tag, std::move(value)));
}

void multi(ipp::AttributeList& group, std::string name, ValueTag tag, const std::vector<std::string>& values) {
  std::vector<ipp::Value> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.push_back(ipp::Value::String(tag, v));
  group.Add(std::move(name), std::move(out));
}

bool knownJobAttribute(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"media",       "sides",        "print-color-mode", "copies",
                                                "number-up",   "job-priority", "job-hold-until",   "media-col"};
  return std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
}

Result<queue::PrintOptions> selected(const printDefaults& defaults, const ipp::AttributeList& job,
                                     const ipp::Attribute** refused) {
  queue::PrintOptions requested;
  for (const ipp::Attribute& a : job.attributes) {
    if (!SelectOne(defaults.capabilities, a, requested)) {
      if (refused != nullptr) *refused = &a;
      return ErrUnsupportedOption;
    }
  }
  return defaults.capabilities.Resolve(defaults.options, requested);
}

ipp::Collection mediaCollection(const drivers::Media& media) {
  ipp::Collection size;
  size.Add("x-dimension", ipp::Value::Integer(media.width));
  size.Add("y-dimension", ipp::Value::Integer(media.height));
  ipp::Collection col;
  col.Add("media-size", ipp::Value::Of(std::move(size)));
  return col;
}

std::vector<ipp::Attribute> attributes(const printDefaults& defaults) {
  const drivers::Capabilities& caps = defaults.capabilities;
  const queue::PrintOptions& options = defaults.options;
  std::vector<ipp::Attribute> out;
  std::vector<std::string> keys;
  std::vector<ipp::Value> database;
  for (const drivers::Media& m : caps.media) {
    keys.push_back(m.key);
    database.push_back(ipp::Value::Of(mediaCollection(m)));
    if (m.key == options.media) out.push_back(One("media-col-default", ipp::Value::Of(mediaCollection(m))));
  }
  out.push_back(ipp::Attribute{"media-col-database", std::move(database)});
  out.push_back(Keywords("media-col-supported", {"media-size", "media-size-name"}));
  out.push_back(Keywords("media-supported", keys));
  out.push_back(One("media-default", ipp::Value::Keyword(options.media)));
  out.push_back(One("media-ready", ipp::Value::Keyword(options.media)));
  out.push_back(Keywords("sides-supported", caps.sides));
  out.push_back(One("sides-default", ipp::Value::Keyword(options.sides)));
  out.push_back(Keywords("print-color-mode-supported", caps.color));
  out.push_back(One("print-color-mode-default", ipp::Value::Keyword(options.color)));
  bool color = false;
  for (const std::string& c : caps.color) color = color || c == "color";
  out.push_back(One("color-supported", ipp::Value::Boolean(color)));
  return out;
}

Result<printDefaults> Server::defaultsFor(const http::Request& req, const queue::Printer& printer) const {
  ZV_ASSIGN(printDefaults d, defaults(printer));
  std::optional<auth::Identity> who = identity(req);
  if (who && !who->user.empty()) {
    ZV_ASSIGN(d.options, effectiveOptions(req, printer, {}));
  }
  return d;
}

std::optional<ippFailure> Server::printerAttributes(const http::Request& req, const queue::Printer& printer,
                                                    const std::string& printer_uri, ipp::Group& group) const {
  add(group, "printer-uri-supported", ValueTag::kUri, printer_uri);
  add(group, "uri-authentication-supported", ValueTag::kKeyword, SSO != nullptr ? "negotiate" : "basic");
  add(group, "uri-security-supported", ValueTag::kKeyword, base::HasPrefix(printer_uri, "https:") ? "tls" : "none");
  Result<printDefaults> d = defaultsFor(req, printer);
  if (!d) return ippFailure{ipp::kServerErrorInternalError, "cannot read PPD defaults"};
  for (ipp::Attribute& a : attributes(*d)) group.attributes.push_back(std::move(a));
  add(group, "printer-location", ValueTag::kTextWithoutLanguage, "Zivudez");
  add(group, "printer-more-info", ValueTag::kUri, baseURL(req) + "/print");
  add(group, "printer-name", ValueTag::kNameWithoutLanguage, printer.name);
  add(group, "printer-info", ValueTag::kTextWithoutLanguage, printer.name);
  add(group, "printer-make-and-model", ValueTag::kTextWithoutLanguage, "Zivudez PDF Queue");
  group.Add("printer-is-accepting-jobs", ipp::Value::Boolean(true));
  group.Add("printer-state", ipp::Value::Enum(printer.paused ? 5 : 3));
  add(group, "printer-state-reasons", ValueTag::kKeyword, printer.paused ? "paused" : "none");
  multi(group, "ipp-versions-supported", ValueTag::kKeyword, {"1.1", "2.0"});
  std::vector<ipp::Value> operations;
  for (int op : {ipp::kPrintJob, ipp::kCreateJob, ipp::kSendDocument, ipp::kValidateJob, ipp::kGetPrinterAttributes,
                 ipp::kGetJobAttributes, ipp::kGetJobs, ipp::kCancelJob}) {
    operations.push_back(ipp::Value::Enum(op));
  }
  group.Add("operations-supported", std::move(operations));

  watermark::Config policy = watermark::Default();
  if (Store == nullptr || !Store->Setting(req.context, "watermark", &policy)) {
    return ippFailure{ipp::kServerErrorInternalError, "cannot read policy"};
  }
  std::vector<std::string> accepted = queue::AcceptedFormats(printer);
  std::vector<std::string> offered = policy.enabled ? std::vector<std::string>{"application/pdf"} : accepted;
  multi(group, "document-format-supported", ValueTag::kMimeMediaType, offered);
  std::string format_default = queue::Accepts(printer, "application/pdf") || offered.empty() ? "application/pdf"
                                                                                              : offered.front();
  add(group, "document-format-default", ValueTag::kMimeMediaType, format_default);
  add(group, "charset-configured", ValueTag::kCharset, "utf-8");
  add(group, "charset-supported", ValueTag::kCharset, "utf-8");
  add(group, "natural-language-configured", ValueTag::kNaturalLanguage, "en");
  add(group, "generated-natural-language-supported", ValueTag::kNaturalLanguage, "en");
  group.Add("copies-default", ipp::Value::Integer(1));
  group.Add("copies-supported", ipp::Value::Range(1, 1));
  add(group, "compression-supported", ValueTag::kKeyword, "none");
  add(group, "multiple-document-handling-supported", ValueTag::kKeyword, "separate-documents-uncollated-copies");
  group.Add("multiple-document-jobs-supported", ipp::Value::Boolean(false));
  group.Add("printer-up-time", ipp::Value::Integer(1));
  add(group, "job-creation-attributes-supported", ValueTag::kKeyword, "job-name");
  return std::nullopt;
}

}  // namespace zivudez::server
