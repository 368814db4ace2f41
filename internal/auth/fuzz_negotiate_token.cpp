// The Negotiate header's token as the acceptor reads it before any key is
// used (size limit, base64, SPNEGO, GSS framing, AP-REQ), and key tables as
// an upload brings them. The first input byte picks which.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/auth/kerberos.h"
#include "internal/auth/keytab.h"
#include "internal/auth/spnego.h"
#include "platform/base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace zivudez;
  switch (data[0] % 3) {
    case 0:
      // Raw DER, encoded as the header carries it.
      (void)auth::spnego::ReadNegotiate(base::Base64Encode(in));
      break;
    case 1:
      (void)auth::spnego::ReadNegotiate(in);
      break;
    default:
      if (in.size() <= auth::kMaxKeytab) (void)auth::ParseKeytabFile(in);
      break;
  }
  return 0;
}
