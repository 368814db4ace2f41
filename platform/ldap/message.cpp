#include "platform/ldap/message.h"

#include "platform/ldap/ber.h"
#include "platform/ldap/filter.h"

namespace zivudez::ldap {

using base::Error;
using base::Result;

namespace {

std::string Message(int32_t id, std::string_view op) { return ber::Wrap(ber::kSequence, ber::Integer(id) + std::string(op)); }

Error Malformed(std::string_view why) { return Error::WithCause("ldap: malformed response: " + std::string(why), ber::ErrMalformed); }

Result<std::string> Text(ber::Reader& r) {
  ZV_ASSIGN(std::string_view s, r.Octets());
  return std::string(s);
}

// LDAPResult: resultCode, matchedDN, diagnosticMessage, referral [3].
base::Status DecodeResult(ber::Reader& r, Response& out) {
  ZV_ASSIGN(int64_t code, r.Integer(ber::kEnumerated));
  if (code < 0 || code > 0x7fffffff) return Malformed("result code out of range");
  out.result_code = static_cast<int>(code);
  ZV_ASSIGN(out.matched_dn, Text(r));
  ZV_ASSIGN(out.diagnostic, Text(r));
  if (r.PeekTag() == (ber::kContext | ber::kConstructed | 3)) {
    ZV_ASSIGN(std::string_view refs, r.Expect(ber::kContext | ber::kConstructed | 3));
    ber::Reader list(refs);
    while (!list.empty()) {
      ZV_ASSIGN(std::string uri, Text(list));
      out.referrals.push_back(std::move(uri));
    }
  }
  return base::Ok();
}

}  // namespace

std::string EncodeBindRequest(int32_t id, std::string_view name, std::string_view password) {
  const std::string body = ber::Integer(3) + ber::Octets(name) + ber::Octets(password, ber::kContext | 0);
  return Message(id, ber::Wrap(static_cast<uint8_t>(Op::kBindRequest), body));
}

std::string EncodeUnbindRequest(int32_t id) { return Message(id, ber::Wrap(static_cast<uint8_t>(Op::kUnbindRequest), "")); }

std::string EncodeExtendedRequest(int32_t id, std::string_view oid) {
  return Message(id, ber::Wrap(static_cast<uint8_t>(Op::kExtendedRequest), ber::Octets(oid, ber::kContext | 0)));
}

Result<std::string> EncodeSearchRequest(int32_t id, const SearchRequest& q) {
  ZV_ASSIGN(std::string filter, CompileFilter(q.filter));
  std::string attributes;
  for (const auto& a : q.attributes) attributes += ber::Octets(a);
  const std::string body = ber::Octets(q.base) + ber::Integer(static_cast<int>(q.scope), ber::kEnumerated) +
                           ber::Integer(static_cast<int>(q.deref), ber::kEnumerated) + ber::Integer(q.size_limit) +
                           ber::Integer(q.time_limit_seconds) + ber::Boolean(q.types_only) + filter +
                           ber::Wrap(ber::kSequence, attributes);
  return Message(id, ber::Wrap(static_cast<uint8_t>(Op::kSearchRequest), body));
}

Result<Response> DecodeResponse(std::string_view message) {
  ber::Reader outer(message);
  ZV_ASSIGN(std::string_view content, outer.Expect(ber::kSequence));
  if (!outer.empty()) return Malformed("data after the message");
  ber::Reader r(content);
  Response out;
  ZV_ASSIGN(int64_t id, r.Integer());
  if (id < 0 || id > 0x7fffffff) return Malformed("message id out of range");
  out.message_id = static_cast<int32_t>(id);
  if (r.empty()) return Malformed("missing operation");
  ZV_ASSIGN(ber::Element op, r.Next());
  // What follows the operation is controls [0], which this client ignores.
  ber::Reader body(op.content);
  out.op = static_cast<Op>(op.tag);
  switch (out.op) {
    case Op::kBindResponse:
    case Op::kSearchResultDone:
      ZV_TRY(DecodeResult(body, out));
      break;  // a bind's serverSaslCreds may follow
    case Op::kExtendedResponse:
      ZV_TRY(DecodeResult(body, out));
      if (body.PeekTag() == (ber::kContext | 10)) {
        ZV_ASSIGN(std::string_view name, body.Expect(ber::kContext | 10));
        out.response_name = std::string(name);
      }
      break;
    case Op::kSearchResultEntry: {
      ZV_ASSIGN(out.dn, Text(body));
      ZV_ASSIGN(std::string_view list, body.Expect(ber::kSequence));
      ber::Reader attrs(list);
      while (!attrs.empty()) {
        ZV_ASSIGN(std::string_view one, attrs.Expect(ber::kSequence));
        ber::Reader a(one);
        Attribute attribute;
        ZV_ASSIGN(attribute.type, Text(a));
        ZV_ASSIGN(std::string_view set, a.Expect(ber::kSet));
        ber::Reader values(set);
        while (!values.empty()) {
          ZV_ASSIGN(std::string v, Text(values));
          attribute.values.push_back(std::move(v));
        }
        out.attributes.push_back(std::move(attribute));
      }
      if (!body.empty()) return Malformed("data after the entry");
      break;
    }
    case Op::kSearchResultReference:
      while (!body.empty()) {
        ZV_ASSIGN(std::string uri, Text(body));
        out.referrals.push_back(std::move(uri));
      }
      break;
    default:
      return Malformed("unexpected operation");
  }
  return out;
}

std::string_view ResultCodeName(int code) {
  switch (code) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 4: return "sizeLimitExceeded";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 10: return "referral";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 32: return "noSuchObject";
    case 34: return "invalidDNSyntax";
    case 48: return "inappropriateAuthentication";
    case 49: return "invalidCredentials";
    case 50: return "insufficientAccessRights";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 80: return "other";
    default: return "";
  }
}

}  // namespace zivudez::ldap
