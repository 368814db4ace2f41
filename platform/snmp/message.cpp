// Message encoding and decoding: community messages, v3 headers, USM
// security parameters and scoped PDUs.
#include <arpa/inet.h>

#include "platform/snmp/ber.h"
#include "platform/snmp/snmp.h"

namespace zivudez::snmp {

using base::Error;
using base::Result;
using ber::Malformed;

const Error ErrMalformed = Error::Sentinel("malformed SNMP message", base::Kind::kProtocol);

namespace {

// The content of `bytes` when they hold one SEQUENCE and nothing after it;
// `what` names them when bytes follow. `start`, when given, gets the
// content's offset in `bytes`.
Result<std::string_view> WholeSequence(std::string_view bytes, std::string_view what, size_t* start = nullptr) {
  // The bytes 30 03 02 01 05 give the content 02 01 05 with start 2; one more byte after them is
  // refused.
  ber::Reader outer(bytes);
  ZV_ASSIGN(std::string_view body, outer.Expect(ber::kSequence, start));
  if (!outer.empty()) return Malformed("trailing data after " + std::string(what));
  return body;
}

// Expects the content of one binding's SEQUENCE: a name, then exactly one value. The value's tag
// is kept in syntax and decides which field is filled. Bytes are copied, so the binding does not
// depend on the datagram's buffer.
Result<Binding> DecodeBinding(std::string_view bytes) {
  ber::Reader r(bytes);
  Binding b;
  ZV_ASSIGN(std::string_view name, r.Expect(kObjectIdentifier));
  ZV_ASSIGN(b.oid, ber::DecodeOID(name));
  uint8_t tag = 0;
  ZV_ASSIGN(std::string_view value, r.Next(&tag));
  if (!r.empty()) return Malformed("trailing data in variable binding");
  b.syntax = tag;
  switch (tag) {
    case kInteger: {
      ZV_ASSIGN(b.integer, ber::DecodeSigned(value));
      break;
    }
    case kOctetString:
    case kOpaque:
      b.bytes = std::string(value);
      break;
    // The tag alone carries the meaning here, so content is refused; syntax lets the caller tell a
    // missing object from the end of the view.
    case kNull:
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView:
      if (!value.empty()) return Malformed("non-empty null value");
      break;
    case kObjectIdentifier: {
      ZV_ASSIGN(b.text, ber::DecodeOID(value));
      break;
    }
    case kIPAddress: {
      // Must come before inet_ntop, which reads four bytes regardless of the view's size.
      if (value.size() != 4) return Malformed("IpAddress size");
      b.bytes = std::string(value);
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, value.data(), buf, sizeof buf);
      b.text = buf;
      break;
    }
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUnsigned32: {
      // The second argument is the width in bits; Counter64 below is the one syntax read with 64.
      ZV_ASSIGN(b.number, ber::DecodeUnsigned(value, 32));
      break;
    }
    case kCounter64: {
      ZV_ASSIGN(b.number, ber::DecodeUnsigned(value, 64));
      break;
    }
    default:
      return Malformed("unknown value syntax");
  }
  return b;
}

// Consumes one TLV from the caller's reader and leaves what follows, so each caller checks for
// trailing data itself.
Result<PDU> DecodePDU(ber::Reader& outer) {
  uint8_t tag = 0;
  ZV_ASSIGN(std::string_view content, outer.Next(&tag));
  // The range also lets through 0xA3, 0xA6 and 0xA7, which PDUType does not name. Callers compare
  // type with the one they wait for.
  if (tag < 0xA0 || tag > 0xA8) return Malformed("unknown PDU type");
  // The SNMPv1 trap (0xA4) has another layout and never answers a request.
  if (tag == 0xA4) return Malformed("SNMPv1 trap");
  PDU pdu;
  pdu.type = tag;
  ber::Reader r(content);
  // The three reads are limited to the int32_t range, so the casts below lose nothing. Negative
  // values pass.
  ZV_ASSIGN(int64_t id, r.ReadIntegerIn(INT32_MIN, INT32_MAX));
  ZV_ASSIGN(int64_t status, r.ReadIntegerIn(INT32_MIN, INT32_MAX));
  ZV_ASSIGN(int64_t index, r.ReadIntegerIn(INT32_MIN, INT32_MAX));
  pdu.request_id = static_cast<int32_t>(id);
  pdu.error_status = static_cast<int32_t>(status);
  pdu.error_index = static_cast<int32_t>(index);
  ZV_ASSIGN(std::string_view list, r.Expect(ber::kSequence));
  if (!r.empty()) return Malformed("trailing data in PDU");
  ber::Reader items(list);
  while (!items.empty()) {
    // Tested before an item is read: 1024 bindings are accepted and the start of a 1025th fails
    // the whole PDU.
    if (pdu.bindings.size() >= kMaxBindings) return Malformed("too many variable bindings");
    ZV_ASSIGN(std::string_view item, items.Expect(ber::kSequence));
    ZV_ASSIGN(Binding b, DecodeBinding(item));
    pdu.bindings.push_back(std::move(b));
  }
  return pdu;
}

// Mirrors DecodeBinding: syntax selects the one field that is written, and the others are ignored.
// A change to one switch needs its match in the other.
Result<std::string> EncodeBinding(const Binding& b) {
  ZV_ASSIGN(std::string name, ber::ObjectIdentifier(b.oid));
  std::string value;
  switch (b.syntax) {
    case kInteger:
      value = ber::Integer(b.integer);
      break;
    case kOctetString:
    case kOpaque:
    case kIPAddress:
      // An IpAddress is written from bytes; its dotted text is for reading only, so editing text
      // alone changes nothing on the wire.
      value = ber::OctetString(b.bytes, b.syntax);
      break;
    case kObjectIdentifier: {
      ZV_ASSIGN(value, ber::ObjectIdentifier(b.text));
      break;
    }
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUnsigned32:
    case kCounter64:
      value = ber::Unsigned(b.number, b.syntax);
      break;
    default:
      // The bindings of a GetBulk request end up here, as their syntax stays kNull.
      value = ber::Null(b.syntax);
  }
  return ber::TLV(ber::kSequence, name + value);
}

}  // namespace

