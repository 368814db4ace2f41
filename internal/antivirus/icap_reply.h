// The reading of an ICAP server's answer to RESPMOD, apart for the fuzzer.
#pragma once

#include "platform/base/result.h"

namespace zivudez::net {
class Stream;
}

namespace zivudez::antivirus {

// Reads the status line and headers of the answer (after at most one
// interim 100) through a 16 KiB cap. No error for 204, the clean verdict;
// every other answer, and any answer that cannot be read, is an error with
// the exchange's text.
base::Status ReadICAPVerdict(net::Stream& stream);

}  // namespace zivudez::antivirus
