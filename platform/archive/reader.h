// Pull streams of bytes and the caps that every reader of untrusted data
// goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::archive {

// A stream that ended in the middle of something: "unexpected EOF".
extern const base::Error ErrTruncated;
// ReadCapped found more than its cap: "exceeds size limit".
extern const base::Error ErrTooLarge;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the stream has ended.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
};

// Reads borrowed memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(void* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads a borrowed file descriptor from its current offset.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(void* buf, size_t n) override;

 private:
  int fd_;
};

// Passes at most `limit` bytes of the source and then reports the end, as
// if the source ended there: a format reader above it then fails with its
// own truncation error rather than reading on.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& source, uint64_t limit) : source_(source), left_(limit) {}
  base::Result<size_t> Read(void* buf, size_t n) override;
  uint64_t left() const { return left_; }

 private:
  Reader& source_;
  uint64_t left_;
};

// Reads the stream to its end, refusing more than `max` bytes with
// ErrTooLarge (it reads at most max+1 bytes to find out). Errors of the
// source come back as they are.
base::Result<std::string> ReadCapped(Reader& source, size_t max);

}  // namespace zivudez::archive
