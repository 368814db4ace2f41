// The catalogue's import of a PPD archive (gzip over tar, PPDs plain or
// gzipped inside) over arbitrary bytes, with the import's own limits on
// the archive, its entries and each PPD, into a catalogue of its own.
#include <stdlib.h>

#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/drivers/catalog.h"
#include "platform/archive/reader.h"

namespace {

zivudez::drivers::Catalog& Fixture() {
  static zivudez::drivers::Catalog* catalog = [] {
    static char tmpl[] = "/tmp/zivudez-fuzz-catalog-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(tmpl, ignored);
    });
    auto opened = zivudez::drivers::Open(tmpl);
    if (!opened) abort();
    return opened->release();
  }();
  return *catalog;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zivudez::archive::MemoryReader archive(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!Fixture().Import(archive)) return 0;
  // What an import accepted is served back intact.
  for (const auto& profile : Fixture().Search("", "")) {
    if (!Fixture().PPD(profile.id)) abort();
  }
  return 0;
}
