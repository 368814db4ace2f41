/*
 * Builds a catalogue of printer driver descriptions from a gzip tar archive and answers lookups on
 * it. An archive, streamed in or downloaded by a background task, goes to a hashed temporary file;
 * importSource then unpacks it, stores the accepted PPDs under their SHA-256, renames the archive
 * into place and writes the JSON index before swapping the list in memory. Profiles from the
 * vendor sources are carried over such an import. Readers take mu_ shared and the swap takes it
 * exclusively, while task_mu_ covers the threads. Open loads the saved indexes, so a restart needs
 * no new download.
 */
#include "internal/drivers/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/drivers/catalog_files.h"
#include "internal/drivers/ppd.h"
#include "platform/archive/archive.h"
#include "platform/archive/compress.h"
#include "platform/base/log.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/httpclient/client.h"

namespace zivudez::drivers {

namespace {

constexpr std::string_view kIndexName = "catalog.json";
// Parse keeps the first 32 filter lines and drops later ones; the profile stays valid.
constexpr size_t kMaxFilters = 32;
// In bytes; Parse cuts a longer value instead of rejecting the PPD.
constexpr size_t kMaxValue = 2048;
// Index files are the program's own; the cap only keeps a damaged one from
// exhausting memory.
constexpr size_t kMaxIndexBytes = size_t{256} << 20;

// Sole owner of a file descriptor, with -1 meaning none. A move leaves -1 behind, so one
// descriptor is not closed by two objects.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { (void)Close(); }
  int get() const { return fd_; }
  // Closes now; the close error, if any.
  base::Status Close() {
    if (fd_ < 0) return base::Ok();
    // The member becomes -1 before the result is known, so a failed close is not repeated by the
    // destructor on a number the process may have reused.
    int rc = ::close(std::exchange(fd_, -1));
    // EINTR counts as closed: Linux has released the descriptor by then, and a retry could hit
    // another thread's file.
    if (rc != 0 && errno != EINTR) return base::SysError("close", "", errno);
    return base::Ok();
  }

 private:
  int fd_;
};

// A new private file "<dir>/<prefix><random>" opened for writing.
base::Result<std::pair<Fd, std::string>> CreateTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    ZV_ASSIGN(std::string suffix, base::RandomHex(8));
    std::string path = Join(dir, std::string(prefix) + suffix);
    // O_EXCL makes the open fail if the name exists, so an existing file is not overwritten. That
    // EEXIST leads to a new random name, up to 16 tries; other errors return at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair<Fd, std::string>(Fd(fd), std::move(path));
    if (errno != EEXIST) return base::SysError("open", path, errno);
  }
  return base::Error::New("open " + dir + ": no unique temporary name");
}

