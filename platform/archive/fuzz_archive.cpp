// Walks arbitrary bytes as gzip tar, as plain tar, as ZIP and as xz, under
// small caps, reading every entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/archive/archive.h"
#include "platform/archive/compress.h"
#include "platform/archive/reader.h"

namespace {

using namespace zivudez::archive;

// Ends at the first error or at the end of the archive. An entry that is over the cap or fails to
// read is left there, and Next skips its remainder; the callers' entry limit bounds the loop.
void Walk(Walker& w) {
  while (true) {
    auto e = w.Next();
    if (!e || !*e) return;
    if (!ReadCapped(w, 1 << 16)) continue;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    MemoryReader src(bytes);
    if (auto gz = GzipReader::Open(src)) {
      // Caps the decompressed bytes at 1 MiB, since a tiny gzip input can expand enormously.
      LimitReader capped(**gz, 1 << 20);
      if (auto w = Walker::OpenTar(capped, {.max_entries = 64, .fail_on_limit = true})) Walk(**w);
    }
  }
  {
    MemoryReader src(bytes);
    // Takes the silent stop at the limit, unlike the other walks.
    if (auto w = Walker::OpenTar(src, {.max_entries = 64, .fail_on_limit = false})) Walk(**w);
  }
  if (auto w = Walker::OpenZip(bytes, {.max_entries = 64, .fail_on_limit = true})) Walk(**w);
  {
    MemoryReader src(bytes);
    if (auto xz = XzReader::Open(src, 1 << 20)) (void)ReadCapped(**xz, 1 << 20);
  }
  return 0;
}
