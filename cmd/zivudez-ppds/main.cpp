// zivudez-ppds: fills a PPD catalogue directory from a local OpenPrinting,
// Katusha or Sindoh archive, without network access.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/drivers/catalog.h"
#include "platform/archive/reader.h"
#include "platform/base/files.h"
#include "platform/base/flags.h"

namespace {

using namespace zivudez;

// The whole vendor archive; the vendor imports cap what they accept, this
// only keeps a wrong file from filling memory.
constexpr size_t kMaxVendorFile = size_t{256} << 20;

// The pins the imports accept: the program's own. The test build of this
// tool (and only it) takes a Katusha digest and a Sindoh manifest from the
// environment, so that its tests can import archives they built.
drivers::SyncOptions Pins() {
  drivers::SyncOptions sync;
#ifdef ZIVUDEZ_PPDS_TEST_PINS
  if (const char* sha = std::getenv("ZIVUDEZ_TEST_KATUSHA_SHA256")) sync.katusha.sha256 = sha;
  if (const char* manifest = std::getenv("ZIVUDEZ_TEST_SINDOH_MANIFEST")) sync.sindoh.manifest = manifest;
#endif
  return sync;
}

base::Status Run(const std::string& dir, const std::string& path, bool katusha, bool sindoh) {
  if (path.empty()) return base::Error::New("specify -archive PATH");
  if (katusha && sindoh) return base::Error::New("choose only one vendor");
  ZV_ASSIGN(auto catalog, drivers::Open(dir, Pins()));
  if (katusha || sindoh) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::SysError("open", path, errno);
    archive::FdReader reader(fd);
    auto bytes = archive::ReadCapped(reader, kMaxVendorFile);
    ::close(fd);
    if (!bytes) {
      if (base::Is(bytes.error(), archive::ErrTooLarge)) return base::Error::New(path + ": archive exceeds 256 MiB");
      return base::Error::Wrap("read " + path, bytes.error());
    }
    return katusha ? catalog->ImportKatusha(*bytes) : catalog->ImportSindoh(*bytes);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open", path, errno);
  archive::FdReader reader(fd);
  base::Status st = catalog->Import(reader);
  ::close(fd);
  ZV_TRY(st);
  drivers::Status status = catalog->Status();
  std::fputs(fmt::format("Indexed {} PPDs; skipped {}; source SHA-256 {}\n", status.count, status.skipped,
                         status.sha256)
                 .c_str(),
             stdout);
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, archive_path;
  bool sindoh = false, katusha = false, version = false;
  base::FlagSet flags("zivudez-ppds");
  flags.String(&dir, "dir", "./var/zivudez/ppds", "catalog directory");
  flags.Bool(&sindoh, "sindoh", false, "import a pinned official Sindoh ZIP");
  flags.Bool(&katusha, "katusha", false, "import official Katusha ZIP instead of OpenPrinting tar.gz");
  flags.String(&archive_path, "archive", "", "local OpenPrinting .tar.gz archive");
  flags.Bool(&version, "version", false, "print build version");
  base::ParseOrExit(flags, std::vector<std::string>(argv + 1, argv + argc));
  if (version) {
    std::fputs((buildinfo::Text() + "\n").c_str(), stdout);
    return 0;
  }
  base::Status st = Run(dir, archive_path, katusha, sindoh);
  if (!st) {
    std::fputs((st.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
