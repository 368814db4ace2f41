// The PPD catalogue: the driver descriptions an administrator picks a
// printer's driver from, kept in one directory (the PPD files named by their
// SHA-256, the index files and the source archives) and held in memory by
// the process that opened it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/drivers/pins.h"
#include "platform/archive/reader.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/net/dial.h"

namespace zivudez::drivers {

// Source labels, compared as whole byte strings.
inline constexpr std::string_view kOpenPrintingSource = "OpenPrinting / foomatic-db";
inline constexpr std::string_view kKatushaSource = "Катюша / официальный универсальный драйвер 2.1-1";
inline constexpr std::string_view kSindohSource = "Sindoh / официальный Linux PPD";

// The OpenPrinting foomatic-db archive (master branch, gzip tar).
inline constexpr std::string_view kOpenPrintingURL =
    "https://codeload.github.com/OpenPrinting/foomatic-db/tar.gz/refs/heads/master";

// Caps of the catalogue.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{256} << 20;       // compressed archive
inline constexpr uint64_t kMaxArchiveDataBytes = uint64_t{2} << 30;     // decompressed tar stream
inline constexpr uint64_t kMaxArchiveEntries = 100000;
inline constexpr size_t kMaxPPDBytes = size_t{4} << 20;                 // one PPD, read and served
inline constexpr uint64_t kMaxImportPPDBytes = uint64_t{1} << 30;       // all PPDs of one import
inline constexpr size_t kMaxSearchResults = 150;

// One PPD of the catalogue.
struct Profile {
  std::string id;  // lower-case hex SHA-256 of the PPD bytes
  std::string manufacturer;
  std::string model;
  std::string filename;  // base name in the source archive
  std::vector<std::string> filters;
  std::string source;  // one of the source labels

  bool operator==(const Profile&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("manufacturer", self.manufacturer);
    v("model", self.model);
    v("filename", self.filename);
    v("filters", self.filters);
    v("source", self.source);
  }
};

// The OpenPrinting catalogue's state and the catalogue's size.
struct Status {
  int64_t count = 0;
  bool syncing = false;
  std::string updated_at;
  std::string error;
  int64_t skipped = 0;
  std::string source;
  std::string sha256;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("count", self.count);
    v("syncing", self.syncing);
    v("updated_at", self.updated_at, base::kOmitEmpty);
    v("error", self.error, base::kOmitEmpty);
    v("skipped", self.skipped);
    v("source", self.source);
    v("sha256", self.sha256, base::kOmitEmpty);
  }
};

// The state of one vendor source.
struct VendorStatus {
  std::string source;
  std::string sha256;
  int64_t count = 0;
  bool syncing = false;
  std::string error;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("source", self.source);
    v("sha256", self.sha256);
    v("count", self.count);
    v("syncing", self.syncing);
    v("error", self.error, base::kOmitEmpty);
  }
};

// One consistent view of the catalogue for its listing: the statuses and
// the lists are read together, so a status that says an import is done
// comes with that import's profiles.
struct Listing {
  VendorStatus katusha;
  std::vector<std::string> manufacturers;
  std::vector<Profile> profiles;
  VendorStatus sindoh;
  drivers::Status status;
};

// Where the syncs download from and what they accept. The defaults are the
// production ones; tests point them at a local server with pins of their
// own fixtures.
struct SyncOptions {
  std::string url = std::string(kOpenPrintingURL);
  std::vector<std::string> ca_files;  // trusted beside the system store
  base::Duration timeout = std::chrono::minutes(10);
  // Null: the system resolver.
  std::shared_ptr<net::Resolver> resolver;

  KatushaPins katusha = DefaultKatushaPins();
  SindohPins sindoh = DefaultSindohPins();
  base::Duration vendor_timeout = std::chrono::minutes(5);          // a whole vendor sync
  base::Duration sindoh_request_timeout = std::chrono::seconds(45);  // one Sindoh request
};

class Catalog {
 public:
  ~Catalog();  // waits for a running sync task; cancel its context first
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  drivers::Status Status() const;
  // The profile with exactly this id.
  std::optional<Profile> Find(std::string_view id) const;
  // At most 150 profiles, in catalogue order: `manufacturer` (when not
  // empty) must equal the profile's ignoring case, and the lower-cased
  // `query` (when not empty) must occur in the lower-cased
  // "manufacturer model filename".
  std::vector<Profile> Search(std::string_view query, std::string_view manufacturer) const;
  // The statuses, the distinct manufacturers ignoring case (first spelling
  // kept, in byte order) and Search(query, manufacturer), as of one moment.
  drivers::Listing List(std::string_view query, std::string_view manufacturer) const;

