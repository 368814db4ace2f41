// What the IPP endpoint tells clients about a printer, and how the job
// attributes of a request become a job's print options.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "internal/drivers/filters.h"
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

// The PWG name of a media keyword, the legacy names desktops send (A4,
// Letter, Legal, A3, A5, in any case) included.
std::string MediaName(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kLegacy[] = {
      {"a4", "iso_a4_210x297mm"},       {"a3", "iso_a3_297x420mm"},       {"a5", "iso_a5_148x210mm"},
      {"letter", "na_letter_8.5x11in"}, {"legal", "na_legal_8.5x14in"},
  };
  for (const auto& [legacy, pwg] : kLegacy) {
    if (base::EqualFold(key, legacy)) return std::string(pwg);
  }
  return std::string(key);
}

bool Offered(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The offered media of this name; nullptr when there is none.
const drivers::Media* OfferedMedia(const drivers::Capabilities& caps, std::string_view key) {
  for (const drivers::Media& m : caps.media) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// The last offered media whose size is within 1 mm of x by y (hundredths
// of a millimetre), as phones compute A4 from points; nullptr when none is.
const drivers::Media* MediaOfSize(const drivers::Capabilities& caps, int32_t x, int32_t y) {
  constexpr int64_t kTolerance = 100;
  const drivers::Media* chosen = nullptr;
  for (const drivers::Media& m : caps.media) {
    if (std::abs(int64_t{m.width} - x) <= kTolerance && std::abs(int64_t{m.height} - y) <= kTolerance) chosen = &m;
  }
  return chosen;
}

// Sets the requested media, refusing a second choice that names another.
bool ChooseMedia(queue::PrintOptions& requested, std::string_view key) {
  if (!requested.media.empty() && requested.media != key) return false;
  requested.media = std::string(key);
  return true;
}

// The members of media-col: a size or a name of one of the printer's
// media, the automatic source, plain paper, and margins, which the filter
// chain fits to the printer's own. False when a member is none of these;
// the media of the members before it stays chosen.
bool SelectMediaCol(const drivers::Capabilities& caps, const ipp::Collection& col, queue::PrintOptions& requested) {
  for (const ipp::Attribute& member : col.attributes) {
    if (member.values.size() != 1) return false;
    const ipp::Value& v = member.values[0];
    const std::string_view name = member.name;
    if (name == "media-size") {
      const ipp::Collection* size = v.AsCollection();
      if (size == nullptr) return false;
      const drivers::Media* chosen = MediaOfSize(caps, intAttr(*size, "x-dimension"), intAttr(*size, "y-dimension"));
      if (chosen == nullptr || !ChooseMedia(requested, chosen->key)) return false;
    } else if (name == "media-size-name") {
      if (!StringValue(v)) return false;
      const drivers::Media* chosen = OfferedMedia(caps, MediaName(*v.AsString()));
      if (chosen == nullptr || !ChooseMedia(requested, chosen->key)) return false;
    } else if (name == "media-source") {
      if (StringOf(v) != "auto") return false;
    } else if (name == "media-type") {
      if (StringOf(v) != "auto" && StringOf(v) != "stationery") return false;
    } else if (name == "media-bottom-margin" || name == "media-left-margin" || name == "media-right-margin" ||
               name == "media-top-margin") {
      if (v.tag() != ValueTag::kInteger || *v.AsInteger() < 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One job attribute applied to the requested set; false when it is not
// one the printer can honour, which leaves the set as it was but for the
// media of a media-col's members before the one that failed.
bool SelectOne(const drivers::Capabilities& caps, const ipp::Attribute& a, queue::PrintOptions& requested) {
  if (a.values.size() != 1) return false;
  const ipp::Value& v = a.values[0];
  std::optional<int32_t> number = v.AsInteger();
  if (a.name == "media") {
    if (!StringValue(v)) return false;
    const drivers::Media* chosen = OfferedMedia(caps, MediaName(*v.AsString()));
    if (chosen == nullptr) return false;
    requested.media = chosen->key;
  } else if (a.name == "sides") {
    if (!StringValue(v) || !Offered(caps.sides, *v.AsString())) return false;
    requested.sides = std::string(*v.AsString());
  } else if (a.name == "print-color-mode") {
    if (!StringValue(v)) return false;
    const std::string_view mode = *v.AsString();
    // "auto" and "auto-monochrome" leave the colour to the printer: the
    // caller's saved choice or the printer's default, which it can always
    // honour.
    if (mode == "auto" || mode == "auto-monochrome") return true;
    if (!Offered(caps.color, mode)) return false;
    requested.color = std::string(mode);
  } else if (a.name == "copies") {
    if (!number || *number < 1 || *number > queue::kMaxCopies) return false;
    requested.copies = *number > 1 ? *number : 0;
  } else if (a.name == "number-up") {
    return number && *number == 1;
  } else if (a.name == "multiple-document-handling") {
    return StringValue(v) && *v.AsString() == "separate-documents-collated-copies";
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
  static constexpr std::string_view kKnown[] = {"media",          "sides",       "print-color-mode",
                                                "copies",         "number-up",   "job-priority",
                                                "job-hold-until", "media-col",   "multiple-document-handling"};
  return std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
}

Result<queue::PrintOptions> selected(const printDefaults& defaults, const ipp::AttributeList& job,
                                     std::vector<const ipp::Attribute*>* substituted) {
  queue::PrintOptions requested;
  bool copies_refused = false;
  for (const ipp::Attribute& a : job.attributes) {
    if (SelectOne(defaults.capabilities, a, requested)) continue;
    if (substituted == nullptr) return ErrUnsupportedOption;
    substituted->push_back(&a);
    // Copies the daemon cannot make refuse the job even without fidelity:
    // one copy in their place would be answered as a success.
    copies_refused = copies_refused || a.name == "copies";
  }
  if (copies_refused) return ErrUnsupportedOption;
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

namespace {

// The formats the endpoint offers for a printer.
std::vector<std::string> offeredFormats(const queue::Printer& printer, bool watermark) {
  if (watermark) return {"application/pdf"};
  std::vector<std::string> formats = queue::AcceptedFormats(printer);
  if (!printer.ppd_id.empty() && !drivers::TakesRaster()) std::erase(formats, "image/pwg-raster");
  return formats;
}

}  // namespace

bool offersFormat(const queue::Printer& printer, std::string_view format) {
  std::vector<std::string> offered = offeredFormats(printer, false);
  return std::find(offered.begin(), offered.end(), format) != offered.end();
}

std::string documentFormatDefault(const queue::Printer& printer, bool watermark) {
  std::vector<std::string> offered = offeredFormats(printer, watermark);
  return queue::Accepts(printer, "application/pdf") || offered.empty() ? "application/pdf" : offered.front();
}

std::string ippBaseURI(std::string_view base) {
  const size_t sep = base.find("://");
  if (sep == std::string_view::npos) return std::string(base);
  const bool tls = base::EqualFold(base.substr(0, sep), "https");
  std::string_view rest = base.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
                        colon + 1 < authority.size();
  if (!has_port) {
    if (colon != std::string::npos && colon + 1 == authority.size()) authority.pop_back();
    authority += tls ? ":443" : ":80";
  }
  return (tls ? "ipps://" : "ipp://") + authority + std::string(path);
}

Result<std::shared_ptr<const ippPrinter>> Server::ippSnapshot(const base::Context& ctx, std::string_view id) const {
  constexpr auto kLongest = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  if (Store == nullptr) return Error::New("job store unavailable");
  // Taken before anything is read: a write that ends meanwhile leaves what
  // is read below under an older revision, read again next time.
  const uint64_t revision = Store->Revision();
  {
    std::lock_guard lock(ippPrintersMu);
    auto kept = ippPrinters.find(id);
    if (kept != ippPrinters.end()) {
      if (kept->second->revision == revision && now - kept->second->read < kLongest) return kept->second;
      ippPrinters.erase(kept);
    }
  }
  auto snapshot = std::make_shared<ippPrinter>();
  ZV_ASSIGN(snapshot->printer, Store->Printer(ctx, id));
  snapshot->revision = revision;
  snapshot->read = now;
  if (Result<printDefaults> d = defaults(snapshot->printer)) snapshot->defaults = std::move(*d);
  watermark::Config policy = watermark::Default();
  if (Store->Setting(ctx, "watermark", &policy)) snapshot->watermark = policy.enabled;
  if (snapshot->defaults && snapshot->watermark) {
    std::lock_guard lock(ippPrintersMu);
    ippPrinters.insert_or_assign(snapshot->printer.id, snapshot);
  }
  return std::shared_ptr<const ippPrinter>(std::move(snapshot));
}

Result<printDefaults> Server::defaultsFor(const http::Request& req, const ippPrinter& printer) const {
  if (!printer.defaults) return Error::New("cannot read PPD defaults");
  printDefaults d = *printer.defaults;
  std::optional<auth::Identity> who = identity(req);
  if (who && !who->user.empty()) {
    ZV_ASSIGN(d.options, effectiveOptions(req, printer.printer, {}));
  }
  return d;
}

std::optional<ippFailure> Server::printerAttributes(const http::Request& req, const ippPrinter& snapshot,
                                                    const std::string& printer_uri, ipp::Group& group) const {
  const queue::Printer& printer = snapshot.printer;
  add(group, "printer-uri-supported", ValueTag::kUri, printer_uri);
  add(group, "uri-authentication-supported", ValueTag::kKeyword, SSO != nullptr ? "negotiate" : "basic");
  add(group, "uri-security-supported", ValueTag::kKeyword, base::HasPrefix(printer_uri, "ipps:") ? "tls" : "none");
  // An anonymous caller's are the printer's own, used as kept.
  std::optional<auth::Identity> who = identity(req);
  Result<printDefaults> own = Error::New("unused");
  if (who && !who->user.empty()) own = defaultsFor(req, snapshot);
  const printDefaults* d = who && !who->user.empty() ? (own ? &*own : nullptr)
                                                      : (snapshot.defaults ? &*snapshot.defaults : nullptr);
  if (d == nullptr) return ippFailure{ipp::kServerErrorInternalError, "cannot read PPD defaults"};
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

  if (!snapshot.watermark) return ippFailure{ipp::kServerErrorInternalError, "cannot read policy"};
  std::vector<std::string> offered = offeredFormats(printer, *snapshot.watermark);
  multi(group, "document-format-supported", ValueTag::kMimeMediaType, offered);
  add(group, "document-format-default", ValueTag::kMimeMediaType, documentFormatDefault(printer, *snapshot.watermark));
  if (std::find(offered.begin(), offered.end(), "image/pwg-raster") != offered.end()) {
    // What a client needs to render raster for the printer.
    std::vector<ipp::Value> resolutions;
    for (const drivers::Capabilities::Resolution& r : d->capabilities.resolutions) {
      resolutions.push_back(ipp::Value::Of(ipp::Resolution{r.cross_feed, r.feed, ipp::Resolution::kDotsPerInch}));
    }
    group.Add("pwg-raster-document-resolution-supported", std::move(resolutions));
    std::vector<std::string> types = {"sgray_8"};
    if (std::find(d->capabilities.color.begin(), d->capabilities.color.end(), "color") != d->capabilities.color.end()) {
      types.push_back("srgb_8");
    }
    multi(group, "pwg-raster-document-type-supported", ValueTag::kKeyword, types);
    add(group, "pwg-raster-document-sheet-back", ValueTag::kKeyword, "normal");
  }
  add(group, "charset-configured", ValueTag::kCharset, "utf-8");
  add(group, "charset-supported", ValueTag::kCharset, "utf-8");
  add(group, "natural-language-configured", ValueTag::kNaturalLanguage, "en");
  add(group, "generated-natural-language-supported", ValueTag::kNaturalLanguage, "en");
  group.Add("copies-default", ipp::Value::Integer(1));
  group.Add("copies-supported", ipp::Value::Range(1, queue::kMaxCopies));
  add(group, "compression-supported", ValueTag::kKeyword, "none");
  // Copies the daemon makes are collated: each copy whole before the next.
  // A desktop client asks for copies only of a printer that offers them so.
  multi(group, "multiple-document-handling-supported", ValueTag::kKeyword,
        {"separate-documents-uncollated-copies", "separate-documents-collated-copies"});
  group.Add("multiple-document-jobs-supported", ipp::Value::Boolean(false));
  // Seconds of the Unix clock, as the jobs' times count them.
  group.Add("printer-up-time", ipp::Value::Integer(static_cast<int32_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(IPPClock().time_since_epoch()).count())));
  add(group, "job-creation-attributes-supported", ValueTag::kKeyword, "job-name");
  return std::nullopt;
}

}  // namespace zivudez::server