// Removes a temporary on every way out unless it was renamed.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// True when dir/name already holds exactly `bytes`.
bool HoldsBytes(const std::string& path, std::string_view bytes) {
  // A missing file, a symbolic link or a failed open gives false, which makes WritePPD write the
  // file anew.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat st {};
  // Comparing sizes first spares reading a file that cannot match, and fixes how much the loop
  // below has to read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size())
    return false;
  std::string have(bytes.size(), '\0');
  size_t got = 0;
  while (got < have.size()) {
    ssize_t n = ::read(fd.get(), have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file here means the file shrank after fstat, so it no longer matches.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return have == bytes;
}

// "2026-12-15T06:09:40Z".
std::string SecondsUTC(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the caller's own struct; plain gmtime shares a static one, which imports on
  // several threads could overwrite.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// PPD puts the id into a file name, so this check has to come first: with 64 hex digits there is
// no room for a slash or "..".
bool IsHex64(std::string_view id) {
  if (id.size() != 64) return false;
  std::string raw;
  return base::HexDecode(id, &raw);
}

// A JSON index file: nullopt when missing.
base::Result<std::optional<base::Json>> ReadIndex(const std::string& path) {
  // Only a missing file counts as "no index". An unreadable or malformed one is an error, so Open
  // fails instead of starting with an empty catalogue that a later import would write over it.
  auto data = base::ReadFile(path, kMaxIndexBytes);
  if (!data) {
    if (data.error().code() == ENOENT) return std::optional<base::Json>();
    return data.error();
  }
  auto j = base::ParseJSON(*data);
  if (!j) return base::Error::Wrap(path, j.error());
  return std::optional<base::Json>(std::move(*j));
}

// The layout of catalog.json, used for both reading and writing: an object with "profiles" and
// "status". The vendor index files are bare arrays of profiles instead.
struct IndexFile {
  std::vector<Profile> profiles;
  drivers::Status status;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("profiles", self.profiles);
    v("status", self.status);
  }
};

// Tells which profiles survive an OpenPrinting import. A new vendor source has to be added here,
// or the next import would drop its profiles.
bool VendorLabel(const std::string& source) { return source == kKatushaSource || source == kSindohSource; }

}  // namespace

base::Status WritePPD(const std::string& dir, const std::string& id, std::string_view bytes) {
  std::string name = id + ".ppd";
  std::string path = Join(dir, name);
  // The name comes from the content, so a repeated import finds most work done. Comparing the
  // bytes, not just the name, lets a damaged file be replaced.
  if (HoldsBytes(path, bytes)) return base::Ok();
  // The directory is synced once, by the index written after the PPDs.
  return base::WriteFileAtomic(path, bytes, 0600, /*sync_dir=*/false);
}

// The received archive: a private temporary in the catalogue directory,
// hashed while it is written, renamed into place after a good import and
// removed on every other way out.
class Catalog::SourceFile {
 public:
  static base::Result<std::unique_ptr<SourceFile>> Create(const std::string& dir) {
    ZV_ASSIGN(auto temp, CreateTemp(dir, ".source-"));
    auto f = std::unique_ptr<SourceFile>(new SourceFile);
    f->fd_ = std::move(temp.first);
    f->guard_.path = std::move(temp.second);
    return f;
  }

  // Appends a piece of the archive; more than the cap fails.
  base::Status Write(std::string_view chunk) {
    // size_ never passes the cap, so the subtraction cannot wrap, as adding first might. With 255
    // MiB written, a chunk of 1 MiB still fits and one byte more fails.
    if (chunk.size() > kMaxArchiveBytes - size_) return base::Error::New("archive exceeds 256 MiB");
    ZV_TRY(base::WriteAll(fd_.get(), chunk));
    hash_.Add(chunk);
    size_ += chunk.size();
    return base::Ok();
  }

  // Syncs and closes; the first error of sync wins over a close error.
  base::Status Finish() {
    base::Status st;
    if (::fsync(fd_.get()) != 0) st = base::SysError("sync", guard_.path, errno);
    base::Status closed = fd_.Close();
    if (!st) return st;
    if (!closed) return closed;
    // The digest is set only after a clean sync and close; before that sha256() is empty, so
    // Finish must precede importSource.
    sha256_ = hash_.Hex();
    return base::Ok();
  }

  const std::string& path() const { return guard_.path; }
  const std::string& sha256() const { return sha256_; }

  base::Status MoveTo(const std::string& target) {
    if (::rename(guard_.path.c_str(), target.c_str()) != 0) return base::SysError("rename", target, errno);
    // An empty path disarms the guard, which would otherwise try to unlink the old name.
    guard_.path.clear();
    return base::Ok();
  }

 private:
  SourceFile() = default;
  Fd fd_;
  TempGuard guard_;
  base::SHA256Stream hash_;
  uint64_t size_ = 0;
  std::string sha256_;
};

Catalog::Catalog(std::string dir, SyncOptions sync) : dir_(std::move(dir)), sync_(std::move(sync)) {
  status_.source = sync_.url;
}

Catalog::~Catalog() { Wait(); }

// Joins the tasks but does not cancel them. It holds task_mu_ and not mu_, because a task takes
// mu_ to record its end and a join under mu_ would never return.
void Catalog::Wait() {
  std::lock_guard lock(task_mu_);
  for (auto* t : {&task_, &katusha_task_, &sindoh_task_})
    if (t->joinable()) t->join();
}

base::Result<std::unique_ptr<Catalog>> Open(const std::string& dir, SyncOptions sync) {
  ZV_TRY(base::MakePrivateDir(dir, /*enforce=*/false));
  auto cat = std::unique_ptr<Catalog>(new Catalog(dir, std::move(sync)));
  ZV_ASSIGN(auto index, ReadIndex(Join(dir, kIndexName)));
  if (index) {
    IndexFile file;
    if (!index->is_object()) return base::Error::New(Join(dir, kIndexName) + ": expected an object");
    if (auto st = base::FromJson(*index, file, /*strict=*/false); !st) return base::Error::Wrap(Join(dir, kIndexName), st.error());
    cat->profiles_ = std::move(file.profiles);
    cat->status_ = std::move(file.status);
    // No task can be running in a catalogue just opened, whatever the file says; a stored true
    // would make StartSync refuse for good.
    cat->status_.syncing = false;
  }
  ZV_TRY(cat->loadVendor());
  return cat;
}

// Merges the vendor indexes behind the profiles from catalog.json, which may already contain them;
// duplicates by id keep the earlier copy. Takes no lock, as Open has not yet handed the object
// out.
base::Status Catalog::loadVendor() {
  for (std::string_view name : {kKatushaIndex, kSindohIndex}) {
    std::string path = Join(dir_, name);
    ZV_ASSIGN(auto index, ReadIndex(path));
    if (!index) continue;
    std::vector<Profile> vendor;
    if (!index->is_array()) return base::Error::New(path + ": expected an array");
    if (auto st = base::FromJson(*index, vendor, /*strict=*/false); !st) return base::Error::Wrap(path, st.error());
    profiles_ = mergeProfiles(profiles_, vendor);
  }
  // Recounted because the merge may have added profiles that the stored count does not include.
  status_.count = static_cast<int64_t>(profiles_.size());
  return base::Ok();
}

drivers::Status Catalog::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

std::optional<Profile> Catalog::Find(std::string_view id) const {
  std::shared_lock lock(mu_);
  // Returns a copy, which stays valid when an import later replaces the list.
  for (const auto& p : profiles_)
    if (p.id == id) return p;
  return std::nullopt;
}

std::vector<Profile> Catalog::Search(std::string_view query, std::string_view manufacturer) const {
  std::shared_lock lock(mu_);
  return search(query, manufacturer);
}

Listing Catalog::List(std::string_view query, std::string_view manufacturer) const {
  std::shared_lock lock(mu_);
  // Calls the private readers, since locking a shared_mutex again on the same thread is undefined.
  // The values are positional and must follow the field order of Listing.
  return {katushaStatus(), manufacturers(), search(query, manufacturer), sindohStatus(), status_};
}

std::vector<Profile> Catalog::search(std::string_view query, std::string_view manufacturer) const {
  std::string q = UnicodeLower(query);
  std::vector<Profile> out;
  for (const auto& p : profiles_) {
    if (!manufacturer.empty() && !UnicodeEqualFold(manufacturer, p.manufacturer)) continue;
    if (!q.empty()) {
      // The query is matched as one substring of the joined text, so "acme 100" finds manufacturer
      // "Acme" with model "100 Plus", but "100 acme" does not unless the file name supplies it.
      std::string text = UnicodeLower(p.manufacturer + " " + p.model + " " + p.filename);
      if (text.find(q) == std::string::npos) continue;
    }
    out.push_back(p);
    if (out.size() == kMaxSearchResults) break;
  }
  return out;
}

std::vector<std::string> Catalog::manufacturers() const {
  std::map<std::string, std::string> first;  // lower-cased -> first spelling
  for (const auto& p : profiles_) first.try_emplace(UnicodeLower(p.manufacturer), p.manufacturer);
  std::vector<std::string> out;
  out.reserve(first.size());
  for (auto& [key, name] : first) out.push_back(std::move(name));
  // The map is ordered by the lower-cased key, not by the spelling returned: it gives "acme",
  // "Zeta", while byte order puts "Zeta" first.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> Catalog::PPD(std::string_view id) const {
  if (!IsHex64(id)) return base::Error::New("invalid PPD identifier");
  std::string path = Join(dir_, std::string(id) + ".ppd");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Error::New("selected PPD file is unavailable");
  archive::FdReader reader(fd.get());
  auto bytes = archive::ReadCapped(reader, kMaxPPDBytes);
  if (!bytes) {
    if (base::Is(bytes.error(), archive::ErrTooLarge)) return base::Error::New("PPD exceeds size limit");
    return bytes.error();
  }
  // The id is the hash of the content, so hashing again catches a file that was changed or damaged
  // on disk.
  if (base::SHA256Hex(*bytes) != id) return base::Error::New("PPD integrity check failed");
  return bytes;
}

// Spools the whole stream to disk before unpacking, so the archive's hash is known and a broken
// stream fails before any PPD is written. An early return destroys the source and with it the
// temporary.
base::Status Catalog::Import(archive::Reader& archive) {
  ZV_ASSIGN(auto source, SourceFile::Create(dir_));
  char buf[65536];
  while (true) {
    ZV_ASSIGN(size_t n, archive.Read(buf, sizeof buf));
    if (n == 0) break;
    ZV_TRY(source->Write(std::string_view(buf, n)));
  }
  ZV_TRY(source->Finish());
  return importSource(*source);
}

// Needs a finished source. A damaged tar stream ends the import with an error, while a single bad
// PPD is just counted as skipped. Until the last step the list in memory stays as it was, though
// PPD files already written remain on disk.
base::Status Catalog::importSource(SourceFile& source) {
  Fd fd(::open(source.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::SysError("open", source.path(), errno);
  archive::FdReader reader(fd.get());
  ZV_ASSIGN(auto gz, archive::GzipReader::Open(reader));
  archive::LimitReader capped(*gz, kMaxArchiveDataBytes + 1);
  ZV_ASSIGN(auto tar, archive::Walker::OpenTar(capped, {.max_entries = kMaxArchiveEntries, .fail_on_limit = true}));

  std::vector<Profile> fresh;
  std::unordered_set<std::string> taken;
  int64_t skipped = 0;
  uint64_t total = 0;
  while (true) {
    ZV_ASSIGN(auto entry, tar->Next());
    if (!entry) break;
    if (entry->type != archive::Entry::Type::kRegular) continue;
    std::string lower = base::ToLower(entry->name);
    // Names are compared in lower case, so "A.PPD.GZ" is unpacked a second time and "B.Ppd" is
    // read as it is.
    bool gzipped = base::HasSuffix(lower, ".ppd.gz");
    if (!gzipped && !base::HasSuffix(lower, ".ppd")) continue;

    base::Result<std::string> bytes = base::Error::New("unread");
    if (gzipped) {
      auto inner = archive::GzipReader::Open(*tar);
      bytes = inner ? archive::ReadCapped(**inner, kMaxPPDBytes) : base::Result<std::string>(inner.error());
    } else {
      bytes = archive::ReadCapped(*tar, kMaxPPDBytes);
    }
    if (!bytes) {
      ++skipped;
      continue;
    }
    // Counted before parsing, so rejected and duplicate files use up the budget too. 256 PPDs of
    // the full 4 MiB make exactly 1 GiB and pass; one more byte ends the import.
    total += bytes->size();
    if (total > kMaxImportPPDBytes) return base::Error::New("PPD content exceeds 1 GiB");
    auto profile = Parse(*bytes);
    if (!profile) {
      ++skipped;
      continue;
    }
    // The same bytes under a second name add nothing: the first entry's file name is kept, and the
    // repeat is not counted as skipped.
    if (!taken.insert(profile->id).second) continue;
    profile->filename = std::string(archive::BaseName(entry->name));
    profile->source = std::string(kOpenPrintingSource);
    ZV_TRY(WritePPD(dir_, profile->id, *bytes));
    fresh.push_back(std::move(*profile));
  }
  // Returning here keeps an archive without usable PPDs from emptying the existing catalogue.
  if (fresh.empty()) return base::Error::New("archive contains no valid PPD files");
  // Stable, so that equal manufacturer and model keep the archive's order
  // and a repeated import lists them the same way.
  std::stable_sort(fresh.begin(), fresh.end(), [](const Profile& a, const Profile& b) {
    if (a.manufacturer != b.manufacturer) return a.manufacturer < b.manufacturer;
    return a.model < b.model;
  });

  drivers::Status next;
  next.updated_at = SecondsUTC(base::Now());
  next.skipped = skipped;
  next.sha256 = source.sha256();
  next.source = sync_.url;
  // Done before the index is written, so an index that records this hash has its archive beside
  // it.
  ZV_TRY(source.MoveTo(Join(dir_, "source-" + source.sha256() + ".tar.gz")));

  // Held from picking the vendor profiles to the swap, so a change made under mu_ in between
  // cannot be lost. Readers wait while the index is written.
  std::unique_lock lock(mu_);
  std::vector<Profile> vendor;
  for (const auto& p : profiles_)
    if (VendorLabel(p.source)) vendor.push_back(p);
  // Fresh profiles go first and win a shared id: 5 fresh and 3 vendor profiles with one id in
  // common give 7.
  std::vector<Profile> merged = mergeProfiles(fresh, vendor);
  next.count = static_cast<int64_t>(merged.size());
  IndexFile file{merged, next};
  ZV_TRY(atomicIndex(dir_, kIndexName, base::EncodeJSONCompact(base::ToJson(file))));
  // Set after the index is encoded, so the file stores false. In memory the flag must outlive the
  // swap, because a sync that runs this import is still busy until startTask's thread clears it.
  next.syncing = status_.syncing;
  profiles_ = std::move(merged);
  status_ = std::move(next);
  return base::Ok();
}

bool Catalog::StartSync(const base::Context& ctx) {
  return startTask(status_.syncing, status_.error, task_, [this, ctx] { return download(ctx); });
}

// Checks and sets the flag under one lock, so of two callers at once one gets false. The
// references must point to members of this object, since the thread uses them after the call
// returns.
bool Catalog::startTask(bool& syncing, std::string& error, std::jthread& task, std::function<base::Status()> work) {
  {
    std::unique_lock lock(mu_);
    if (syncing) return false;
    syncing = true;
    error.clear();
  }
  std::lock_guard task_lock(task_mu_);
  // A previous task has cleared the flag, so all it has left is to return.
  if (task.joinable()) task.join();
  task = std::jthread([this, &syncing, &error, work = std::move(work)] {
    // Stays in place if work ends without giving a status, so such a run is reported as an error
    // and not as success.
    base::Status st = base::Error::New("internal error during the import");
    base::log::Contained("catalogue import", [&] { st = work(); });
    // The flag and the error change under one lock, so a reader that sees the task finished also
    // sees its error.
    std::unique_lock lock(mu_);
    syncing = false;
    if (!st) error = st.error().message();
  });
  return true;
}

base::Status Catalog::download(const base::Context& ctx) {
  httpclient::Options options;
  // One limit for connecting, redirects and the whole body.
  options.timeout = sync_.timeout;
  options.ca_files = sync_.ca_files;
  options.resolver = sync_.resolver;
  options.check_redirect = [](const net::URL& target, int) -> base::Status {
    if (target.scheme != "https") return base::Error::New("HTTPS required");
    return base::Ok();
  };
  httpclient::Client client(options);

  std::unique_ptr<SourceFile> source;
  base::Error own;  // a failure of ours while taking the body
  bool answered = false;
  httpclient::Request request;
  request.url = sync_.url;
  // Streams the body to disk piece by piece. Errors are also kept in own, so that the exact
  // message can be reported whatever the client makes of a failed callback.
  request.on_body = [&](const httpclient::Response& head, std::string_view chunk) -> base::Status {
    answered = true;
    if (head.status != 200) return own = base::Error::New(fmt::format("OpenPrinting returned HTTP {}", head.status));
    // Created at the first piece of a 200 answer, so a failed connection or an error page leaves
    // no temporary.
    if (!source) {
      auto created = SourceFile::Create(dir_);
      if (!created) return own = created.error();
      source = std::move(*created);
    }
    if (auto st = source->Write(chunk); !st) return own = st.error();
    return base::Ok();
  };
  auto response = client.Do(ctx, std::move(request));
  if (!response) {
    // Our own error comes first as the most exact one; without any body piece the general retry
    // message is used.
    if (own) return own;
    if (!answered) return base::Error::New("could not download OpenPrinting archive; retry later");
    return response.error();  // the body broke off
  }
  // An error answer with an empty body never reaches on_body, so the status is checked again here.
  if (response->status != 200) return base::Error::New(fmt::format("OpenPrinting returned HTTP {}", response->status));
  // A 200 answer with no body also lacks a source; an empty one lets the import fail in the usual
  // way.
  if (!source) {
    ZV_ASSIGN(source, SourceFile::Create(dir_));
  }
  ZV_TRY(source->Finish());
  return importSource(*source);
}

// Rejects a text that does not start with the header at its first byte or names no model. The id
// covers the whole input, including lines ignored here.
base::Result<Profile> Parse(std::string_view ppd) {
  if (!base::HasPrefix(ppd, "*PPD-Adobe:")) return base::Error::New("invalid PPD header");
  Profile p;
  p.id = base::SHA256Hex(ppd);
  std::string nickname, modelname;
  ZV_TRY(ForEachLine(ppd, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The key must match in full and in case: in "*NickName: Acme 100" the colon is at index 9,
    // which leaves "*NickName". A repeated name key overwrites the earlier value.
    std::string_view key = line.substr(0, colon);
    std::string_view value = TrimValue(line.substr(colon + 1)).substr(0, kMaxValue);
    if (key == "*NickName") {
      nickname = value;
    } else if (key == "*ModelName") {
      modelname = value;
    } else if (key == "*Manufacturer") {
      p.manufacturer = value;
    } else if (key == "*cupsFilter" || key == "*cupsFilter2") {
      if (p.filters.size() < kMaxFilters) p.filters.emplace_back(value);
    }
  }));
  p.model = nickname.empty() ? std::move(modelname) : std::move(nickname);
  if (p.model.empty()) return base::Error::New("PPD has no model name");
  if (p.manufacturer.empty()) p.manufacturer = "Other";
  return p;
}

// Builds a new list, so the result may be assigned to one of the inputs, as loadVendor does. [A,
// B] and [B, C] give [A, B, C], with B taken from the first.
std::vector<Profile> mergeProfiles(const std::vector<Profile>& first, const std::vector<Profile>& second) {
  std::vector<Profile> out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second})
    for (const auto& p : *list)
      if (seen.insert(p.id).second) out.push_back(p);
  return out;
}

// Must come after the PPD writes and the archive's rename, which rely on this call for the
// directory sync.
base::Status atomicIndex(const std::string& dir, std::string_view name, std::string_view bytes) {
  return base::WriteFileAtomic(Join(dir, name), bytes);
}

}  // namespace zivudez::drivers
