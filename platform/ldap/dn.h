// Distinguished names (RFC 4514): parsing, and the comparison directories
// use, attribute by attribute with case folded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::ldap {

struct AttributeTypeAndValue {
  std::string type;   // as written ("CN", "cn", "2.5.4.3")
  std::string value;  // unescaped
};

// One component; more than one attribute for a multi-valued RDN ("CN=a+UID=b").
struct RDN {
  std::vector<AttributeTypeAndValue> attributes;
};

struct DN {
  std::vector<RDN> rdns;  // most specific first, as written

  bool empty() const { return rdns.empty(); }
  // Equal component by component: attribute types ignoring ASCII case,
  // values after Unicode case folding; the attributes of a multi-valued RDN
  // in any order.
  bool EqualFold(const DN& other) const;
};

// Parses a DN. An empty or blank text is the empty DN. Errors read
// "DN ...: <reason>" (kind none: a DN is configuration or user input).
base::Result<DN> ParseDN(std::string_view text);

// True when both texts parse and the DNs are EqualFold.
bool EqualDN(std::string_view a, std::string_view b);

}  // namespace zivudez::ldap
