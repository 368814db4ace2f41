/*
 * Decodes Negotiate tokens from the outside in and builds the acceptor's replies from the inside
 * out. ReadNegotiate runs the whole read path: base64, the SPNEGO message, the Kerberos framing,
 * then the AP-REQ, where the first layer that fails ends the read. Underneath, Reader peels
 * elements off a shrinking view, and the SEQUENCE parsers take fields in their fixed order and
 * refuse leftovers. The views point into the bytes being parsed, so results that must outlast them
 * are copied into strings. The writers keep no state: each wraps content that is already encoded.
 */
#include "internal/auth/spnego.h"

#include <ctime>
#include <limits>
#include <optional>

#include "platform/base/strings.h"
#include "platform/ber/ber.h"

namespace zivudez::auth::spnego {

using base::Error;
using base::Result;

// Contents only, without the 06 tag and length, because these are compared with what Reader
// returns once it has stripped the header.
const std::string_view kSPNEGO("\x2b\x06\x01\x05\x05\x02", 6);
const std::string_view kKerberos5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
// Differs from kKerberos5 in one byte, 82 for 86. In base 128, 82 f7 12 is 2*16384 + 119*128 + 18
// = 48018, where 86 f7 12 gives 113554.
const std::string_view kKerberos5MS("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9);

namespace {

// Identifier bytes: universal types and the tags of the messages read here.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOID = 0x06;
constexpr uint8_t kEnumerated = 0x0a;
constexpr uint8_t kGeneralString = 0x1b;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kApplication0 = 0x60;
constexpr uint8_t kTicket = 0x61;  // [APPLICATION 1]
constexpr uint8_t kAPReq = 0x6e;   // [APPLICATION 14]
constexpr uint8_t kAPRep = 0x6f;   // [APPLICATION 15]
constexpr uint8_t kEncAPRepPart = 0x7b;  // [APPLICATION 27]

// Context-specific and constructed, so Ctx(2) is 0xa2. The number is or-ed into the low five bits,
// so n must stay below 31.
constexpr uint8_t Ctx(int n) { return static_cast<uint8_t>(0xa0 | n); }

Error Malformed(std::string_view what) { return Error::New("malformed " + std::string(what)); }

// Reads DER elements one after another from a byte range. Only
// single-byte identifiers (tag numbers below 31) and definite lengths of
// up to four bytes are taken; anything else ends the reading.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and every content view taken from
  // it.
  explicit Reader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }

  // The next element's identifier without consuming it.
  std::optional<uint8_t> Peek() const {
    if (in_.empty()) return std::nullopt;
    return static_cast<uint8_t>(in_[0]);
  }

  // The next element, which must carry identifier `id`.
  bool Next(uint8_t id, std::string_view* content) {
    std::optional<uint8_t> got = Peek();
    if (!got || *got != id) return false;
    return Any(nullptr, content);
  }

  // The next element, whatever it is.
  bool Any(uint8_t* id, std::string_view* content) {
    ber::Header h;
    // The length is compared with what remains after the header, rather than added to the header
    // size, so a huge claimed length cannot wrap around. On failure nothing is consumed and the
    // outputs stay untouched.
    if (ber::ReadHeader(in_, &h) != ber::HeaderFault::kNone || h.length > in_.size() - h.size) return false;
    if (id != nullptr) *id = h.tag;
    *content = in_.substr(h.size, h.length);
    in_.remove_prefix(h.size + h.length);
    return true;
  }

  // An optional element with identifier `id`: absent is fine, present must
  // read.
  bool Optional(uint8_t id, std::optional<std::string_view>* content) {
    // At the end of the input Peek gives nullopt, which differs from any id, so a missing last
    // field also counts as absent. An element with another tag is left for the next call.
    if (Peek() != id) return true;
    std::string_view c;
    if (!Next(id, &c)) return false;
    *content = c;
    return true;
  }

 private:
  std::string_view in_;
};

// A context-tagged explicit element holding exactly one element `inner`.
bool Explicit(std::string_view tagged, uint8_t inner, std::string_view* content) {
  // The emptiness check refuses bytes after the inner element, which would otherwise be dropped
  // unnoticed.
  Reader r(tagged);
  return r.Next(inner, content) && r.empty();
}

bool ReadInteger(std::string_view content, int64_t* out) {
  // A nine-byte encoding is a non-negative value with a leading zero.
  if (content.size() == 9 && content[0] == 0 && (static_cast<uint8_t>(content[1]) & 0x80) != 0)
    content.remove_prefix(1);
  std::optional<int64_t> v = ber::DecodeInteger(content);
  if (!v) return false;
  *out = *v;
  return true;
}

// [n] { INTEGER } within the range of `T`.
template <class T>
bool TaggedInt(std::string_view tagged, T* out) {
  std::string_view c;
  int64_t v = 0;
  if (!Explicit(tagged, kInteger, &c) || !ReadInteger(c, &v)) return false;
  // T's limits must fit in int64_t for this comparison. As a uint32_t, 4294967295 passes and
  // 4294967296 is refused instead of being cut to 0.
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return false;
  *out = static_cast<T>(v);
  return true;
}

// `cipher` is a view into the parsed message, so a caller that keeps it has to copy it.
struct EncryptedData {
  int32_t etype = 0;
  std::optional<uint32_t> kvno;
  std::string_view cipher;
};

// EncryptedData ::= SEQUENCE { etype [0], kvno [1] OPTIONAL, cipher [2] }
bool ReadEncryptedData(std::string_view tagged, EncryptedData* out) {
  std::string_view seq, f;
  if (!Explicit(tagged, kSequence, &seq)) return false;
  Reader r(seq);
  if (!r.Next(Ctx(0), &f) || !TaggedInt(f, &out->etype)) return false;
  // An absent kvno stays nullopt, which callers can tell from a version number of 0.
  std::optional<std::string_view> kvno;
  if (!r.Optional(Ctx(1), &kvno)) return false;
  if (kvno) {
    uint32_t v = 0;
    if (!TaggedInt(*kvno, &v)) return false;
    out->kvno = v;
  }
  if (!r.Next(Ctx(2), &f) || !Explicit(f, kOctetString, &out->cipher)) return false;
  return r.empty();
}

// PrincipalName ::= SEQUENCE { name-type [0] Int32, name-string [1] SEQUENCE OF KerberosString }
bool ReadPrincipalName(std::string_view tagged, std::vector<std::string>* components) {
  std::string_view seq, f, names;
  if (!Explicit(tagged, kSequence, &seq)) return false;
  Reader r(seq);
  // The name type must be present and fit 32 bits, but its value is not passed on.
  int32_t name_type = 0;
  if (!r.Next(Ctx(0), &f) || !TaggedInt(f, &name_type)) return false;
  if (!r.Next(Ctx(1), &f) || !Explicit(f, kSequence, &names) || !r.empty()) return false;
  Reader n(names);
  while (!n.empty()) {
    std::string_view s;
    if (!n.Next(kGeneralString, &s)) return false;
    components->emplace_back(s);
  }
  // A name without components is refused. On a false return `components` may already hold some
  // names, so callers must discard it.
  return !components->empty();
}

// NegTokenInit ::= SEQUENCE { mechTypes [0], reqFlags [1] OPTIONAL,
//   mechToken [2] OPTIONAL, mechListMIC [3] OPTIONAL }
// (the [3] negHints and [4] mechListMIC of the acceptor's NegTokenInit2
// are tolerated too).
Result<NegToken> ReadInit(std::string_view tagged) {
  std::string_view seq, f, list;
  if (!Explicit(tagged, kSequence, &seq)) return Malformed("NegTokenInit");
  Reader r(seq);
  NegToken tok;
  tok.init = true;
  if (!r.Next(Ctx(0), &f) || !Explicit(f, kSequence, &list)) return Malformed("NegTokenInit");
  Reader mechs(list);
  while (!mechs.empty()) {
    std::string_view oid;
    if (!mechs.Next(kOID, &oid) || oid.empty()) return Malformed("NegTokenInit");
    tok.mechs.emplace_back(oid);
  }
  if (tok.mechs.empty()) return Malformed("NegTokenInit");
  std::optional<std::string_view> flags, token;
  if (!r.Optional(Ctx(1), &flags)) return Malformed("NegTokenInit");
  // The flags are checked for their type only; their bits are ignored.
  if (flags && !Explicit(*flags, kBitString, &f)) return Malformed("NegTokenInit");
  if (!r.Optional(Ctx(2), &token)) return Malformed("NegTokenInit");
  if (token) {
    std::string_view bytes;
    if (!Explicit(*token, kOctetString, &bytes)) return Malformed("NegTokenInit");
    // An empty OCTET STRING and an absent mechToken both leave mech_token empty, and ReadNegotiate
    // treats them alike.
    tok.mech_token = std::string(bytes);
  }
  std::optional<std::string_view> rest;
  // `rest` is overwritten because neither field's content is used. What matters is that both are
  // consumed, so that the emptiness check fails only on unknown, repeated or misordered fields.
  if (!r.Optional(Ctx(3), &rest) || !r.Optional(Ctx(4), &rest) || !r.empty()) return Malformed("NegTokenInit");
  return tok;
}

// NegTokenResp ::= SEQUENCE { negState [0] OPTIONAL, supportedMech [1]
//   OPTIONAL, responseToken [2] OPTIONAL, mechListMIC [3] OPTIONAL }
Result<NegToken> ReadResp(std::string_view tagged) {
  std::string_view seq, f;
  if (!Explicit(tagged, kSequence, &seq)) return Malformed("NegTokenResp");
  Reader r(seq);
  NegToken tok;
  std::optional<std::string_view> state, mech, token, mic;
  // Optional looks only at the next element, so order counts: with [2] ahead of [1], the [1] is
  // skipped as absent, then remains unread and fails the emptiness check.
  if (!r.Optional(Ctx(0), &state) || !r.Optional(Ctx(1), &mech) || !r.Optional(Ctx(2), &token) ||
      !r.Optional(Ctx(3), &mic) || !r.empty()) {
    return Malformed("NegTokenResp");
  }
  if (state) {
    if (!Explicit(*state, kEnumerated, &f) || f.size() != 1) return Malformed("NegTokenResp");
    // Going through uint8_t keeps a byte of 0x80 or more positive (128 to 255), so it cannot be
    // mistaken for the -1 of an absent state. Values outside NegState are passed on as they are.
    tok.state = static_cast<uint8_t>(f[0]);
  }
  if (mech) {
    if (!Explicit(*mech, kOID, &f) || f.empty()) return Malformed("NegTokenResp");
    tok.mechs.emplace_back(f);
  }
  if (token) {
    if (!Explicit(*token, kOctetString, &f)) return Malformed("NegTokenResp");
    tok.mech_token = std::string(f);
  }
  if (mic && !Explicit(*mic, kOctetString, &f)) return Malformed("NegTokenResp");
  return tok;
}

}  // namespace