// Joins the bindings first because the enclosing TLV needs its whole content. One binding that
// cannot be encoded fails the PDU, and no partial result is returned.
Result<std::string> EncodePDU(const PDU& pdu) {
  std::string list;
  for (const Binding& b : pdu.bindings) {
    ZV_ASSIGN(std::string item, EncodeBinding(b));
    list += item;
  }
  return ber::TLV(pdu.type, ber::Integer(pdu.request_id) + ber::Integer(pdu.error_status) +
                                ber::Integer(pdu.error_index) + ber::TLV(ber::kSequence, list));
}

Result<std::string> EncodeCommunityMessage(const CommunityMessage& message) {
  ZV_ASSIGN(std::string pdu, EncodePDU(message.pdu));
  return ber::TLV(ber::kSequence, ber::Integer(message.version) + ber::OctetString(message.community) + pdu);
}

// Reads no further than the first integer and ignores the rest, so a version returned here does
// not mean that the message will decode.
Result<int32_t> MessageVersion(std::string_view datagram) {
  if (datagram.size() > kMaxDatagram) return Malformed("message too large");
  ber::Reader outer(datagram);
  ZV_ASSIGN(std::string_view body, outer.Expect(ber::kSequence));
  ber::Reader r(body);
  ZV_ASSIGN(int64_t version, r.ReadIntegerIn(0, INT32_MAX));
  return static_cast<int32_t>(version);
}

Result<CommunityMessage> DecodeCommunityMessage(std::string_view datagram) {
  if (datagram.size() > kMaxDatagram) return Malformed("message too large");
  ZV_ASSIGN(std::string_view body, WholeSequence(datagram, "message"));
  ber::Reader r(body);
  CommunityMessage m;
  // Accepts 0 and 1, so a v3 message is refused here. ExchangeCommunity narrows this to 1 for
  // answers.
  ZV_ASSIGN(int64_t version, r.ReadIntegerIn(0, 1));
  m.version = static_cast<int32_t>(version);
  ZV_ASSIGN(std::string_view community, r.ReadOctetString());
  m.community = std::string(community);
  ZV_ASSIGN(m.pdu, DecodePDU(r));
  if (!r.empty()) return Malformed("trailing data in message");
  return m;
}

// Reads six fields in a fixed order. Engine id and user name are limited to 32 bytes each, but the
// last two fields may have any length here; ExchangeV3 checks for 24 and 8 bytes before using
// them.
Result<USMParameters> DecodeUSMParameters(std::string_view bytes) {
  ZV_ASSIGN(std::string_view body, WholeSequence(bytes, "security parameters"));
  ber::Reader r(body);
  USMParameters p;
  ZV_ASSIGN(std::string_view engine, r.ReadOctetString());
  if (engine.size() > kMaxEngineID) return Malformed("engine id too long");
  p.engine_id = std::string(engine);
  // Boots and time cannot be negative, so ExchangeV3 can turn them into unsigned IV words without
  // changing their value.
  ZV_ASSIGN(int64_t boots, r.ReadIntegerIn(0, INT32_MAX));
  ZV_ASSIGN(int64_t time, r.ReadIntegerIn(0, INT32_MAX));
  p.engine_boots = static_cast<int32_t>(boots);
  p.engine_time = static_cast<int32_t>(time);
  ZV_ASSIGN(std::string_view user, r.ReadOctetString());
  if (user.size() > kMaxUserName) return Malformed("user name too long");
  p.user_name = std::string(user);
  ZV_ASSIGN(std::string_view auth, r.ReadOctetString());
  ZV_ASSIGN(std::string_view priv, r.ReadOctetString());
  if (!r.empty()) return Malformed("trailing data in security parameters");
  p.auth_params = std::string(auth);
  p.priv_params = std::string(priv);
  return p;
}

