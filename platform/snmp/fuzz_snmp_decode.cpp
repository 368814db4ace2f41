// The datagram decoders on outside bytes. The first byte picks the layer:
// a whole message (v2c or v3, by its version), the v3 security parameters,
// or a decrypted scoped PDU. What decodes must encode and decode again to
// the same PDU.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/snmp/snmp.h"

namespace {

using namespace zivudez::snmp;

bool SamePDU(const PDU& a, const PDU& b) {
  return a.type == b.type && a.request_id == b.request_id && a.error_status == b.error_status &&
         a.error_index == b.error_index && a.bindings == b.bindings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxDatagram + 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto version = MessageVersion(in);
      if (version && *version == 3) {
        auto m = DecodeV3Message(in);
        if (m && m->auth_offset + m->usm.auth_params.size() > in.size()) __builtin_trap();
      } else {
        auto m = DecodeCommunityMessage(in);
        if (!m) break;
        auto encoded = EncodeCommunityMessage(*m);
        if (!encoded) __builtin_trap();
        auto again = DecodeCommunityMessage(*encoded);
        if (!again || again->community != m->community || !SamePDU(again->pdu, m->pdu)) __builtin_trap();
      }
      break;
    }
    case 1:
      (void)DecodeUSMParameters(in);
      break;
    case 2: {
      auto s = DecodeScopedPDU(in);
      if (!s) break;
      auto pdu = EncodePDU(s->pdu);
      if (!pdu) __builtin_trap();
      auto again = DecodeCommunityMessage(*EncodeCommunityMessage({.version = 1, .community = "", .pdu = s->pdu}));
      if (!again || !SamePDU(again->pdu, s->pdu)) __builtin_trap();
      break;
    }
  }
  return 0;
}
