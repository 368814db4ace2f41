// LDAP v3 messages (RFC 4511): the requests this client sends and the
// responses it understands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::ldap {

// Protocol operations (application tags).
enum class Op : uint8_t {
  kBindRequest = 0x60,
  kBindResponse = 0x61,
  kUnbindRequest = 0x42,
  kSearchRequest = 0x63,
  kSearchResultEntry = 0x64,
  kSearchResultDone = 0x65,
  kSearchResultReference = 0x73,
  kExtendedRequest = 0x77,
  kExtendedResponse = 0x78,
};

// Result codes told apart by callers.
inline constexpr int kSuccess = 0;
inline constexpr int kSizeLimitExceeded = 4;
inline constexpr int kReferral = 10;
inline constexpr int kInvalidCredentials = 49;

// The StartTLS extended operation.
inline constexpr const char* kStartTLSOID = "1.3.6.1.4.1.1466.20037";

enum class Scope { kBaseObject = 0, kSingleLevel = 1, kWholeSubtree = 2 };
enum class DerefAliases { kNever = 0, kInSearching = 1, kFindingBaseObject = 2, kAlways = 3 };

struct SearchRequest {
  std::string base;
  Scope scope = Scope::kWholeSubtree;
  DerefAliases deref = DerefAliases::kNever;
  int size_limit = 0;          // entries; 0: no limit asked
  int time_limit_seconds = 0;  // server-side; 0: no limit asked
  bool types_only = false;
  std::string filter;  // string form, e.g. "(objectClass=*)"
  std::vector<std::string> attributes;  // empty: all; {"1.1"}: none
};

struct Attribute {
  std::string type;
  std::vector<std::string> values;
};

// One decoded response. Which fields are filled depends on `op`.
struct Response {
  int32_t message_id = 0;
  Op op{};
  // LDAPResult of bind, search done and extended responses.
  int result_code = 0;
  std::string matched_dn;
  std::string diagnostic;
  std::vector<std::string> referrals;  // also the URIs of a search reference
  // Search entry.
  std::string dn;
  std::vector<Attribute> attributes;
  // Extended response.
  std::string response_name;
};

// Request encoders: one whole LDAPMessage each.
std::string EncodeBindRequest(int32_t id, std::string_view name, std::string_view password);
std::string EncodeUnbindRequest(int32_t id);
std::string EncodeExtendedRequest(int32_t id, std::string_view oid);
base::Result<std::string> EncodeSearchRequest(int32_t id, const SearchRequest& request);

// Decodes one whole LDAPMessage (as framed by ber::ElementSize). Controls
// are ignored; an operation this client never asks for is a protocol error.
base::Result<Response> DecodeResponse(std::string_view message);

// The name of a result code ("invalidCredentials"), "" when unknown.
std::string_view ResultCodeName(int code);

}  // namespace zivudez::ldap
