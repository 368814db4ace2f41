/*
 * Runs one monitoring probe of a printer within a time budget and turns the answer into a Reading;
 * IPP is spoken and parsed here, SNMP is handed on to probeSNMP. For IPP, the configured or the
 * printer's own URI passes a target check, then an encoded attribute request goes out as an HTTP
 * POST, and the printer groups of the answer are joined into one list for the parser. The parser
 * does no I/O and reports no errors: a missing or mistyped attribute leaves its field unknown or
 * defaulted. Target, transport, status and decoding problems come back as errors instead.
 */
#include <algorithm>

#include "internal/diagnostics/diagnostics.h"
#include "internal/monitoring/probe_internal.h"
#include "platform/httpclient/client.h"
#include "platform/net/url.h"

namespace zivudez::monitoring {

using base::Error;
using base::Result;

Config Defaults() { return Config{}; }

// Blanks the three secrets in a copy and leaves credentials_set as it was, so a reader of the
// result can still tell that secrets are stored.
Config publicConfig(const Config& config) {
  Config out = config;
  out.community.clear();
  out.auth_password.clear();
  out.priv_password.clear();
  return out;
}

Result<Reading> Probe(const base::Context& ctx, const queue::Printer& printer, const Config& config,
                      const ProbeOptions& options) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, options.budget);
  // Any method other than exactly "snmp" goes over IPP. Both branches get probe_ctx, not ctx, or
  // the budget would not apply to them.
  auto reading = config.method == "snmp" ? probeSNMP(probe_ctx, printer, config, options)
                                         : probeIPP(probe_ctx, printer, config, options);
  // Comes after the probe has returned, since the probe runs on this context.
  cancel();
  return reading;
}

