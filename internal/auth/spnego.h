// The wire side of HTTP Negotiate: a DER reader and writer for the SPNEGO
// messages (RFC 4178), the GSS-API framing of a mechanism token (RFC 2743,
// RFC 4121), and the clear fields of a Kerberos 5 AP-REQ (RFC 4120) that
// are checked before any key is touched. Every reader takes outside bytes
// and only ever fails; nothing here decrypts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::auth::spnego {

// The DER contents of the object identifiers that matter here.
extern const std::string_view kSPNEGO;       // 1.3.6.1.5.5.2
extern const std::string_view kKerberos5;    // 1.2.840.113554.1.2.2
extern const std::string_view kKerberos5MS;  // 1.2.840.48018.1.2.2, sent by some Windows clients

// negState of a NegTokenResp.
enum class NegState : int { kAcceptCompleted = 0, kAcceptIncomplete = 1, kReject = 2, kRequestMIC = 3 };

// A decoded NegTokenInit or NegTokenResp: what the acceptor needs of it.
struct NegToken {
  bool init = false;                   // NegTokenInit, else NegTokenResp
  std::vector<std::string> mechs;      // mechTypes of an init, DER contents of each OID
  std::string mech_token;              // mechToken, or the response's responseToken; may be empty
  int state = -1;                      // a response's negState, -1 when absent
};

// Parses an initial SPNEGO token ([APPLICATION 0] with the SPNEGO OID and
// a NegTokenInit or NegTokenResp) or a bare NegTokenResp ([1]).
base::Result<NegToken> ParseNegToken(std::string_view der);

// The pieces of a Kerberos 5 GSS-API initial context token.
struct KerberosToken {
  std::string_view mech;      // OID contents of the framing
  std::string_view token_id;  // two bytes: 01 00 for an AP-REQ
  std::string_view message;   // the Kerberos message after the token id
};
base::Result<KerberosToken> ParseKerberosToken(std::string_view der);

// The clear fields of an AP-REQ.
struct APReq {
  std::string ticket_realm;
  std::vector<std::string> ticket_server;  // name components of sname
  int32_t ticket_etype = 0;
  std::optional<uint32_t> ticket_kvno;
  int32_t authenticator_etype = 0;
  std::string authenticator_cipher;        // the encrypted authenticator
};
base::Result<APReq> ParseAPReq(std::string_view der);

// The longest Negotiate token text taken, in characters of base64.
inline constexpr size_t kMaxTokenText = 131072;

// What the acceptor reads from a Negotiate token before any key is used.
struct Negotiation {
  // False when the SPNEGO token carried no mechanism token.
  bool has_mech_token = false;
  std::string ap_req;  // the AP-REQ message, as the Kerberos library takes it
  APReq fields;
};
// The token text after "Negotiate ": at most kMaxTokenText characters of
// padded standard base64, a SPNEGO token, and in it a Kerberos 5 AP-REQ
// (token id 01 00) whose clear fields parse.
base::Result<Negotiation> ReadNegotiate(std::string_view token_text);

// Writers.
// A NegTokenResp ([1] SEQUENCE) with negState, supportedMech and, when not
// empty, responseToken.
std::string NegTokenResp(NegState state, std::string_view mech, std::string_view response_token);
// GSS-API framing: [APPLICATION 0] { OID, token id, message }.
std::string FrameToken(std::string_view mech, std::string_view token_id, std::string_view message);
// EncAPRepPart ([APPLICATION 27]) with ctime (Unix seconds) and cusec only.
std::string EncAPRepPart(int64_t ctime, int32_t cusec);
// AP-REP ([APPLICATION 15]) around an EncryptedData of `etype` without a
// key version number.
std::string APRep(int32_t etype, std::string_view cipher);

// DER building blocks, shared with the tests.
std::string Tlv(uint8_t identifier, std::string_view content);
std::string Integer(int64_t value);
std::string OID(std::string_view contents);
std::string OctetString(std::string_view bytes);
std::string Sequence(std::string_view content);
std::string Context(int n, std::string_view content);  // [n] constructed, explicit
std::string GeneralizedTime(int64_t unix_seconds);

}  // namespace zivudez::auth::spnego
