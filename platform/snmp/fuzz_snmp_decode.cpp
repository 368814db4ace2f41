// The datagram decoders on outside bytes. The first byte picks the layer:
// a whole message (v2c or v3, by its version), the v3 security parameters,
// or a decrypted scoped PDU.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/snmp/snmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zivudez::snmp;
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
        if (m) (void)EncodeCommunityMessage(*m);
      }
      break;
    }
    case 1:
      (void)DecodeUSMParameters(in);
      break;
    case 2: {
      auto s = DecodeScopedPDU(in);
      if (s) (void)EncodePDU(s->pdu);
      break;
    }
  }
  return 0;
}
