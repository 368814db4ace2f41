// The key table file that Kerberos tools write (ktutil, kadmin's ktadd,
// samba-tool's exportkeytab): a version word, then length-prefixed entries
// of principal, time stamp, key version, encryption type and key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::auth {

struct KeytabEntry {
  std::string realm;
  std::vector<std::string> components;  // "HTTP", "host.example"
  uint32_t name_type = 1;
  uint32_t timestamp = 0;
  uint32_t kvno = 0;
  int32_t enctype = 0;
  std::string key;
};

// Parses a whole key table (format versions 1 and 2). Deleted entries
// (negative lengths) are skipped; an entry that runs past its length or
// the file, or a file with no entry, is an error.
base::Result<std::vector<KeytabEntry>> ParseKeytabFile(std::string_view bytes);

// The file form of `entries` (format version 2), for tests and tools.
std::string WriteKeytabFile(const std::vector<KeytabEntry>& entries);

}  // namespace zivudez::auth