  // Starts the OpenPrinting download and import in the background under
  // `ctx`, unless one is running. True when it started.
  bool StartSync(const base::Context& ctx);

  // Imports a gzip tar archive of PPDs, replacing the OpenPrinting profiles.
  base::Status Import(archive::Reader& archive);

  // The Katusha universal driver: the one pinned archive, its PPDs replace
  // the Katusha profiles and its driver packages are kept for download.
  VendorStatus KatushaStatus() const;
  bool StartKatushaSync(const base::Context& ctx);
  base::Status ImportKatusha(std::string_view archive);
  // The stored driver package of one of the four known names.
  base::Result<std::string> KatushaPackage(std::string_view name) const;
  // The names of the four that are stored, in their fixed order.
  std::vector<std::string> KatushaPackages() const;

  // The Sindoh series archives of the pinned manifest; each import adds its
  // English Sindoh PPDs to the Sindoh profiles.
  VendorStatus SindohStatus() const;
  bool StartSindohSync(const base::Context& ctx);

  // Waits for every running import to return; cancel their contexts first.
  void Wait();
  base::Status ImportSindoh(std::string_view archive);

  // The bytes of a catalogue PPD, checked against its id.
  base::Result<std::string> PPD(std::string_view id) const;

  const std::string& dir() const { return dir_; }

 private:
  friend base::Result<std::unique_ptr<Catalog>> Open(const std::string& dir, SyncOptions sync);
  class SourceFile;
  Catalog(std::string dir, SyncOptions sync);

  base::Status loadVendor();
  base::Status download(const base::Context& ctx);
  base::Status importSource(SourceFile& source);
  base::Status syncKatusha(const base::Context& ctx);
  base::Status syncSindoh(const base::Context& ctx);
  // Starts `work` as the task `task` unless `state` says one is running;
  // the task records its error in `state`.
  bool startTask(bool& syncing, std::string& error, std::jthread& task, std::function<base::Status()> work);
  // The profiles of `label` in the list.
  int64_t countSource(std::string_view label) const;
  // The readers behind the public ones, for a caller holding mu_.
  std::vector<Profile> search(std::string_view query, std::string_view manufacturer) const;
  std::vector<std::string> manufacturers() const;
  VendorStatus katushaStatus() const;
  VendorStatus sindohStatus() const;

  VendorStatus katusha_;  // only syncing and error are kept here
  VendorStatus sindoh_;
  mutable std::shared_mutex mu_;  // guards everything below but dir_ and sync_
  const std::string dir_;
  const SyncOptions sync_;
  std::vector<Profile> profiles_;
  drivers::Status status_;

  std::mutex task_mu_;
  std::jthread task_;  // the OpenPrinting sync task
  std::jthread katusha_task_;
  std::jthread sindoh_task_;
};

// Opens (creating it when missing) the catalogue directory.
base::Result<std::unique_ptr<Catalog>> Open(const std::string& dir, SyncOptions sync = {});

// Reads a PPD's id, manufacturer, model and filter lines.
base::Result<Profile> Parse(std::string_view ppd);

// `first` followed by `second`, each id kept at its first occurrence.
std::vector<Profile> mergeProfiles(const std::vector<Profile>& first, const std::vector<Profile>& second);

// Replaces dir/name with `bytes` atomically and syncs the directory, which
// also makes lasting the PPDs and the source archive renamed into it before.
base::Status atomicIndex(const std::string& dir, std::string_view name, std::string_view bytes);

// The PPDs (by base name) of a Katusha driver package's data.tar.xz.
base::Result<std::map<std::string, std::string>> debPPDs(std::string_view package);

// One PPD collected from a Sindoh archive: the entry's path and its bytes.
struct sindohPPD {
  std::string name;
  std::string data;
};
// The English PPDs of a Sindoh archive in archive order.
base::Result<std::vector<sindohPPD>> sindohPPDs(std::string_view archive);

}  // namespace zivudez::drivers
