// Decompressing readers: gzip (zlib) and xz (liblzma). Both stream: memory
// holds one input and one output buffer whatever the data's size.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/archive/reader.h"

namespace zivudez::archive {

// "gzip: invalid header": the stream does not begin with a gzip member.
extern const base::Error ErrGzipHeader;
// "xz: dictionary exceeds limit": the stream needs a larger dictionary than
// the reader was allowed.
extern const base::Error ErrXzDictionary;

// Decompresses gzip, one member or several concatenated. The header of the
// first member is checked by Open. A stream that ends inside a member fails
// with ErrTruncated; corrupt data and checksum mismatches fail with
// "gzip: <reason>".
class GzipReader final : public Reader {
 public:
  static base::Result<std::unique_ptr<GzipReader>> Open(Reader& source);
  ~GzipReader() override;
  base::Result<size_t> Read(void* buf, size_t n) override;

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decompresses xz (concatenated streams allowed). A stream whose dictionary
// is larger than `max_dictionary` bytes fails with ErrXzDictionary before
// any memory of that size is taken.
class XzReader final : public Reader {
 public:
  static base::Result<std::unique_ptr<XzReader>> Open(Reader& source, uint64_t max_dictionary);
  ~XzReader() override;
  base::Result<size_t> Read(void* buf, size_t n) override;

 private:
  struct State;
  explicit XzReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zivudez::archive
