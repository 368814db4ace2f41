// The pinned vendor sources. Each digest is the SHA-256 of the vendor
// archive the import was verified against; a new vendor release changes
// the file name, the address and the digest together.
//
// The digests come from the build (the ZIVUDEZ_*_SHA256 cache variables of
// internal/drivers/CMakeLists.txt), set by whoever builds a release from the
// checked archives. A source whose digest is not set downloads and accepts
// nothing.
#include "internal/drivers/pins.h"

#include "platform/base/ids.h"
#include "platform/net/url.h"

namespace zivudez::drivers {

const base::Error ErrNotPinned = base::Error::Sentinel("pinned digest not set in this build");

namespace {

constexpr std::string_view kKatushaURL =
    "https://www.katusha-it.ru/storage/filemanager/downloads/Katusha%20Devices/Unidrv/"
    "Katusha-Universal-Driver_installer.zip";
constexpr std::string_view kKatushaSHA256 = ZIVUDEZ_KATUSHA_SHA256;

constexpr std::string_view kSindohHost = "www.sindoh.com";
constexpr std::string_view kSindohPage = "https://www.sindoh.com/en/business/printing-solution/download";

// Kept as text: its digest is the Sindoh source's version.
constexpr std::string_view kSindohManifest = R"([
{"name":"D710_Series_Linux_v30000.0001.zip","url":"https://www.sindoh.com/hubfs/site/driver/D710_Series_Linux_v30000.0001.zip","sha256":")" ZIVUDEZ_SINDOH_D710_SHA256 R"("},
{"name":"D720_CM_Series_Linux_v100001.0000.zip","url":"https://www.sindoh.com/hubfs/site/driver/D720_CM_Series_Linux_v100001.0000.zip","sha256":")" ZIVUDEZ_SINDOH_D720_SHA256 R"("},
{"name":"D450_D470_D730_D740_D320_CM_Series_ Linux_v40002.0007.zip","url":"https://www.sindoh.com/hubfs/site/driver/D450_D470_D730_D740_D320_CM_Series_%20Linux_v40002.0007.zip","sha256":")" ZIVUDEZ_SINDOH_D450_SHA256 R"("},
{"name":"Sindoh_Linux_v20002.0001.zip","url":"https://www.sindoh.com/hubfs/site/driver/Sindoh_Linux_v20002.0001.zip","sha256":")" ZIVUDEZ_SINDOH_LINUX_SHA256 R"("},
{"name":"N500_N510_Series_Linux_v00008.0000.zip","url":"https://www.sindoh.com/hubfs/site/driver/N500_N510_Series_Linux_v00008.0000.zip","sha256":")" ZIVUDEZ_SINDOH_N500_SHA256 R"("},
{"name":"N800_MF_Series_Linux_v20001.0008.zip","url":"https://www.sindoh.com/hubfs/site/driver/N800_MF_Series_Linux_v20001.0008.zip","sha256":")" ZIVUDEZ_SINDOH_N800_SHA256 R"("},
{"name":"N910_MF_Series_Linux_v100001.0000.zip","url":"https://www.sindoh.com/hubfs/site/driver/N910_MF_Series_Linux_v100001.0000.zip","sha256":")" ZIVUDEZ_SINDOH_N910_SHA256 R"("},
{"name":"Sindoh_N410_N610ser_Linux_Driver.zip","url":"https://www.sindoh.com/hubfs/site/driver/Sindoh_N410_N610ser_Linux_Driver.zip","sha256":")" ZIVUDEZ_SINDOH_N410_SHA256 R"("}
]
)";

}  // namespace

KatushaPins DefaultKatushaPins() { return {std::string(kKatushaURL), std::string(kKatushaSHA256)}; }

SindohPins DefaultSindohPins() {
  return {std::string(kSindohPage), std::string(kSindohHost), std::string(kSindohManifest)};
}

std::vector<sindohArchive> sindohArchives(std::string_view manifest) {
  std::vector<sindohArchive> out;
  auto j = base::ParseJSON(manifest);
  if (!j || !j->is_array()) return out;
  for (const auto& item : *j) {
    sindohArchive a;
    if (!base::FromJson(item, a, /*strict=*/false)) break;
    out.push_back(std::move(a));
  }
  return out;
}

bool Pinned(const KatushaPins& pins) { return !pins.sha256.empty(); }

bool Pinned(const SindohPins& pins) {
  for (const auto& a : sindohArchives(pins.manifest))
    if (a.sha256.empty()) return false;
  return true;
}

bool validateSindohManifest(const SindohPins& pins) {
  auto archives = sindohArchives(pins.manifest);
  if (archives.empty()) return false;
  for (const auto& a : archives) {
    auto url = net::ParseURL(a.url);
    if (!url || url->scheme != "https" || url->host != pins.host || url->user || !url->raw_query.empty() ||
        url->force_query || !url->fragment.empty() || url->path.rfind("/hubfs/site/driver/", 0) != 0)
      return false;
    std::string raw;
    if (!base::HexDecode(a.sha256, &raw) || raw.size() != 32) return false;
  }
  return true;
}

}  // namespace zivudez::drivers
