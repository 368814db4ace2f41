/*
 * Runs the PPD catalogue against real temporary directories: opening, importing archives built in
 * memory, searching, reading PPDs back, and the parse and merge rules. A typical test opens a
 * catalogue with MustOpen, feeds it a gzipped tar through ImportBytes, then checks both the query
 * results and the files left on disk. A PPD's id is the SHA-256 hex of its bytes, so the tests
 * work out expected ids and file names from their own fixture text. Tests that touch the disk make
 * their own TempDir and share no state.
 */
#include "internal/drivers/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/archive/testing.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"

namespace zivudez::drivers {
namespace {

namespace at = archive::testing;
using File = at::File;

// An empty maker or model leaves its line out, which is how tests reach the "Other" manufacturer
// and the missing model error. Text in extra comes last, so a "*% a" comment there changes the id
// but not the maker or model.
std::string PPDText(std::string_view maker, std::string_view model, std::string_view extra = "") {
  std::string s = "*PPD-Adobe: \"4.3\"\n";
  if (!maker.empty()) s += "*Manufacturer: \"" + std::string(maker) + "\"\n";
  if (!model.empty()) s += "*NickName: \"" + std::string(model) + "\"\n";
  s += extra;
  return s;
}

// Owns a directory for one test. Declare it before the catalogue, so that it is destroyed after
// it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/drivers-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sorted, because readdir gives no fixed order. Dot files are kept, so leftover temporaries show
// up in comparisons; a directory that cannot be opened gives an empty list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the set-id and sticky bits besides the permissions. A failed stat gives -1, which equals
// no real mode.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
// and null returned; callers stop on it with their own ASSERT_TRUE.
std::unique_ptr<Catalog> MustOpen(const std::string& dir) {
  auto c = Open(dir);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

base::Status ImportBytes(Catalog& c, std::string_view bytes) {
  archive::MemoryReader r(bytes);
  return c.Import(r);
}

// Keeps the order of the profiles, so comparing the result checks sorting as well as content.
std::vector<std::string> Models(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.model);
  return out;
}

TEST(Catalog, OpenEmptyDirectory) {
  TempDir tmp;
  // None of the three levels exists yet, so Open has to create the parents too.
  auto c = MustOpen(tmp / "a/b/ppds");
  ASSERT_TRUE(c);
  EXPECT_EQ(Mode(tmp / "a/b/ppds"), 0700);
  Status st = c->Status();
  EXPECT_EQ(st.count, 0);
  EXPECT_EQ(st.source, kOpenPrintingURL);
  // Pins the exact text: sha256, updated_at and error are left out while empty, but a zero count
  // or skipped is still written.
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(st)),
            R"({"count":0,"syncing":false,"skipped":0,"source":")" + std::string(kOpenPrintingURL) + R"("})");
  EXPECT_TRUE(c->Search("", "").empty());
  EXPECT_TRUE(c->List("", "").manufacturers.empty());
}

TEST(Catalog, OpenRefusesBadIndexes) {
  // The top-level shapes differ: an array is wrong for catalog.json and an object is wrong for a
  // vendor index. The last case has the right shape but a numeric id.
  for (auto [name, content] : {std::pair{"catalog.json", "{not json"}, std::pair{"catalog.json", "[]"},
                               std::pair{"vendor-katusha.json", "{}"}, std::pair{"vendor-sindoh.json", "[{\"id\":5}]"}}) {
    SCOPED_TRACE(std::string(name) + " " + content);
    TempDir tmp;
    ASSERT_TRUE(base::WriteFileAtomic(tmp / name, content));
    EXPECT_FALSE(Open(tmp.path()));
  }
}

// The fixture archive: what a source-hosting service's tar.gz looks like,
// with the entries every rule of the import is about.
struct Fixture {
  std::string hp = PPDText("HP", "HP LaserJet 4", "*cupsFilter: \"application/vnd.cups-raster 0 hpcups\"\n");
  std::string canon = PPDText("Canon", "Canon iR 1018");
  std::string other = PPDText("", "Generic Printer");
  // Has no NickName, so the model comes from ModelName. The lower-case maker tests that "hp" and
  // "HP" are grouped together while the profile keeps its own spelling.
  std::string modelname_only = "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"hp\"\n*ModelName: \"Deskjet\"\n";
  // The twins differ only in a comment, so they get two ids under one maker and model. The archive
  // holds b before a, which tells archive order from name order.
  std::string twin_a = PPDText("Epson", "Stylus", "*% a\n");
  std::string twin_b = PPDText("Epson", "Stylus", "*% b\n");

