/*
 * Implements the byte sources and the loop that drains one into a string under a cap. They share
 * one pull contract in which a count of zero, not an error, marks the end. The limiter wraps
 * another source and passes its bytes and errors through, so sources stack.
 */
#include "platform/archive/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/files.h"

namespace zivudez::archive {

const base::Error ErrTruncated = base::Error::Sentinel("unexpected EOF");
const base::Error ErrTooLarge = base::Error::Sentinel("exceeds size limit");

base::Result<size_t> MemoryReader::Read(void* buf, size_t n) {
  n = std::min(n, data_.size());
  if (n > 0) std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

base::Result<size_t> FdReader::Read(void* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::SysError("read", "", errno);
  }
}

base::Result<size_t> LimitReader::Read(void* buf, size_t n) {
  if (left_ == 0 || n == 0) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, left_));
  ZV_ASSIGN(size_t got, source_.Read(buf, n));
  left_ -= got;
  return got;
}

base::Result<std::string> ReadCapped(Reader& source, size_t max) {
  std::string out;
  char buf[65536];
  while (true) {
    // One byte past the cap tells a full stream from an oversized one: with max 10 and 10 bytes
    // held, want is 1.
    size_t want = std::min(sizeof buf, max + 1 - out.size());
    ZV_ASSIGN(size_t got, source.Read(buf, want));
    if (got == 0) return out;
    out.append(buf, got);
    if (out.size() > max) return ErrTooLarge;
  }
}

}  // namespace zivudez::archive