Result<NegToken> ParseNegToken(std::string_view der) {
  Reader outer(der);
  std::optional<uint8_t> first = outer.Peek();
  // Empty input gives nullopt, fails this comparison and is then refused by the framed branch
  // below.
  if (first == Ctx(1)) {
    std::string_view resp;
    if (!outer.Next(Ctx(1), &resp) || !outer.empty()) return Malformed("SPNEGO token");
    return ReadResp(resp);
  }
  std::string_view framed, oid;
  if (!outer.Next(kApplication0, &framed) || !outer.empty()) return Malformed("SPNEGO token");
  Reader r(framed);
  // A Kerberos token sent without SPNEGO has the same outer 0x60 tag and ends here, with an error
  // that names the cause rather than "malformed".
  if (!r.Next(kOID, &oid) || oid != kSPNEGO) return Error::New("not a SPNEGO token");
  uint8_t id = 0;
  std::string_view body;
  // The tag is taken with Any since either message may follow; the emptiness check comes before
  // the choice and so covers both.
  if (!r.Any(&id, &body) || !r.empty()) return Malformed("SPNEGO token");
  if (id == Ctx(0)) return ReadInit(body);
  if (id == Ctx(1)) return ReadResp(body);
  return Malformed("SPNEGO token");
}

// The result's views point into `der`, which must outlive it.
Result<KerberosToken> ParseKerberosToken(std::string_view der) {
  Reader outer(der);
  std::string_view framed;
  if (!outer.Next(kApplication0, &framed) || !outer.empty()) return Malformed("Kerberos token");
  Reader r(framed);
  KerberosToken tok;
  if (!r.Next(kOID, &tok.mech) || (tok.mech != kKerberos5 && tok.mech != kKerberos5MS))
    return Error::New("not a Kerberos 5 token");
  // What follows the OID is not DER: two bytes of token id, then the
  // Kerberos message itself.
  size_t after_oid = static_cast<size_t>(tok.mech.data() + tok.mech.size() - framed.data());
  std::string_view tail = framed.substr(after_oid);
  if (tail.size() < 2) return Malformed("Kerberos token");
  tok.token_id = tail.substr(0, 2);
  tok.message = tail.substr(2);
  return tok;
}