  // Of the fourteen entries six become profiles and three are skipped. The other five count as
  // neither: the directory, the duplicate, the .bz2, the .txt and the symlink.
  std::string Archive() const {
    return at::Gzip(at::Tar(
        {
            File("foomatic-db-master/", "", File::Type::kDirectory),
            File("foomatic-db-master/db/source/PPD/HP/hp-lj4.ppd", hp),
            File("foomatic-db-master/db/source/PPD/HP/hp-lj4-copy.ppd.gz", at::Gzip(hp)),  // duplicate
            File("foomatic-db-master/db/source/PPD/Canon/IR1018.PPD.GZ", at::Gzip(canon)),
            File("foomatic-db-master/x/generic.ppd", other),
            File("foomatic-db-master/x/deskjet.ppd", modelname_only),
            File("foomatic-db-master/x/twin-b.ppd", twin_b),
            File("foomatic-db-master/x/twin-a.ppd", twin_a),
            File("foomatic-db-master/x/broken.ppd", "not a ppd"),                         // skipped
            File("foomatic-db-master/x/nomodel.ppd", PPDText("HP", "")),                  // skipped
            File("foomatic-db-master/x/fake.ppd.gz", "not gzip"),                         // skipped
            File("foomatic-db-master/x/a.ppd.bz2", "ignored"),
            File("foomatic-db-master/x/readme.txt", "ignored"),
            File("foomatic-db-master/x/link.ppd", "", File::Type::kSymlink, "generic.ppd"),
        },
        "e0b5f1c1f0d452b7"));
  }
};

TEST(Catalog, ImportAndReads) {
  TempDir tmp;
  auto c = MustOpen(tmp.path());
  ASSERT_TRUE(c);
  Fixture f;
  std::string archive = f.Archive();
  // The streamed message is evaluated only if the assertion fails, so a passing run imports once.
  ASSERT_TRUE(ImportBytes(*c, archive)) << ImportBytes(*c, archive).error().message();

  Status st = c->Status();
  EXPECT_EQ(st.count, 6);
  EXPECT_EQ(st.skipped, 3);
  // The digest covers the compressed archive as received, not the tar inside it.
  EXPECT_EQ(st.sha256, base::SHA256Hex(archive));
  EXPECT_EQ(st.source, kOpenPrintingURL);
  // Twenty characters fit a UTC time in whole seconds, such as 2000-01-01T00:00:00Z.
  EXPECT_EQ(st.updated_at.size(), 20u) << st.updated_at;
  EXPECT_EQ(st.updated_at.back(), 'Z');
  EXPECT_TRUE(st.error.empty());

  // Sorted by manufacturer, then model, bytewise; equal ones in archive order.
  auto all = c->Search("", "");
  EXPECT_EQ(Models(all), (std::vector<std::string>{"Canon iR 1018", "Stylus", "Stylus", "HP LaserJet 4", "Generic Printer", "Deskjet"}));
  EXPECT_EQ(all[1].id, base::SHA256Hex(f.twin_b));
  // Only the last part of the entry's path is kept, with its case and .GZ suffix unchanged.
  EXPECT_EQ(all[0].filename, "IR1018.PPD.GZ");
  // Of two entries with the same bytes the first in the archive gives the file name.
  EXPECT_EQ(all[3].filename, "hp-lj4.ppd");
  EXPECT_EQ(all[3].filters, std::vector<std::string>{"application/vnd.cups-raster 0 hpcups"});
  EXPECT_EQ(all[3].source, kOpenPrintingSource);
  EXPECT_EQ(all[4].manufacturer, "Other");
  // Bytewise order puts lower case after upper case, so "hp" comes after "Other" and apart from
  // "HP".
  EXPECT_EQ(all[5].manufacturer, "hp");

  EXPECT_EQ(Models(c->Search("laserjet 4", "")), std::vector<std::string>{"HP LaserJet 4"});
  EXPECT_EQ(Models(c->Search("", "hp")), (std::vector<std::string>{"HP LaserJet 4", "Deskjet"}));
  // The model is spelled "iR 1018" with a space, so this query can only match through the file
  // name.
  EXPECT_EQ(Models(c->Search("ir1018.ppd", "CANON")), std::vector<std::string>{"Canon iR 1018"});
  // The manufacturer has to match as a whole, apart from case; sharing the start "HP" is not
  // enough.
  EXPECT_TRUE(c->Search("", "HP Inc").empty());
  // "HP" and "hp" fold into one entry, listed here as "HP".
  EXPECT_EQ(c->List("", "").manufacturers, (std::vector<std::string>{"Canon", "Epson", "HP", "Other"}));

  auto found = c->Find(base::SHA256Hex(f.canon));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model, "Canon iR 1018");
  EXPECT_FALSE(c->Find(std::string(64, '0')));

  // The files: PPDs and the kept archive private, no temporaries left.
  std::vector<std::string> want = {"catalog.json", "source-" + base::SHA256Hex(archive) + ".tar.gz"};
  // One file per distinct id. The whole listing is compared, so any stray file fails the test.
  for (const auto& p : all) want.push_back(p.id + ".ppd");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(tmp.path()), want);
  for (const auto& name : want) EXPECT_EQ(Mode(tmp / name), 0600) << name;

  // PPD serves the bytes and checks them.
  auto bytes = c->PPD(all[0].id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.canon);

  // What the daemon reads after a restart is what it had.
  auto again = MustOpen(tmp.path());
  ASSERT_TRUE(again);
  // Compares whole profiles and their order, and the status with its time and digest, so all of
  // these must survive on disk.
  EXPECT_EQ(again->Search("", ""), all);
  Status reopened = again->Status();
  EXPECT_EQ(base::ToJson(reopened), base::ToJson(st));
}

