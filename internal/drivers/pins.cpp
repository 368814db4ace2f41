// The pinned vendor sources. Each digest is the SHA-256 of the vendor
// archive the import was verified against; a new vendor release changes
// the file name, the address and the digest here together.
//
// No release has been verified on this build yet: the digests are zero,
// which no archive has, so every download and local import is refused with
// the checksum message until they are set from the checked archives.
#include "internal/drivers/pins.h"

#include "platform/base/ids.h"
#include "platform/net/url.h"

namespace zivudez::drivers {

namespace {

constexpr std::string_view kKatushaURL =
    "https://www.katusha-it.ru/storage/filemanager/downloads/Katusha%20Devices/Unidrv/"
    "Katusha-Universal-Driver_installer.zip";
constexpr std::string_view kKatushaSHA256 = "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::string_view kSindohHost = "www.sindoh.com";
constexpr std::string_view kSindohPage = "https://www.sindoh.com/en/business/printing-solution/download";

// Kept as text: its digest is the Sindoh source's version.
constexpr std::string_view kSindohManifest = R"([
{"name":"D710_Series_Linux_v30000.0001.zip","url":"https://www.sindoh.com/hubfs/site/driver/D710_Series_Linux_v30000.0001.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"D720_CM_Series_Linux_v100001.0000.zip","url":"https://www.sindoh.com/hubfs/site/driver/D720_CM_Series_Linux_v100001.0000.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"D450_D470_D730_D740_D320_CM_Series_ Linux_v40002.0007.zip","url":"https://www.sindoh.com/hubfs/site/driver/D450_D470_D730_D740_D320_CM_Series_%20Linux_v40002.0007.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"Sindoh_Linux_v20002.0001.zip","url":"https://www.sindoh.com/hubfs/site/driver/Sindoh_Linux_v20002.0001.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"N500_N510_Series_Linux_v00008.0000.zip","url":"https://www.sindoh.com/hubfs/site/driver/N500_N510_Series_Linux_v00008.0000.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"N800_MF_Series_Linux_v20001.0008.zip","url":"https://www.sindoh.com/hubfs/site/driver/N800_MF_Series_Linux_v20001.0008.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"N910_MF_Series_Linux_v100001.0000.zip","url":"https://www.sindoh.com/hubfs/site/driver/N910_MF_Series_Linux_v100001.0000.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
{"name":"Sindoh_N410_N610ser_Linux_Driver.zip","url":"https://www.sindoh.com/hubfs/site/driver/Sindoh_N410_N610ser_Linux_Driver.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"}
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
