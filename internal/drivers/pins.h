// The vendor driver sources the catalogue accepts: where each archive is
// downloaded from and the SHA-256 of the one release the import is built
// for, set when the program is built. An archive whose digest is not pinned
// is refused until the program is rebuilt with it; a source without its
// digests downloads nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"

namespace zivudez::drivers {

struct KatushaPins {
  std::string url;     // the universal-driver installer archive (https)
  std::string sha256;  // lower-case hex
};

struct SindohPins {
  std::string page_url;  // the vendor's download page, shown as the source
  // The vendor's web host that every archive address and redirect must
  // name exactly ("host", or "host:port" for a test server).
  std::string host;
  // A JSON array of {"name", "url", "sha256"}, hashed as these exact bytes.
  std::string manifest;
};

// The pins built into the program; a digest the build did not set is
// empty.
KatushaPins DefaultKatushaPins();
SindohPins DefaultSindohPins();

// A source whose digest is not set: its sync and import refuse at once.
extern const base::Error ErrNotPinned;  // "pinned digest not set in this build"
// Whether the build set the source's digest: Katusha's one, or every
// archive's of the Sindoh manifest.
bool Pinned(const KatushaPins& pins);
bool Pinned(const SindohPins& pins);

// One archive of the Sindoh manifest.
struct sindohArchive {
  std::string name;
  std::string url;
  std::string sha256;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("url", self.url);
    v("sha256", self.sha256);
  }
};

// The manifest's entries; a decoding error leaves whatever decoded.
std::vector<sindohArchive> sindohArchives(std::string_view manifest);
// Every address https on exactly the pinned host, without user, query or
// fragment, under /hubfs/site/driver/; every digest 32 bytes of hex; at
// least one entry.
bool validateSindohManifest(const SindohPins& pins);

}  // namespace zivudez::drivers