TEST(Catalog, PPDChecks) {
  TempDir tmp;
  auto c = MustOpen(tmp.path());
  ASSERT_TRUE(c);
  std::string ppd = PPDText("HP", "HP LaserJet 4");
  std::string id = base::SHA256Hex(ppd);
  ASSERT_TRUE(ImportBytes(*c, at::Gzip(at::Tar({File("a.ppd", ppd)}))));

  std::string big = PPDText("HP", "Big");
  big.resize(kMaxPPDBytes + 1, ' ');
  std::string big_id = base::SHA256Hex(big);
  // Stored under its true hash, one byte over the limit, so size is the only ground for refusing
  // it.
  ASSERT_TRUE(base::WriteFileAtomic(tmp / (big_id + ".ppd"), big));

  struct Case {
    std::string id;
    const char* want;
  };
  std::vector<Case> cases = {
      {id.substr(0, 63), "invalid PPD identifier"},
      {id.substr(0, 63) + "g", "invalid PPD identifier"},
      {std::string(64, 'a'), "selected PPD file is unavailable"},
      {big_id, "PPD exceeds size limit"},
  };
  for (const auto& c2 : cases) {
    auto r = c->PPD(c2.id);
    ASSERT_FALSE(r) << c2.id;
    EXPECT_EQ(r.error().message(), c2.want);
  }
  // The name is still a valid id, but the bytes no longer hash to it.
  ASSERT_TRUE(base::WriteFileAtomic(tmp / (id + ".ppd"), ppd + "*% altered\n"));
  auto altered = c->PPD(id);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(), "PPD integrity check failed");

  // A later import repairs the damaged file instead of trusting its name,
  // and replaces it whole: a reader that opened the old file keeps reading
  // the old bytes, never a mix. A file with the right bytes is left alone.
  std::string path = tmp / (id + ".ppd");
  // Held open across the import: writing into the file in place would show through this
  // descriptor, while a rename leaves it on the old inode.
  int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(ImportBytes(*c, at::Gzip(at::Tar({File("a.ppd", ppd)}))));
  EXPECT_TRUE(c->PPD(id));
  char buf[256];
  ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
  ::close(old_fd);
  // A failed pread returns -1, which max turns into an empty string instead of a huge length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), ppd + "*% altered\n");
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(ImportBytes(*c, at::Gzip(at::Tar({File("b.ppd", ppd)}))));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The entry is now called b.ppd but has the same id. An unchanged inode shows that the stored
  // file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(Catalog, ImportReplacesOpenPrintingKeepsVendors) {
  TempDir tmp;
  std::string shared = PPDText("Катюша", "M247");
  // The id is the real hash of shared, so importing those bytes later collides with this vendor
  // profile.
  Profile k{base::SHA256Hex(shared), "Катюша", "M247", "m247.ppd", {}, std::string(kKatushaSource)};
  Profile s{std::string(64, 'b'), "Sindoh", "N500", "n500.ppd", {}, std::string(kSindohSource)};
  ASSERT_TRUE(atomicIndex(tmp.path(), "vendor-katusha.json", base::EncodeJSONCompact(base::ToJson(std::vector{k}))));
  // Listing k in both vendor files gives three records but two distinct ids, hence the count of 2
  // below.
  ASSERT_TRUE(atomicIndex(tmp.path(), "vendor-sindoh.json", base::EncodeJSONCompact(base::ToJson(std::vector{s, k}))));
  auto c = MustOpen(tmp.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status().count, 2);

  ASSERT_TRUE(ImportBytes(*c, at::Gzip(at::Tar({File("old.ppd", PPDText("Old", "Old One"))}))));
  // OpenPrinting comes first, then the vendors in turn, with no sort across them: Катюша precedes
  // Sindoh here, while the manufacturer list further down is sorted as a whole.
  EXPECT_EQ(Models(c->Search("", "")), (std::vector<std::string>{"Old One", "M247", "N500"}));

  // The next import drops the older OpenPrinting profile; a vendor PPD with
  // the same bytes as an OpenPrinting one stays once, under OpenPrinting.
  ASSERT_TRUE(ImportBytes(*c, at::Gzip(at::Tar({File("new.ppd", PPDText("New", "New One")), File("k.ppd", shared)}))));
  auto all = c->Search("", "");
  EXPECT_EQ(Models(all), (std::vector<std::string>{"New One", "M247", "N500"}));
  EXPECT_EQ(all[1].source, kOpenPrintingSource);
  EXPECT_EQ(c->Status().count, 3);
  EXPECT_EQ(c->List("", "").manufacturers, (std::vector<std::string>{"New", "Sindoh", "Катюша"}));
  // Case is ignored for Cyrillic too, and the next query spans maker and model at once.
  EXPECT_EQ(Models(c->Search("", "катюша")), std::vector<std::string>{"M247"});
  EXPECT_EQ(Models(c->Search("КАТЮША M2", "")), std::vector<std::string>{"M247"});
}

