// The vendor driver imports: the pinned Katusha universal driver (a ZIP of
// tar archives of Debian packages) and the pinned Sindoh series archives
// (ZIPs of PPDs, some inside nested gzip tars).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <shared_mutex>
#include <unordered_set>

#include "internal/drivers/catalog.h"
#include "internal/drivers/catalog_files.h"
#include "internal/drivers/ppd.h"
#include "platform/archive/archive.h"
#include "platform/archive/compress.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"

namespace zivudez::drivers {

namespace {

using base::Error;

// Turns two vendor archives into catalogue profiles. A background sync fetches the bytes, over
// HTTPS or for Sindoh from a file kept by an earlier import, and hands them to the matching import
// method, which can also be called directly. The import compares the SHA-256 with the pinned
// digest before it unpacks anything, walks the nested archives in memory under a cap for each
// layer, writes the PPD files and last publishes the profiles. Publishing holds mu_ and writes the
// index file before it changes profiles_, so a failed write leaves the list in memory as it was.
constexpr std::string_view kKatushaPackages = "katusha-packages";
constexpr std::array<std::string_view, 4> kKatushaPackageNames = {
    "katusha-mfp-driver-universal-amd64.deb",
    "katusha-mfp-driver-m130-series-amd64.deb",
    "katusha-mfp-driver-m247-series-amd64.deb",
    "katusha-mfp-driver-m348-series-amd64.deb",
};

// Caps of the Katusha import.
constexpr uint64_t kKatushaDownloadBytes = uint64_t{64} << 20;
constexpr uint64_t kKatushaTarBytes = uint64_t{64} << 20;  // data read from one ".tar" entry
constexpr uint64_t kVendorTarHeaders = 10000;
constexpr size_t kKatushaPackageBytes = size_t{16} << 20;
constexpr uint64_t kDebXzDictionary = uint64_t{16} << 20;
// Counts bytes after xz decompression, so a small package that expands enormously is cut off here.
constexpr uint64_t kDebTarBytes = uint64_t{256} << 20;
constexpr uint64_t kDebPPDBytes = uint64_t{16} << 20;  // all PPDs of one package

// Caps of the Sindoh import.
constexpr size_t kSindohArchiveBytes = size_t{32} << 20;
constexpr uint64_t kSindohEntries = 10000;
constexpr uint64_t kSindohNestedBytes = uint64_t{16} << 20;
// Bounds the unpacked side of a nested .tar.gz, while kSindohNestedBytes bounds its compressed
// side.
constexpr uint64_t kSindohNestedTarBytes = uint64_t{32} << 20;
constexpr uint64_t kSindohPPDTotal = uint64_t{32} << 20;
constexpr int kSindohRedirects = 5;

const Error ErrKatushaDigest =
    Error::New("контрольная сумма пакета Катюша изменилась; требуется проверка новой версии");
const Error ErrSindohDigest =
    Error::New("контрольная сумма пакета Sindoh не подтверждена; требуется проверка новой версии");
// Shared by the download, the cached file and a direct import, so an oversized archive gives the
// same message on each path.
const Error ErrSindohTooLarge = Error::New("Sindoh archive exceeds 32 MiB");

// A member path that climbs out of its archive with a ".." element.
bool ClimbsOut(std::string_view name) {
  // Compares whole path elements: "a/../b.ppd" is refused, while "a..b.ppd" passes.
  for (const std::string& part : base::Split(name, '/'))
    if (part == "..") return true;
  return false;
}
const Error ErrUnsafePath = Error::New("vendor archive member path contains \"..\"");

std::string HostOf(std::string_view authority) {
  auto url = net::ParseURL("https://" + std::string(authority) + "/");
  return url ? url->Hostname() : std::string(authority);
}

// A response body collected in memory up to `cap` bytes; `too_large` is
// the error when there is more. `answered` tells a response from a failure
// to get one.
struct Collector {
  Collector(size_t c, Error e) : cap(c), too_large(std::move(e)) {}
  size_t cap;
  Error too_large;
  std::string body;
  // Set when the callback itself stops the transfer. Callers test it before the client's result,
  // so the size message is reported as it stands.
  Error own;
  bool answered = false;
  int status = 0;

