/*
 * Reads counters, supplies and a serial number from a printer over SNMP. probeSNMP builds the
 * client from the printer's URI and the configuration, then walks three subtrees in turn,
 * gathering their bindings in one capped vector. parseSNMP turns that vector into a Reading with
 * no further network traffic: it first sorts bindings into rows and columns, then builds one entry
 * per usable row. A walk that fails discards what was gathered, while a missing or odd cell costs
 * only its own field or row.
 */
#include <charconv>
#include <map>

#include "internal/monitoring/probe_internal.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace zivudez::monitoring {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The OID with exactly one leading dot.
std::string Dotted(std::string_view oid) {
  while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  return "." + std::string(oid);
}

std::optional<uint32_t> Component(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  // from_chars takes no sign or leading space and reports overflow, so "4294967296" fails; the end
  // check rejects trailing text such as "12a".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Components(std::string_view oid) {
  while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  while (!oid.empty() && oid.back() == '.') oid.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound is inclusive so that an empty OID still yields one empty part, which Component
  // rejects.
  while (start <= oid.size()) {
    size_t dot = oid.find('.', start);
    if (dot == std::string_view::npos) dot = oid.size();
    parts.push_back(oid.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Rows of a table: row key -> column -> the latest binding.
using Table = std::map<std::string, std::map<uint32_t, const snmp::Binding*>>;

// An absent column gives null, which pduNumber and pduString both accept, so callers can nest the
// calls unchecked.
const snmp::Binding* Cell(const std::map<uint32_t, const snmp::Binding*>& row, uint32_t column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : it->second;
}

std::string CounterUnit(int64_t code) {
  switch (code) {
    case 5: return "characters";
    case 6: return "lines";
    case 7: return "impressions";
    case 8: return "sheets";
    case 11: return "hours";
    case 16: return "feet";
    case 17: return "meters";
    default: return "unit:" + std::to_string(code);
  }
}

// Well-formed UTF-8 with each invalid sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    // DecodeRune moves `i` itself; the loop has no other step, and `start` keeps where the
    // sequence began so valid bytes are copied unchanged.
    if (base::DecodeRune(s, i) < 0) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

// Compares by number, not as text: .1.10 comes after .1.9. When one OID is the beginning of the
// other, the longer is later. Equal OIDs, and a malformed component met before any difference,
// give false, which walkSNMP treats as no progress.
bool oidAfter(std::string_view a, std::string_view b) {
  auto pa = Components(a), pb = Components(b);
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = Component(pa[i]), y = Component(pb[i]);
    if (!x || !y) return false;
    if (*x != *y) return *x > *y;
  }
  return pa.size() > pb.size();
}

std::optional<int64_t> pduNumber(const snmp::Binding* b) {
  if (b == nullptr) return std::nullopt;
  switch (b->syntax) {
    case snmp::kInteger:
      return b->integer;
    case snmp::kCounter32:
    case snmp::kGauge32:
    case snmp::kCounter64:
    case snmp::kUnsigned32:
      // A larger value would turn negative in the cast, so it is reported as absent.
      if (b->number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(b->number);
    default:
      return std::nullopt;
  }
}

std::string pduString(const snmp::Binding* b) {
  if (b == nullptr) return "";
  if (b->syntax == snmp::kOctetString) return ValidUTF8(b->bytes);
  if (b->syntax == snmp::kObjectIdentifier || b->syntax == snmp::kIPAddress) return b->text;
  return "";
}

Status walkSNMP(snmp::Client& client, std::string_view root,
                const std::function<Status(const snmp::Binding&)>& op) {
  // The closing dot keeps siblings out: with root .1.1, the OID .1.10 does not match ".1.1.".
  const std::string prefix = Dotted(root) + ".";
  std::string cursor(root);
  // Each request continues from the last binding handed to `op`. The cap on requests ends a walk
  // whose OIDs keep rising inside the subtree.
  for (int request = 0; request < kMaxWalkRequests; ++request) {
    ZV_ASSIGN(snmp::Response response, client.GetBulk({cursor}, 0, 10));
    if (response.error_status != 0) {
      return Error::New("SNMP error-status " + std::to_string(response.error_status));
    }
    if (response.bindings.empty()) return base::Ok();
    for (snmp::Binding& b : response.bindings) {
      // These markers mean that the agent has nothing more here, which is a normal end, as is the
      // first OID outside the subtree.
      if (b.syntax == snmp::kNoSuchObject || b.syntax == snmp::kNoSuchInstance || b.syntax == snmp::kEndOfMibView) {
        return base::Ok();
      }
      b.oid = Dotted(b.oid);
      if (!b.oid.starts_with(prefix)) return base::Ok();
      // Each OID must be strictly later than the one before, within a response as well as between
      // responses; otherwise an agent repeating itself would be walked in circles.
      if (!oidAfter(b.oid, cursor)) return Error::New("SNMP agent did not advance past " + cursor);
      ZV_TRY(op(b));
      cursor = b.oid;
    }
  }
  return Error::New("SNMP walk of " + std::string(root) + " did not end");
}

Reading parseSNMP(const std::vector<snmp::Binding>& bindings) {
  Reading r;
  r.state = "unknown";
  // Engaged up front, so a printer without matching rows gives empty lists and not absent ones.
  r.reasons.emplace();
  r.supplies.emplace();
  r.counters.emplace();

  // The part of `oid` after "<root>.", when it lies under `root`.
  auto under = [](std::string_view oid, std::string_view root) -> std::optional<std::string_view> {
    if (oid.size() <= root.size() || !oid.starts_with(root) || oid[root.size()] != '.') return std::nullopt;
    return oid.substr(root.size() + 1);
  };
  // The cells point into `bindings`, which must stay unchanged while the tables are in use.
  Table markers, supplies;
  for (const snmp::Binding& b : bindings) {
    const std::string oid = Dotted(b.oid);
    Table* table = nullptr;
    std::string_view rest;
    if (auto marker = under(oid, kMarkerEntry)) {
      table = &markers;
      rest = *marker;
    } else if (auto supply = under(oid, kSuppliesEntry)) {
      table = &supplies;
      rest = *supply;
    } else if (under(oid, kSerialNumber)) {
      r.serial = pduString(&b);
      continue;
    } else {
      continue;
    }
    // The first component is the column and the remainder the row key: "9.1.10" is column 9 of row
    // "1.10". Keys sort as text, so row "1.10" precedes "1.2" in the reading.
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    auto column = Component(rest.substr(0, dot));
    if (!column) continue;
    (*table)[std::string(rest.substr(dot + 1))][*column] = &b;
  }

  for (const auto& [row, cells] : markers) {
    auto life = pduNumber(Cell(cells, 4));
    // Without a non-negative count the row yields no counter; zero is kept.
    if (!life || *life < 0) continue;
    Counter c;
    c.id = row;
    c.value = static_cast<uint64_t>(*life);
    c.unit = CounterUnit(pduNumber(Cell(cells, 3)).value_or(0));
    r.counters->push_back(std::move(c));
  }
  for (const auto& [row, cells] : supplies) {
    Supply s;
    s.id = "snmp:" + row;
    s.name = pduString(Cell(cells, 6));
    if (s.name.empty()) s.name = "Supply " + row;
    s.kind = "type:" + std::to_string(pduNumber(Cell(cells, 5)).value_or(0));
    // An absent column compares unequal to 4, giving false.
    s.filled = pduNumber(Cell(cells, 4)) == 4;
    auto level = pduNumber(Cell(cells, 9));
    auto capacity = pduNumber(Cell(cells, 8));
    // A negative or absent level leaves the percentage unset. Unit 19 means the level is already a
    // percentage, so 80 stays 80; otherwise 50 of 200 gives 25, and 2 of 3 is cut to 66. A level
    // above its capacity gives none.
    if (level && *level >= 0) {
      if (pduNumber(Cell(cells, 7)) == 19 && *level <= 100) {
        s.percent = static_cast<int>(*level);
      } else if (capacity && *capacity > 0 && *capacity >= *level) {
        s.percent = static_cast<int>(static_cast<double>(*level) * 100.0 / static_cast<double>(*capacity));
      }
    }
    r.supplies->push_back(std::move(s));
  }
  return r;
}

Result<Reading> probeSNMP(const base::Context& ctx, const queue::Printer& printer, const Config& config,
                          const ProbeOptions& options) {
  auto uri = net::ParseURL(printer.uri);
  if (!uri || uri->Hostname().empty()) return Error::New("printer hostname required");

  // Checked before the narrowing cast below, which would turn 65537 into port 1.
  if (config.port < 1 || config.port > 65535) return Error::New("SNMP connection failed");
  snmp::Settings settings;
  settings.target = uri->Hostname();
  settings.port = static_cast<uint16_t>(config.port);
  settings.version = snmp::Version::kV2c;
  settings.community = config.community;
  settings.timeout = options.snmp_timeout;
  settings.retries = 0;
  settings.max_oids = 32;
  settings.max_repetitions = 10;
  settings.context = ctx;
  settings.resolver = options.resolver;
  // Any version other than "3" keeps v2c with the community string.
  if (config.version == "3") {
    settings.version = snmp::Version::kV3;
    settings.security_level = snmp::SecurityLevel::kAuthPriv;
    settings.username = config.username;
    settings.auth_protocol = snmp::AuthProtocol::kHMACSHA256;
    settings.auth_passphrase = config.auth_password;
    settings.priv_protocol = snmp::PrivProtocol::kAES128;
    settings.priv_passphrase = config.priv_password;
  }
  snmp::Client client(std::move(settings));
  if (!client.Connect()) return Error::New("SNMP connection failed");

  std::vector<snmp::Binding> collected;
  const auto collect = [&](const snmp::Binding& b) -> Status {
    // The cap spans all three walks, since they share `collected`.
    if (collected.size() >= kMaxBindings) return Error::New("more than 2048 SNMP bindings");
    collected.push_back(b);
    return base::Ok();
  };
  for (std::string_view root : {kMarkerEntry, kSuppliesEntry, kSerialNumber}) {
    if (!walkSNMP(client, root, collect)) return Error::New("SNMP query failed or timed out");
  }
  return parseSNMP(collected);
}

}  // namespace zivudez::monitoring