TEST(Catalog, FailedImportsLeaveTheCatalogue) {
  TempDir tmp;
  auto c = MustOpen(tmp.path());
  ASSERT_TRUE(c);
  ASSERT_TRUE(ImportBytes(*c, at::Gzip(at::Tar({File("a.ppd", PPDText("A", "A1"))}))));
  auto before = c->Search("", "");
  std::string index_before = *base::ReadFile(tmp / "catalog.json", 1 << 20);

  struct Case {
    const char* name;
    std::string archive;
    // Null means that any error message will do.
    const char* want;
  };
  // Tar works in 512-byte blocks, so the 2048 bytes kept in the last case cannot hold its
  // 5000-byte entry.
  std::vector<Case> cases = {
      {"not gzip", "plain bytes", "gzip: invalid header"},
      {"no valid PPD", at::Gzip(at::Tar({File("x.ppd", "junk"), File("y.txt", "junk")})), "archive contains no valid PPD files"},
      {"empty tar stream", at::Gzip(""), "archive contains no valid PPD files"},
      {"only the end marker", at::Gzip(at::TarEnd()), "archive contains no valid PPD files"},
      {"cut tar", at::Gzip(at::Tar({File("a.ppd", std::string(5000, 'x'))}).substr(0, 2048)), nullptr},
  };
  // The cases share one catalogue, so damage done by one would also show in those after it.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto st = ImportBytes(*c, cs.archive);
    ASSERT_FALSE(st);
    if (cs.want) {
      EXPECT_EQ(st.error().message(), cs.want);
    }
    EXPECT_EQ(c->Search("", ""), before);
    EXPECT_EQ(*base::ReadFile(tmp / "catalog.json", 1 << 20), index_before);
    for (const auto& name : List(tmp.path())) EXPECT_NE(name[0], '.') << name;
  }
}