Result<APReq> ParseAPReq(std::string_view der) {
  Reader outer(der);
  std::string_view app, seq, f;
  if (!outer.Next(kAPReq, &app) || !outer.empty() || !Explicit(app, kSequence, &seq)) return Malformed("AP-REQ");
  Reader r(seq);
  int32_t pvno = 0, msg_type = 0;
  if (!r.Next(Ctx(0), &f) || !TaggedInt(f, &pvno) || pvno != 5) return Malformed("AP-REQ");
  if (!r.Next(Ctx(1), &f) || !TaggedInt(f, &msg_type) || msg_type != 14) return Malformed("AP-REQ");
  std::string_view options;
  // The options must be present as a BIT STRING, but their value is not reported.
  if (!r.Next(Ctx(2), &f) || !Explicit(f, kBitString, &options)) return Malformed("AP-REQ");
  std::string_view ticket_app, ticket_seq;
  if (!r.Next(Ctx(3), &f) || !Explicit(f, kTicket, &ticket_app) || !Explicit(ticket_app, kSequence, &ticket_seq))
    return Malformed("AP-REQ ticket");
  APReq req;
  {
    Reader t(ticket_seq);
    int32_t tkt_vno = 0;
    std::string_view realm;
    if (!t.Next(Ctx(0), &f) || !TaggedInt(f, &tkt_vno) || tkt_vno != 5) return Malformed("AP-REQ ticket");
    if (!t.Next(Ctx(1), &f) || !Explicit(f, kGeneralString, &realm)) return Malformed("AP-REQ ticket");
    req.ticket_realm = std::string(realm);
    if (!t.Next(Ctx(2), &f) || !ReadPrincipalName(f, &req.ticket_server)) return Malformed("AP-REQ ticket");
    EncryptedData enc;
    if (!t.Next(Ctx(3), &f) || !ReadEncryptedData(f, &enc) || !t.empty()) return Malformed("AP-REQ ticket");
    // Only the ticket's etype and kvno are kept; its cipher stays in the message that
    // ReadNegotiate returns as ap_req.
    req.ticket_etype = enc.etype;
    req.ticket_kvno = enc.kvno;
  }
  EncryptedData auth;
  if (!r.Next(Ctx(4), &f) || !ReadEncryptedData(f, &auth) || !r.empty()) return Malformed("AP-REQ");
  req.authenticator_etype = auth.etype;
  // Copied, like the realm and names, so that APReq does not depend on `der`.
  req.authenticator_cipher = std::string(auth.cipher);
  return req;
}