Result<ScopedPDU> DecodeScopedPDU(std::string_view bytes) {
  // Decryption leaves no padding with CFB, but be lenient about nothing
  // else: a scoped PDU is exactly one SEQUENCE.
  ZV_ASSIGN(std::string_view body, WholeSequence(bytes, "scoped PDU"));
  ber::Reader r(body);
  ScopedPDU s;
  ZV_ASSIGN(std::string_view engine, r.ReadOctetString());
  // An id of 32 bytes passes and one of 33 is refused; the context name below has no limit of its
  // own.
  if (engine.size() > kMaxEngineID) return Malformed("context engine id too long");
  ZV_ASSIGN(std::string_view name, r.ReadOctetString());
  s.context_engine_id = std::string(engine);
  s.context_name = std::string(name);
  ZV_ASSIGN(s.pdu, DecodePDU(r));
  if (!r.empty()) return Malformed("trailing data in scoped PDU");
  return s;
}

// Checks form only: the digest is not verified and nothing is decrypted, which is left to
// ExchangeV3. The offsets gathered on the way let it find the digest field in the raw datagram.
Result<V3Message> DecodeV3Message(std::string_view datagram) {
  if (datagram.size() > kMaxDatagram) return Malformed("message too large");
  size_t body_start = 0;
  ZV_ASSIGN(std::string_view body, WholeSequence(datagram, "message", &body_start));
  ber::Reader r(body);
  ZV_ASSIGN(int64_t version, r.ReadIntegerIn(0, INT32_MAX));
  if (version != 3) return Malformed("not an SNMPv3 message");
  V3Message m;
  ZV_ASSIGN(std::string_view header, r.Expect(ber::kSequence));
  ber::Reader h(header);
  ZV_ASSIGN(int64_t msg_id, h.ReadIntegerIn(0, INT32_MAX));
  ZV_ASSIGN(int64_t max_size, h.ReadIntegerIn(484, INT32_MAX));
  ZV_ASSIGN(std::string_view flags, h.ReadOctetString());
  ZV_ASSIGN(int64_t model, h.ReadIntegerIn(1, INT32_MAX));
  if (!h.empty()) return Malformed("trailing data in header");
  // Has to precede the read of flags[0], since an OCTET STRING may be empty.
  if (flags.size() != 1) return Malformed("msgFlags size");
  m.msg_id = static_cast<int32_t>(msg_id);
  m.max_size = static_cast<int32_t>(max_size);
  m.flags = static_cast<uint8_t>(flags[0]);
  m.security_model = static_cast<int32_t>(model);
  // With the two low bits, 0, 1 and 3 pass and 2 is refused; the reportable bit has no influence.
  if ((m.flags & kFlagPriv) && !(m.flags & kFlagAuth)) return Malformed("privacy without authentication");
  if (m.security_model != 3) return Malformed("not the user-based security model");

  size_t params_start = 0;
  ZV_ASSIGN(std::string_view params, r.Expect(0x04, &params_start));
  ZV_ASSIGN(m.usm, DecodeUSMParameters(params));
  // Find the authentication parameters inside the security parameters: the
  // fifth field of their SEQUENCE.
  {
    ber::Reader p(params);
    size_t seq_start = 0;
    ZV_ASSIGN(std::string_view seq, p.Expect(ber::kSequence, &seq_start));
    ber::Reader f(seq);
    // Steps over engine id, boots, time and user name without decoding them again, as
    // DecodeUSMParameters has already read them.
    for (int i = 0; i < 4; ++i) {
      uint8_t tag = 0;
      ZV_TRY(f.Next(&tag));
    }
    size_t auth_start = 0;
    ZV_TRY(f.Expect(0x04, &auth_start));
    // Each start counts from the beginning of the content around it, so their sum counts from the
    // first byte of the datagram. Starts of 4, 24, 2 and 30 give 60, and a 24-byte digest then
    // fills bytes 60 to 83.
    m.auth_offset = body_start + params_start + seq_start + auth_start;
  }

  uint8_t tag = 0;
  std::string_view data;
  {
    auto peek = r.PeekTag();
    if (!peek) return Malformed("missing scoped PDU");
    tag = *peek;
  }
  // The tag decides between clear and encrypted data, not the privacy flag; ExchangeV3 compares
  // the two later.
  if (tag == ber::kSequence) {
    size_t start = r.offset();
    ZV_TRY(r.Expect(ber::kSequence));
    // DecodeScopedPDU wants the SEQUENCE with its tag and length, whereas Expect returns only the
    // content. The slice is therefore cut from the reader's offsets before and after the element.
    ZV_ASSIGN(m.plaintext, DecodeScopedPDU(body.substr(start, r.offset() - start)));
  } else {
    ZV_ASSIGN(data, r.Expect(0x04));
    m.encrypted = std::string(data);
  }
  if (!r.empty()) return Malformed("trailing data in message");
  return m;
}

}  // namespace zivudez::snmp
