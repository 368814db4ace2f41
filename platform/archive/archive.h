// Tar and ZIP archives read entry by entry (libarchive). A tar archive is
// read as a stream from any Reader; a ZIP archive from bytes in memory. The
// entry's data is read through the walker itself, which is a Reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive/reader.h"

namespace zivudez::archive {

// Next() was called with `max_entries` entries already returned and the
// walker was told to fail then: "archive has too many entries".
extern const base::Error ErrTooManyEntries;

struct Entry {
  enum class Type { kRegular, kDirectory, kSymlink, kOther };
  std::string name;  // as stored in the archive
  Type type = Type::kOther;
  int64_t size = 0;  // as declared by the header
};

struct WalkLimits {
  // Entries the walk returns at most; 0 means no limit. Every entry a caller
  // sees counts, whatever its type.
  uint64_t max_entries = 0;
  // Once that many were returned, Next() either looks for one more header
  // and fails with ErrTooManyEntries when there is one (true), or reports
  // the end of the archive without reading further (false).
  bool fail_on_limit = true;
};

class Walker final : public Reader {
 public:
  // A tar archive (ustar, pax, GNU) read from `source`, which must outlive
  // the walker. Errors of the source come back from Next() and Read() as
  // they are; a stream that ends early fails with libarchive's truncation
  // error.
  static base::Result<std::unique_ptr<Walker>> OpenTar(Reader& source, WalkLimits limits = {});
  // A ZIP archive held in `data`, which must outlive the walker.
  static base::Result<std::unique_ptr<Walker>> OpenZip(std::string_view data, WalkLimits limits = {});
  // A Unix ar archive (GNU or BSD names) held in `data`, which must outlive
  // the walker. Member names come without the GNU trailing "/".
  static base::Result<std::unique_ptr<Walker>> OpenAr(std::string_view data, WalkLimits limits = {});
  ~Walker() override;

  // The next entry's header, std::nullopt at the end of the archive. The
  // data of the previous entry is skipped.
  base::Result<std::optional<Entry>> Next();
  // Reads the current entry's data.
  base::Result<size_t> Read(void* buf, size_t n) override;
  // Entries returned so far.
  uint64_t entries() const;
  // The offset of the current entry's header in the archive's bytes.
  int64_t header_offset() const;

 private:
  struct State;
  explicit Walker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The last path element of an entry name ("a/b/c.ppd" -> "c.ppd").
std::string_view BaseName(std::string_view name);

}  // namespace zivudez::archive
