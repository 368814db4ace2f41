// The reading of the scanners' answers, apart for the fuzzers.
#pragma once

#include <cstddef>

#include "platform/base/result.h"

namespace zivudez::net {
class Stream;
}

namespace zivudez::antivirus {

// The most of an answer each reader below takes.
inline constexpr size_t kClamReplyCap = 4096;
inline constexpr size_t kICAPReplyCap = 16384;

// Reads clamd's NUL-terminated answer to INSTREAM through a 4 KiB cap. No
// error only for "stream: OK" after a complete upload: once `send_error`
// says the upload was cut, an OK cannot cover the whole document and is a
// transfer failure, while a finding or an error still decides.
base::Status ReadClamVerdict(net::Stream& stream, const base::Error& send_error);

// Reads the status line and headers of the answer (after at most one
// interim 100) through a 16 KiB cap. No error for 204, the clean verdict;
// every other answer, and any answer that cannot be read, is an error with
// the exchange's text.
base::Status ReadICAPVerdict(net::Stream& stream);

}  // namespace zivudez::antivirus