Result<Negotiation> ReadNegotiate(std::string_view token_text) {
  // Checked before decoding, which bounds the work and memory: 131072 characters decode to at most
  // 98304 bytes.
  if (token_text.size() > kMaxTokenText) return Error::New("Negotiate token too long");
  std::string der;
  if (!base::Base64Decode(token_text, &der)) return Error::New("Negotiate token is not base64");
  ZV_ASSIGN(NegToken neg, ParseNegToken(der));
  Negotiation out;
  // This is a success, not an error: the caller must look at has_mech_token before using ap_req or
  // fields.
  if (neg.mech_token.empty()) return out;
  out.has_mech_token = true;
  // `krb` views neg.mech_token, so `neg` must stay alive and unchanged until the message is copied
  // below.
  ZV_ASSIGN(KerberosToken krb, ParseKerberosToken(neg.mech_token));
  // The explicit length is needed because the second byte is zero: built from a plain C string,
  // the view would end after 01 and never match.
  if (krb.token_id != std::string_view("\x01\x00", 2)) return Error::New("Kerberos token is not an AP-REQ");
  ZV_ASSIGN(out.fields, ParseAPReq(krb.message));
  out.ap_req = std::string(krb.message);
  return out;
}

std::string Tlv(uint8_t identifier, std::string_view content) { return ber::Wrap(identifier, content); }

