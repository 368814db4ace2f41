// A ZIP archive of stored entries (no compression), written to a regular
// file one entry at a time. Entries carry only their name, method and
// CRC-32: no time stamp, no extra fields, no Zip64, so each entry and the
// whole archive stay under 4 GiB and 65535 entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::archive {

class ZipWriter {
 public:
  // Writes into `fd`, a regular file open for writing at offset 0, which
  // the caller keeps and closes after Close().
  explicit ZipWriter(int fd) : fd_(fd) {}

  // Appends the regular file at `path` as entry `name`, streamed (the
  // entry's header is completed in place once the data is written).
  base::Status AddFile(std::string_view name, const std::string& path);
  // Appends `data` as entry `name`.
  base::Status Add(std::string_view name, std::string_view data);
  // Writes the central directory. After the first failure every call fails
  // with that failure.
  base::Status Close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };
  base::Status begin(std::string_view name, Entry* entry);
  base::Status finish(Entry entry);
  base::Status write(std::string_view data);
  base::Status fail(base::Error err);

  int fd_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  base::Status failed_ = base::Ok();
  bool closed_ = false;
};

}  // namespace zivudez::archive