TEST(Catalog, EqualManufacturerAndModelKeepArchiveOrder) {
  TempDir tmp;
  auto c = MustOpen(tmp.path());
  ASSERT_TRUE(c);
  std::vector<File> files;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Interleave two models so that the sort has to move things.
    std::string model = i % 3 == 0 ? "B" : "A";
    // 37 and 60 have no common factor, so the sixty variants are all different, and so are the
    // ids. They run 0, 37, 14 and so on, unlike the archive order.
    std::string ppd = PPDText("Same", model, "*% variant " + std::to_string((i * 37) % 60) + "\n");
    files.emplace_back("p" + std::to_string(i) + ".ppd", ppd);
    if (model == "A") ids.push_back(base::SHA256Hex(ppd));
  }
  // Every third file is a "B": the expected list is the 40 "A" ids in archive order, then these
  // 20.
  for (int i = 0; i < 60; i += 3) ids.push_back(base::SHA256Hex(files[static_cast<size_t>(i)].data));
  std::string archive = at::Gzip(at::Tar(files));
  // The second round imports over a filled catalogue and has to give the same order.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ImportBytes(*c, archive));
    std::vector<std::string> got;
    for (const auto& p : c->Search("", "")) got.push_back(p.id);
    EXPECT_EQ(got, ids);
  }
}

TEST(Catalog, ParseRules) {
  std::string filters;
  // One more than the 32 that are kept; the last one kept is f31, so the surplus is dropped from
  // the end.
  for (int i = 0; i < 33; ++i) filters += "*cupsFilter: \"application/pdf 0 f" + std::to_string(i) + "\"\n";
  // The later NickName replaces "M", loses its doubled quotes and outer spaces, and wins over
  // ModelName.
  auto p = Parse(PPDText("", "M", filters + "*NickName:   \"\"Later\"\"  \n*ModelName: \"Ignored\"\n"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->model, "Later");
  EXPECT_EQ(p->manufacturer, "Other");
  EXPECT_EQ(p->filters.size(), 32u);
  EXPECT_EQ(p->filters.back(), "application/pdf 0 f31");
  EXPECT_TRUE(p->filename.empty() && p->source.empty());

  // With the two-byte letter added the value is 3002 bytes long, and parsing cuts it to 2048.
  std::string long_value(3000, 'a');
  long_value += "\xd0\x96";
  auto cut = Parse(PPDText(long_value, "M"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->manufacturer, std::string(2048, 'a'));

  EXPECT_EQ(Parse("*PPD-Adobe").error().message(), "invalid PPD header");
  // One leading space is enough to refuse the header: it must start at the first byte.
  EXPECT_EQ(Parse(" *PPD-Adobe: x\n*NickName: y").error().message(), "invalid PPD header");
  EXPECT_EQ(Parse(PPDText("HP", "")).error().message(), "PPD has no model name");
  // With CRLF line ends the carriage return must not become part of the value.
  auto model_only = Parse("*PPD-Adobe: \"4.3\"\r\n*ModelName: \"MN\"\r\n");
  ASSERT_TRUE(model_only);
  EXPECT_EQ(model_only->model, "MN");
}

TEST(Catalog, MergeKeepsFirstOfEachID) {
  Profile a{"1", "A", "a", "", {}, ""}, b{"2", "B", "b", "", {}, ""}, a2{"1", "A2", "a2", "", {}, ""};
  EXPECT_EQ(mergeProfiles({a, b}, {a2, b}), (std::vector<Profile>{a, b}));
  // Repeats within a single list are dropped as well, again keeping the first.
  EXPECT_EQ(mergeProfiles({}, {a2, a}), (std::vector<Profile>{a2}));
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(b)),
            R"({"id":"2","manufacturer":"B","model":"b","filename":"","filters":[],"source":""})");
}

}  // namespace
}  // namespace zivudez::drivers