namespace {

// 1 MiB. The same bound goes to the HTTP client for the body and to the decoder.
constexpr size_t kMaxIPPAnswer = 1 << 20;

// parseIPP looks values up under these names, so a new name read there has to be requested here as
// well.
const char* const kRequestedAttributes[] = {
    "printer-make-and-model", "printer-state", "printer-state-reasons", "marker-names", "marker-types",
    "marker-colors",          "marker-levels", "printer-supply",        "printer-supply-description",
};

// A value of one of the string syntaxes, with or without a language.
std::optional<std::string> Textual(const ipp::Value* v) {
  // At gives null for an index past the end, so the two can be chained without a check between
  // them.
  if (v == nullptr) return std::nullopt;
  if (auto s = v->AsString()) return std::string(*s);
  if (const auto* l = v->AsStringWithLanguage()) return l->text;
  return std::nullopt;
}

const ipp::Value* At(const std::vector<const ipp::Value*>& values, size_t i) {
  return i < values.size() ? values[i] : nullptr;
}

std::string DefaultName(size_t i) { return "Supply " + std::to_string(i + 1); }

// A whole decimal integer, optionally negative.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  // At most 18 digits, so the largest value is 999999999999999999, which fits int64_t with room to
  // spare and neither the loop nor the negation can overflow. A lone "-" is empty by now and is
  // refused too.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The fill level in percent: the level itself when the unit is percent,
// else its share of the capacity; unknown otherwise.
std::optional<int> Percent(std::optional<int64_t> level, bool unit_percent, std::optional<int64_t> capacity) {
  if (!level || *level < 0) return std::nullopt;
  // A percent level above 100 is not refused here but falls through to the capacity: level 150
  // with capacity 200 gives 75.
  if (unit_percent && *level <= 100) return static_cast<int>(*level);
  // The capacity must be positive to divide by and no smaller than the level, which keeps the
  // result within 0 to 100. The cast drops the fraction, so 2 of 3 gives 66.
  if (capacity && *capacity > 0 && *capacity >= *level) {
    return static_cast<int>(static_cast<double>(*level) * 100.0 / static_cast<double>(*capacity));
  }
  return std::nullopt;
}

// The printer-supply value's "key=value;..." pairs; the last of a repeated
// key wins.
std::vector<std::pair<std::string, std::string>> SupplyPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& part : base::Split(text, ';')) {
    // Only the outside of a part is trimmed: " unit=percent " yields the key "unit", but "unit =
    // percent" yields "unit " and is not found later.
    std::string_view p = base::TrimSpace(part);
    // The first '=' splits the part, so further ones stay in the value; a part without one is
    // skipped.
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(p.substr(0, eq));
    std::string value(p.substr(eq + 1));
    bool replaced = false;
    // Overwriting in place keeps one entry per key, which lets PairValue stop at its first match.
    for (auto& [k, v] : pairs) {
      if (k == key) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// An absent key and an empty value both give "", which ParseInteger in turn reports as unknown.
std::string PairValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

bool validIPPTarget(const Result<net::URL>& uri) {
  // Has to come first, because a failed parse holds no URL for the checks below to read.
  if (!uri) return false;
  std::string scheme = base::ToLower(uri->scheme);
  return (scheme == "ipp" || scheme == "ipps") && !uri->Hostname().empty() && !uri->user && uri->fragment.empty();
}

Reading parseIPP(const ipp::AttributeList& attrs) {
  Reading r;
  r.state = "unknown";
  // The lists are engaged even when nothing is found: they then encode as [] instead of null, and
  // the loops below can dereference them.
  r.reasons.emplace();
  r.supplies.emplace();
  r.counters.emplace();

  if (auto models = attrs.Values("printer-make-and-model"); !models.empty()) {
    if (auto model = Textual(models.front())) r.model = *model;
  }
  if (auto states = attrs.Values("printer-state"); !states.empty()) {
    if (auto n = states.front()->AsInteger()) {
      r.state = *n == 3 ? "idle" : *n == 4 ? "processing" : *n == 5 ? "stopped" : "unknown";
    }
  }
  for (const ipp::Value* v : attrs.Values("printer-state-reasons")) {
    auto text = Textual(v);
    if (text && !text->empty() && *text != "none") r.reasons->push_back(*text);
  }

  auto names = attrs.Values("marker-names");
  auto levels = attrs.Values("marker-levels");
  auto types = attrs.Values("marker-types");
  auto colors = attrs.Values("marker-colors");
  // The marker attributes are parallel lists matched by index. Names or levels decide the count,
  // so three names with two levels make three supplies, the last without a percentage, while
  // surplus types or colors add none.
  size_t n = std::max(names.size(), levels.size());
  for (size_t i = 0; i < n && i < kMaxSupplies; ++i) {
    Supply s;
    s.id = "ipp:" + std::to_string(i);
    auto name = Textual(At(names, i));
    s.name = name && !name->empty() ? *name : DefaultName(i);
    s.kind = Textual(At(types, i)).value_or("");
    s.color = Textual(At(colors, i)).value_or("");
    s.filled = s.kind.find("waste") != std::string::npos;
    if (const ipp::Value* level = At(levels, i)) {
      if (auto v = level->AsInteger(); v && *v >= 0 && *v <= 100) s.percent = *v;
    }
    r.supplies->push_back(std::move(s));
  }
  // Depends on the number of marker values, not on whether they were usable, so supplies from the
  // two sources are never mixed.
  if (n == 0) {
    auto supplies = attrs.Values("printer-supply");
    auto descriptions = attrs.Values("printer-supply-description");
    for (size_t i = 0; i < supplies.size() && i < kMaxSupplies; ++i) {
      std::string text;
      // A value of another syntax leaves the text empty but still yields a supply, which keeps ids
      // and descriptions in step with the index.
      if (auto octets = supplies[i]->AsOctets()) {
        text = std::string(*octets);
      } else if (auto t = Textual(supplies[i])) {
        text = *t;
      }
      auto pairs = SupplyPairs(text);
      Supply s;
      s.id = "ipp-supply:" + std::to_string(i);
      auto description = Textual(At(descriptions, i));
      s.name = description && !description->empty() ? *description : DefaultName(i);
      s.kind = PairValue(pairs, "type");
      s.color = PairValue(pairs, "colorantname");
      s.filled = PairValue(pairs, "class") == "receptacleThatIsFilled";
      s.percent = Percent(ParseInteger(PairValue(pairs, "level")), PairValue(pairs, "unit") == "percent",
                          ParseInteger(PairValue(pairs, "maxcapacity")));
      r.supplies->push_back(std::move(s));
    }
  }
  return r;
}

Result<Reading> probeIPP(const base::Context& ctx, const queue::Printer& printer, const Config& config,
                         const ProbeOptions& options) {
  const std::string target = config.ipp_uri.empty() ? printer.uri : config.ipp_uri;
  auto uri = net::ParseURL(target);
  if (!validIPPTarget(uri)) return Error::New("configure an ipp:// or ipps:// monitoring URI");

  ipp::Message request;
  request.version_major = 2;
  request.version_minor = 0;
  request.code = ipp::kGetPrinterAttributes;
  request.request_id = 1;
  ipp::Group& op = request.AddOperationGroup("en");
  // Carries the ipp or ipps target as configured, while the POST itself goes to the HTTP address
  // derived from it.
  op.Add("printer-uri", ipp::Value::Uri(target));
  std::vector<ipp::Value> wanted;
  for (const char* name : kRequestedAttributes) wanted.push_back(ipp::Value::Keyword(name));
  op.Add("requested-attributes", std::move(wanted));
  ZV_ASSIGN(std::string body, ipp::Encode(request));

  const net::URL address = ipp::HTTPAddress(*uri);

  // A client of its own: a fresh connection, closed with it, and no
  // redirect followed.
  httpclient::Options client_options;
  client_options.no_reuse = true;
  client_options.max_body = kMaxIPPAnswer;
  client_options.resolver = options.resolver;
  client_options.ca_files = options.ca_files;
  httpclient::Client client(client_options);
  httpclient::Request http;
  http.method = "POST";
  http.url = address.String();
  http.headers.Set("Content-Type", "application/ipp");
  http.body = std::move(body);
  auto response = client.Do(ctx, std::move(http));
  if (!response) return Error::Wrap("IPP transport or TLS failed", response.error());
  // Redirects are not followed, so a 3xx answer ends here as an error like any other status but
  // 200.
  if (response->status != 200) return diagnostics::HTTPStatus(response->status);

  auto answer = ipp::Decode(response->body, kMaxIPPAnswer);
  // The answer must echo the request id sent above, and IPP keeps its successful status codes
  // below 0x0100.
  if (!answer || answer->request_id != 1 || answer->code >= 0x0100) {
    return Error::New("invalid or rejected IPP response");
  }
  ipp::AttributeList printer_attributes;
  // An answer may hold several printer groups; their attributes are appended in order and parsed
  // as one printer.
  for (const ipp::Group* g : answer->FindGroups(ipp::GroupTag::kPrinter)) {
    printer_attributes.attributes.insert(printer_attributes.attributes.end(), g->attributes.begin(),
                                         g->attributes.end());
  }
  return parseIPP(printer_attributes);
}

}  // namespace zivudez::monitoring
