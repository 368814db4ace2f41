// The two probes and their parsers, for the package and its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/monitoring/monitoring.h"
#include "platform/ipp/ipp.h"
#include "platform/net/url.h"
#include "platform/snmp/snmp.h"

namespace zivudez::monitoring {

// The Printer-MIB subtrees an SNMP probe walks, in order.
inline constexpr std::string_view kMarkerEntry = ".1.3.6.1.2.1.43.10.2.1";
inline constexpr std::string_view kSuppliesEntry = ".1.3.6.1.2.1.43.11.1.1";
inline constexpr std::string_view kSerialNumber = ".1.3.6.1.2.1.43.5.1.1.17";

// Bounds of one SNMP probe.
inline constexpr size_t kMaxBindings = 2048;
inline constexpr int kMaxWalkRequests = 256;
// Supplies taken from one IPP answer.
inline constexpr size_t kMaxSupplies = 128;

// An IPP probe's target: ipp or ipps (any case), a host, no user
// information and no fragment.
bool validIPPTarget(const base::Result<net::URL>& uri);

base::Result<Reading> probeIPP(const base::Context& ctx, const queue::Printer& printer, const Config& config,
                               const ProbeOptions& options);
// The reading in the printer attributes of a Get-Printer-Attributes answer.
Reading parseIPP(const ipp::AttributeList& printer_attributes);

base::Result<Reading> probeSNMP(const base::Context& ctx, const queue::Printer& printer, const Config& config,
                                const ProbeOptions& options);
// GetBulk from `root` until the subtree ends, handing each binding to `op`.
base::Status walkSNMP(snmp::Client& client, std::string_view root,
                      const std::function<base::Status(const snmp::Binding&)>& op);
// `a` lies strictly after `b` in OID order.
bool oidAfter(std::string_view a, std::string_view b);
// The value of an integer-like binding when it fits a signed 64-bit number.
std::optional<int64_t> pduNumber(const snmp::Binding* binding);
// An OCTET STRING as UTF-8 text (invalid sequences become U+FFFD), the text
// of an OID or address value; "" for anything else.
std::string pduString(const snmp::Binding* binding);
Reading parseSNMP(const std::vector<snmp::Binding>& bindings);

}  // namespace zivudez::monitoring