  // The callback keeps a pointer to this Collector, which therefore has to stay in place until the
  // client's Do returns.
  httpclient::Request Request(std::string url) {
    httpclient::Request r;
    r.url = std::move(url);
    r.on_body = [this](const httpclient::Response& head, std::string_view chunk) -> base::Status {
      answered = true;
      status = head.status;
      if (head.status != 200) return base::Ok();  // the status decides; the body is dropped
      // body never grows past cap, so the subtraction cannot wrap. A body of exactly cap bytes is
      // accepted: with cap reached, cap - body.size() is 0 and one more byte fails.
      if (chunk.size() > cap - body.size()) return own = too_large;
      body.append(chunk);
      return base::Ok();
    };
    return r;
  }
};

bool SameFold(std::string_view a, std::string_view b) { return UnicodeEqualFold(a, b); }

// Reads one PPD of a Sindoh archive into `out` when it is English.
base::Status CollectSindoh(archive::Reader& source, std::string name, uint64_t& total, std::vector<sindohPPD>& out) {
  // The source must stand on the entry called `name`, since its data is read from the current
  // position. The name is checked before any data is read.
  if (ClimbsOut(name)) return ErrUnsafePath;
  auto bytes = archive::ReadCapped(source, kMaxPPDBytes);
  if (!bytes) {
    if (base::Is(bytes.error(), archive::ErrTooLarge)) return Error::New("Sindoh PPD data exceeds size limit");
    return bytes.error();
  }
  // `total` belongs to the caller and runs across the outer ZIP and its nested tars. PPDs in other
  // languages count too, because the language is tested afterwards.
  total += bytes->size();
  if (total > kSindohPPDTotal) return Error::New("Sindoh PPD data exceeds size limit");
  // A plain substring test, exact in case and spacing. A PPD without this text is skipped without
  // an error.
  if (bytes->find("*LanguageVersion: English") != std::string::npos)
    out.push_back({std::move(name), std::move(*bytes)});
  return base::Ok();
}

}  // namespace

// Returns the PPDs of one package keyed by base name. A package without a data.tar.xz member, or
// without PPDs in it, gives an empty map and no error.
base::Result<std::map<std::string, std::string>> debPPDs(std::string_view package) {
  if (!base::HasPrefix(package, "!<arch>\n")) return Error::New("invalid deb header");
  const Error bad_size = Error::New("invalid deb size");
  std::map<std::string, std::string> out;
  ZV_ASSIGN(auto ar, archive::Walker::OpenAr(package));
  while (true) {
    auto member = ar->Next();
    if (!member) return Error::WithCause(bad_size.message(), member.error());
    if (!*member) break;
    // The member's data must lie inside the package.
    int64_t offset = ar->header_offset();
    // An ar header takes 60 bytes, so the data starts at offset + 60. In a 1000-byte package with
    // a header at 900, data starts at 960 and 40 bytes remain, so a size of 41 is refused. The min
    // keeps the subtraction from wrapping when the header ends past the package. Negative values
    // are rejected first because the casts would turn them into huge ones.
    if ((*member)->size < 0 || offset < 0 ||
        static_cast<uint64_t>((*member)->size) > package.size() - std::min<uint64_t>(package.size(), offset + 60))
      return bad_size;
    if ((*member)->name != "data.tar.xz") continue;

    // The readers are stacked, ar to xz to limit to tar, and each pulls from the one before it, so
    // all of them have to live until the tar walk ends.
    ZV_ASSIGN(auto xz, archive::XzReader::Open(*ar, kDebXzDictionary));
    archive::LimitReader capped(*xz, kDebTarBytes);
    ZV_ASSIGN(auto tar, archive::Walker::OpenTar(capped, {.max_entries = kVendorTarHeaders, .fail_on_limit = false}));
    uint64_t total = 0;
    while (true) {
      ZV_ASSIGN(auto entry, tar->Next());
      if (!entry) break;
      if (entry->type != archive::Entry::Type::kRegular || !base::HasSuffix(base::ToLower(entry->name), ".ppd"))
        continue;
      if (ClimbsOut(entry->name)) return ErrUnsafePath;
      auto bytes = archive::ReadCapped(*tar, kMaxPPDBytes);
      if (!bytes) return Error::New("invalid vendor PPD");
      total += bytes->size();
      if (total > kDebPPDBytes) return Error::New("too much vendor PPD data");
      // Directories are dropped from the key. If two PPDs share a base name the later one replaces
      // the earlier, though both have counted towards the total.
      out[std::string(archive::BaseName(entry->name))] = std::move(*bytes);
    }
  }
  return out;
}

base::Result<std::vector<sindohPPD>> sindohPPDs(std::string_view bytes) {
  // Going over the entry limit is an error here, and the loop below gives it its own message.
  ZV_ASSIGN(auto zip, archive::Walker::OpenZip(bytes, {.max_entries = kSindohEntries, .fail_on_limit = true}));
  std::vector<sindohPPD> out;
  uint64_t total = 0;
  while (true) {
    auto entry = zip->Next();
    if (!entry) {
      if (base::Is(entry.error(), archive::ErrTooManyEntries)) return Error::New("too many Sindoh archive entries");
      return entry.error();
    }
    if (!*entry) break;
    const archive::Entry& e = **entry;
    if (e.type != archive::Entry::Type::kRegular) continue;
    // The extension matches in any case, the directory only as written. It also needs a slash in
    // front, so "x/CUPS1.2/EN/a.ppd" matches and "CUPS1.2/EN/a.ppd" at the root does not.
    if (base::HasSuffix(base::ToLower(e.name), ".ppd") && e.name.find("/CUPS1.2/EN/") != std::string::npos) {
      ZV_TRY(CollectSindoh(*zip, e.name, total, out));
    } else if (base::HasSuffix(e.name, ".tar.gz")) {
      archive::LimitReader compressed(*zip, kSindohNestedBytes);
      ZV_ASSIGN(auto gz, archive::GzipReader::Open(compressed));
      archive::LimitReader plain(*gz, kSindohNestedTarBytes);
      ZV_ASSIGN(auto tar, archive::Walker::OpenTar(plain, {.max_entries = kVendorTarHeaders, .fail_on_limit = false}));
      while (true) {
        ZV_ASSIGN(auto inner, tar->Next());
        if (!inner) break;
        if (inner->type != archive::Entry::Type::kRegular || !base::HasSuffix(base::ToLower(inner->name), ".ppd"))
          continue;
        // Nested tars have no directory filter, so the language line alone selects among their
        // PPDs.
        ZV_TRY(CollectSindoh(*tar, inner->name, total, out));
      }
    }
  }
  return out;
}

// Takes no lock although it reads profiles_. The status methods reach it with mu_ already held.
int64_t Catalog::countSource(std::string_view label) const {
  int64_t n = 0;
  for (const auto& p : profiles_)
    if (p.source == label) ++n;
  return n;
}

VendorStatus Catalog::KatushaStatus() const {
  std::shared_lock lock(mu_);
  return katushaStatus();
}

// Expects the caller to hold mu_. It must not lock again, since a std::shared_mutex may not be
// taken twice by one thread.
VendorStatus Catalog::katushaStatus() const {
  VendorStatus st = katusha_;
  st.source = sync_.katusha.url;
  st.sha256 = sync_.katusha.sha256;
  st.count = countSource(kKatushaSource);
  return st;
}

bool Catalog::StartKatushaSync(const base::Context& ctx) {
  // The task captures `this`, so it has to end before the catalogue is destroyed. A start while a
  // sync is running returns false.
  return startTask(katusha_.syncing, katusha_.error, katusha_task_, [this, ctx] { return syncKatusha(ctx); });
}

base::Status Catalog::syncKatusha(const base::Context& parent) {
  if (!Pinned(sync_.katusha)) return ErrNotPinned;
  auto [ctx, cancel] = base::WithTimeout(parent, sync_.vendor_timeout);
  auto url = net::ParseURL(sync_.katusha.url);
  if (!url) return url.error();
  std::string host = url->Hostname();
  size_t dot = host.find('.');
  std::string parent_host = dot == std::string::npos ? host : host.substr(dot + 1);

  httpclient::Options options;
  options.timeout = sync_.vendor_timeout;
  options.ca_files = sync_.ca_files;
  options.resolver = sync_.resolver;
  options.check_redirect = [host, parent_host](const net::URL& target, int) -> base::Status {
    std::string h = target.Hostname();
    // A redirect may stay on the pinned host or go to its parent domain, and must keep https.
    if (target.scheme != "https" || (h != host && h != parent_host)) return Error::New("unexpected vendor redirect");
    return base::Ok();
  };
  httpclient::Client client(options);
  Collector body{kKatushaDownloadBytes, Error::New("vendor archive too large")};
  auto response = client.Do(ctx, body.Request(sync_.katusha.url));
  cancel();
  // The order matters: the size error comes first, then the client's error, and the status is read
  // once a response is known to exist.
  if (body.own) return body.own;
  if (!response) return response.error();
  if (response->status != 200) return Error::New("vendor download failed");
  return ImportKatusha(body.body);
}

base::Status Catalog::ImportKatusha(std::string_view bytes) {
  if (!Pinned(sync_.katusha)) return ErrNotPinned;
  std::string digest = base::SHA256Hex(bytes);
  // Nothing is unpacked or written until the digest matches, so a changed archive leaves the
  // directory untouched.
  if (digest != sync_.katusha.sha256) return ErrKatushaDigest;
  ZV_ASSIGN(auto zip, archive::Walker::OpenZip(bytes));
  std::string packages = Join(dir_, kKatushaPackages);
  std::vector<Profile> fresh;
  // Profile ids seen in any package of this archive. The first PPD with an id wins and later ones
  // are dropped.
  std::unordered_set<std::string> taken;
  while (true) {
    ZV_ASSIGN(auto entry, zip->Next());
    if (!entry) break;
    if (!base::HasSuffix(entry->name, ".tar")) continue;
    archive::LimitReader capped(*zip, kKatushaTarBytes);
    ZV_ASSIGN(auto tar, archive::Walker::OpenTar(capped, {.max_entries = kVendorTarHeaders, .fail_on_limit = false}));
    while (true) {
      ZV_ASSIGN(auto member, tar->Next());
      if (!member) break;
      if (member->type != archive::Entry::Type::kRegular || !base::HasPrefix(member->name, "packages/katusha-") ||
          !base::HasSuffix(member->name, ".deb"))
        continue;
      if (ClimbsOut(member->name)) return ErrUnsafePath;
      auto package = archive::ReadCapped(*tar, kKatushaPackageBytes);
      if (!package) return Error::New("invalid vendor package");
      ZV_TRY(base::MakePrivateDir(packages, /*enforce=*/false));
      // Stored under the base name, which is where KatushaPackage looks for it. If a later step
      // fails the file stays, but the index and profiles_ do not change.
      ZV_TRY(base::WriteFileAtomic(Join(packages, archive::BaseName(member->name)), *package, 0600,
                                   /*sync_dir=*/false));
      ZV_ASSIGN(auto ppds, debPPDs(*package));
      for (auto& [name, ppd] : ppds) {
        ZV_ASSIGN(Profile profile, Parse(ppd));
        if (!taken.insert(profile.id).second) continue;
        // Replaces the maker parsed from the PPD, so the profiles of this source share one
        // spelling.
        profile.manufacturer = "Катюша";
        profile.filename = name;
        profile.source = std::string(kKatushaSource);
        ZV_TRY(WritePPD(dir_, profile.id, ppd));
        fresh.push_back(std::move(profile));
      }
    }
  }
  if (fresh.empty()) return Error::New("vendor archive contains no PPDs");
  ZV_TRY(base::WriteFileAtomic(Join(dir_, "katusha-source-" + digest + ".zip"), bytes, 0600, /*sync_dir=*/false));

  // Taken only now, so unpacking and writing the PPDs do not block readers of the status.
  std::unique_lock lock(mu_);
  ZV_TRY(atomicIndex(dir_, kKatushaIndex, base::EncodeJSONCompact(base::ToJson(fresh))));
  // The archive replaces its source as a whole: old Katusha profiles are left out of the merge, so
  // a model missing from the new archive disappears.
  std::vector<Profile> others;
  for (const auto& p : profiles_)
    if (p.source != kKatushaSource) others.push_back(p);
  profiles_ = mergeProfiles(others, fresh);
  status_.count = static_cast<int64_t>(profiles_.size());
  return base::Ok();
}

base::Result<std::string> Catalog::KatushaPackage(std::string_view name) const {
  bool known = false;
  // Only names from the fixed list go on to form a path, so a name with slashes or ".." ends as
  // ENOENT, like a package that is not stored.
  for (auto n : kKatushaPackageNames) known = known || n == name;
  if (!known) return base::SysError("stat", name, ENOENT);
  std::string path = Join(Join(dir_, kKatushaPackages), name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::SysError("stat", path, errno);
  return path;
}

std::vector<std::string> Catalog::KatushaPackages() const {
  std::vector<std::string> stored;
  // Keeps the order of the fixed list. Any stat failure counts as not stored.
  for (std::string_view name : kKatushaPackageNames)
    if (KatushaPackage(name)) stored.emplace_back(name);
  return stored;
}

VendorStatus Catalog::SindohStatus() const {
  std::shared_lock lock(mu_);
  return sindohStatus();
}

VendorStatus Catalog::sindohStatus() const {
  VendorStatus st = sindoh_;
  st.source = sync_.sindoh.page_url;
  // The digest of the manifest text, not of an archive. It stays empty while the manifest is not
  // fully pinned.
  st.sha256 = Pinned(sync_.sindoh) ? base::SHA256Hex(sync_.sindoh.manifest) : "";
  st.count = countSource(kSindohSource);
  return st;
}

bool Catalog::StartSindohSync(const base::Context& ctx) {
  return startTask(sindoh_.syncing, sindoh_.error, sindoh_task_, [this, ctx] { return syncSindoh(ctx); });
}

base::Status Catalog::syncSindoh(const base::Context& parent) {
  if (!Pinned(sync_.sindoh)) return ErrNotPinned;
  if (!validateSindohManifest(sync_.sindoh)) return Error::New("invalid Sindoh source manifest");
  auto [ctx, cancel] = base::WithTimeout(parent, sync_.vendor_timeout);
  std::string host = HostOf(sync_.sindoh.host);

  httpclient::Options options;
  // Given to the client, while the vendor timeout in ctx spans the loop over all the archives.
  options.timeout = sync_.sindoh_request_timeout;
  options.ca_files = sync_.ca_files;
  options.resolver = sync_.resolver;
  options.check_redirect = [host](const net::URL& target, int so_far) -> base::Status {
    // With so_far counting from 0, five redirects pass (0 to 4) and the sixth arrives with 5 and
    // is refused.
    if (so_far >= kSindohRedirects || target.scheme != "https" || target.Hostname() != host || target.user)
      return Error::New("unexpected Sindoh redirect");
    return base::Ok();
  };
  httpclient::Client client(options);

  // Each archive is imported before the next is fetched. The first failure ends the sync, and
  // archives imported before it stay in the catalogue.
  for (const auto& entry : sindohArchives(sync_.sindoh.manifest)) {
    // Must match the name ImportSindoh writes, or each sync would download again.
    std::string cached = Join(dir_, "sindoh-source-" + entry.sha256 + ".zip");
    std::string bytes;
    int fd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      archive::FdReader reader(fd);
      auto data = archive::ReadCapped(reader, kSindohArchiveBytes);
      ::close(fd);
      if (!data) return base::Is(data.error(), archive::ErrTooLarge) ? ErrSindohTooLarge : data.error();
      bytes = std::move(*data);
    } else if (errno != ENOENT) {
      // Only a missing file leads to a download. Any other open error ends the sync.
      return base::SysError("open", cached, errno);
    } else {
      Collector body{kSindohArchiveBytes, ErrSindohTooLarge};
      auto response = client.Do(ctx, body.Request(entry.url));
      if (body.own) return body.own;
      if (!response) {
        // Reached when no body chunk of a final response arrived, which includes a refused
        // redirect. The client's own error is replaced by this advice.
        if (!body.answered) return Error::New("не удалось скачать пакет Sindoh; проверьте доступ к " + host);
        return response.error();
      }
      if (response->status != 200) return Error::New("сервер Sindoh не отдал пакет драйвера");
      bytes = std::move(body.body);
    }
    // Cached bytes take the same digest check as downloaded ones, so an altered cache file is
    // refused here.
    ZV_TRY(ImportSindoh(bytes));
  }
  return base::Ok();
}

base::Status Catalog::ImportSindoh(std::string_view bytes) {
  if (!Pinned(sync_.sindoh)) return ErrNotPinned;
  if (bytes.size() > kSindohArchiveBytes) return ErrSindohTooLarge;
  std::string digest = base::SHA256Hex(bytes);
  bool pinned = false;
  // Any digest in the manifest will do. The import is not told which entry the bytes came from.
  for (const auto& a : sindohArchives(sync_.sindoh.manifest)) pinned = pinned || a.sha256 == digest;
  if (!pinned) return ErrSindohDigest;
  ZV_ASSIGN(auto ppds, sindohPPDs(bytes));
  std::vector<Profile> fresh;
  std::unordered_set<std::string> taken;
  for (const auto& ppd : ppds) {
    ZV_ASSIGN(Profile profile, Parse(ppd.data));
    // One PPD of another maker rejects the whole archive, before anything reaches the index.
    // Letter case is ignored, so "SINDOH" is accepted.
    if (!SameFold(profile.manufacturer, "Sindoh")) return Error::New("unexpected PPD manufacturer in Sindoh archive");
    if (!taken.insert(profile.id).second) continue;
    profile.manufacturer = "Sindoh";
    profile.filename = std::string(archive::BaseName(ppd.name));
    profile.source = std::string(kSindohSource);
    ZV_TRY(WritePPD(dir_, profile.id, ppd.data));
    fresh.push_back(std::move(profile));
  }
  if (fresh.empty()) return Error::New("Sindoh archive contains no supported English PPDs");
  ZV_TRY(base::WriteFileAtomic(Join(dir_, "sindoh-source-" + digest + ".zip"), bytes, 0600, /*sync_dir=*/false));

  std::unique_lock lock(mu_);
  // Merges into the full list, unlike the Katusha import, because one call sees one archive and
  // must keep the profiles of the others.
  std::vector<Profile> candidate = mergeProfiles(profiles_, fresh);
  std::vector<Profile> sindoh;
  for (const auto& p : candidate)
    if (p.source == kSindohSource) sindoh.push_back(p);
  // The index holds the Sindoh profiles of all archives so far. Writing just `fresh` would drop
  // the first archive from the file when the second is imported.
  ZV_TRY(atomicIndex(dir_, kSindohIndex, base::EncodeJSONCompact(base::ToJson(sindoh))));
  profiles_ = std::move(candidate);
  status_.count = static_cast<int64_t>(profiles_.size());
  return base::Ok();
}

}  // namespace zivudez::drivers
