// The scanners' side of a connection for the fuzzers: fixed bytes, handed
// out in pieces of a chosen size; writes are swallowed.
#pragma once

#include "platform/net/bytes_stream.h"

namespace zivudez::antivirus {

using BytesStream = net::BytesStream;

}  // namespace zivudez::antivirus
