// The client's reading of server bytes: framing under the client's message
// limit, then decoding of each whole message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ldap/ber.h"
#include "platform/ldap/client.h"
#include "platform/ldap/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zivudez::ldap;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto framed = ber::ElementSize(rest, kMaxMessageSize);
    if (!framed || *framed == 0) break;
    (void)DecodeResponse(rest.substr(0, *framed));
    rest.remove_prefix(*framed);
  }
  return 0;
}