std::string Integer(int64_t value) { return ber::Integer(value, kInteger); }

std::string OID(std::string_view contents) { return Tlv(kOID, contents); }
std::string OctetString(std::string_view bytes) { return Tlv(kOctetString, bytes); }
std::string Sequence(std::string_view content) { return Tlv(kSequence, content); }
std::string Context(int n, std::string_view content) { return Tlv(Ctx(n), content); }

std::string GeneralizedTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The conversion has to be in UTC, as the format ends in a literal Z. Zero seconds gives
  // 19700101000000Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return Tlv(0x18, buf);
}

std::string NegTokenResp(NegState state, std::string_view mech, std::string_view response_token) {
  // The state goes out as a single content byte, the size ReadResp insists on: kReject encodes as
  // a0 03 0a 01 02.
  std::string fields = Context(0, Tlv(kEnumerated, std::string(1, static_cast<char>(state))));
  // Written unconditionally, so `mech` must not be empty: ReadResp refuses an empty OID.
  fields += Context(1, OID(mech));
  if (!response_token.empty()) fields += Context(2, OctetString(response_token));
  return Context(1, Sequence(fields));
}

std::string FrameToken(std::string_view mech, std::string_view token_id, std::string_view message) {
  std::string inner = OID(mech);
  // The token id goes in raw, without a tag or length, which is why ParseKerberosToken cuts it off
  // by position.
  inner += token_id;
  inner += message;
  return Tlv(kApplication0, inner);
}

std::string EncAPRepPart(int64_t ctime, int32_t cusec) {
  return Tlv(kEncAPRepPart, Sequence(Context(0, GeneralizedTime(ctime)) + Context(1, Integer(cusec))));
}

std::string APRep(int32_t etype, std::string_view cipher) {
  // Field [1], the key version, is left out while the cipher keeps its number [2];
  // ReadEncryptedData accepts the same gap.
  std::string enc = Sequence(Context(0, Integer(etype)) + Context(2, OctetString(cipher)));
  // `enc` already carries its SEQUENCE header, so Context only adds the explicit [2] around it.
  // The 5 and 15 are the protocol version and message type, in the places where ParseAPReq expects
  // 5 and 14.
  return Tlv(kAPRep, Sequence(Context(0, Integer(5)) + Context(1, Integer(15)) + Context(2, enc)));
}

}  // namespace zivudez::auth::spnego
