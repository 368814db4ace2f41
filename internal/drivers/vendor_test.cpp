// The Katusha and Sindoh imports from local archive bytes: real Debian
// packages from dpkg-deb, ZIPs and tars built here, pins taken over them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "platform/archive/compress.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/net/url.h"

namespace zivudez::drivers {
namespace {

namespace at = archive::testing;
namespace fs = std::filesystem;
using testing::PPDText;

constexpr size_t MiB = size_t{1} << 20;

// The mask keeps the permission bits and drops the file type, so 0100600 gives 0600. A failed stat
// gives -1, which equals no mode, so a missing file fails the comparison.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A set makes the result independent of directory order. Subdirectories are not entered, and the
// iterator throws when `dir` does not exist.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// An ar member: 60-byte header, data, padding to an even offset.
std::string ArMember(std::string_view name, std::string_view data, std::string size_field = "") {
  // An explicit `size_field` lets the header disagree with the data: KatushaRefusals passes "999"
  // for the five bytes of "short".
  if (size_field.empty()) size_field = std::to_string(data.size());
  // The fields take 16 + 12 + 6 + 6 + 8 + 10 characters and the closing pair two more, 60 in all;
  // the 61st byte holds snprintf's NUL and is not copied to `out`.
  char head[61];
  std::snprintf(head, sizeof head, "%-16s%-12s%-6s%-6s%-8s%-10s`\n", std::string(name).c_str(), "0", "0", "0", "100644",
                size_field.c_str());
  std::string out(head, 60);
  out.append(data);
  if (data.size() % 2) out += '\n';
  return out;
}

// A package written by hand: debian-binary, then data.tar.xz of `files`.
std::string HandDeb(const std::vector<at::File>& files, uint32_t dict = 1 << 20) {
  return "!<arch>\n" + ArMember("debian-binary", "2.0\n") + ArMember("data.tar.xz", at::Xz(at::Tar(files), dict));
}

// `deb` grown to exactly `size` bytes by a trailing member.
std::string PadDeb(std::string deb, size_t size) {
  // The 60 is the new member's own header. An even `size` comes out exact, since ArMember ends on
  // an even offset; an odd one would get a pad byte on top. `size` must be at least deb.size() +
  // 60, or the unsigned subtraction wraps.
  deb += ArMember("zz-padding", std::string(size - deb.size() - 60, 'p'));
  return deb;
}

// GoogleTest builds a new fixture for each test, so tests share no stored files. Within a test,
// removing Dir() before Pinned gives an empty catalogue; reopening without that shows what was
// persisted.
class VendorTest : public ::testing::Test {
 protected:
  // The fatal ASSERT macros need a function returning void, so a failure is recorded and null
  // returned for the caller to check.
  std::unique_ptr<Catalog> OpenWith(SyncOptions sync) {
    auto c = Open(Dir(), std::move(sync));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // A catalogue that accepts exactly `katusha` and the Sindoh `archives`.
  std::unique_ptr<Catalog> Pinned(std::string_view katusha,
                                  const std::vector<std::pair<std::string, std::string>>& sindoh = {}) {
    // The digests are taken over the test's own bytes, so importing the same bytes passes the
    // digest check. Without `sindoh` the default manifest stays in place.
    SyncOptions sync;
    sync.katusha.sha256 = base::SHA256Hex(katusha);
    if (!sindoh.empty()) sync.sindoh.manifest = testing::SindohManifest(sync.sindoh.host, sindoh);
    return OpenWith(sync);
  }
  std::string Dir() const { return tmp_.File("ppds"); }
  std::string Deb(const std::vector<at::File>& files) {
    auto deb = testing::Deb(tmp_.path(), files);
    EXPECT_TRUE(deb) << deb.error().message();
    return deb ? *deb : "";
  }

  peers::TempDir tmp_;
};

TEST_F(VendorTest, KatushaImportStoresPackagesAndReplacesItsProfiles) {
  // The two PPDs differ in the case of their extension, and the second names no maker; both must
  // be stored and found under the Cyrillic maker name.
  std::string universal = Deb({at::File("usr/share/ppd/katusha/m6500.ppd", PPDText("Katusha", "M6500")),
                               at::File("usr/share/ppd/katusha/P3300.PPD", PPDText("", "P3300")),
                               at::File("usr/share/doc/katusha/readme.txt", "docs")});
  std::string m130 = Deb({at::File("usr/share/doc/m130/readme.txt", "no PPD here")});
  // The last two entries hold the same PPDs but must be passed over: one lacks the "katusha-"
  // prefix, the other ends in ".DEB". The m130 package is kept although it has no PPD.
  std::string zip = testing::KatushaZip({{"packages/katusha-mfp-driver-universal-amd64.deb", universal},
                                         {"packages/katusha-mfp-driver-m130-series-amd64.deb", m130},
                                         {"packages/other.deb", universal},
                                         {"packages/katusha-upper.DEB", universal}});
  auto c = Pinned(zip);
  ASSERT_TRUE(c);
  // The operand after << runs only when the assertion fails, so a successful import happens once
  // here; a failing one is repeated to get its text.
  ASSERT_TRUE(c->ImportKatusha(zip)) << c->ImportKatusha(zip).error().message();
  VendorStatus st = c->KatushaStatus();
  EXPECT_EQ(st.count, 2);
  EXPECT_EQ(st.sha256, base::SHA256Hex(zip));
  EXPECT_EQ(st.source, DefaultKatushaPins().url);
  auto found = c->Search("", "Катюша");
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> files;
  for (const auto& p : found) {
    EXPECT_EQ(p.source, kKatushaSource);
    files.insert(p.filename);
    EXPECT_EQ(Mode(Dir() + "/" + p.id + ".ppd"), 0600);
  }
  EXPECT_EQ(files, (std::set<std::string>{"P3300.PPD", "m6500.ppd"}));
  EXPECT_EQ(Mode(Dir() + "/katusha-packages"), 0700);
  EXPECT_EQ(Names(Dir() + "/katusha-packages"),
            (std::set<std::string>{"katusha-mfp-driver-m130-series-amd64.deb", "katusha-mfp-driver-universal-amd64.deb"}));
  EXPECT_EQ(Mode(Dir() + "/katusha-source-" + st.sha256 + ".zip"), 0600);

  auto pkg = c->KatushaPackage("katusha-mfp-driver-universal-amd64.deb");
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(*pkg, Dir() + "/katusha-packages/katusha-mfp-driver-universal-amd64.deb");
  EXPECT_FALSE(c->KatushaPackage("katusha-mfp-driver-m247-series-amd64.deb"));  // not in the archive
  // Vectors compare in order: universal comes before m130, against the alphabet, which the set of
  // names above could not show.
  EXPECT_EQ(c->KatushaPackages(), (std::vector<std::string>{"katusha-mfp-driver-universal-amd64.deb",
                                                            "katusha-mfp-driver-m130-series-amd64.deb"}));
  // The path names a file that the import has just written, so ENOENT shows that the name itself
  // is refused, not that the file is absent.
  auto fifth = c->KatushaPackage("../katusha-source-" + st.sha256 + ".zip");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().code(), ENOENT);

  // Again: the same two profiles, none left over; after a restart they come
  // from the vendor index.
  ASSERT_TRUE(c->ImportKatusha(zip));
  // Two and not four: a second Katusha import replaces the first, whereas Sindoh imports add up.
  EXPECT_EQ(c->KatushaStatus().count, 2);
  EXPECT_EQ(c->Status().count, 2);
  // The first catalogue is closed before the second opens the same directory, so the counts below
  // can only come from disk.
  c.reset();
  auto reopened = Pinned(zip);
  EXPECT_EQ(reopened->KatushaStatus().count, 2);
  EXPECT_EQ(reopened->Search("P3300", "").size(), 1u);
}

// One archive for each way to fail, from the digest down to the PPD text, each tried on an emptied
// store.
TEST_F(VendorTest, KatushaRefusals) {
  std::string good = Deb({at::File("usr/share/ppd/a.ppd", PPDText("Katusha", "A"))});
  struct Case {
    std::string name;
    std::string zip;
    std::string error;  // the whole text, or its beginning when it ends in "*"
    // False pins the digest of other bytes, so the digest check must refuse the archive; true
    // means that the error has to come from another check.
    bool pin = true;
  };
  std::string whole = testing::KatushaZip({{"packages/katusha-a.deb", good}});
  std::vector<Case> cases = {
      {"wrong digest", whole, "контрольная сумма пакета Катюша изменилась; требуется проверка новой версии", false},
      {"truncated archive", whole.substr(0, whole.size() / 2), "zip: *"},
      {"package path with ..", testing::KatushaZip({{"packages/katusha-x/../../a.deb", good}}),
       "vendor archive member path contains \"..\""},
      {"PPD path with ..",
       testing::KatushaZip({{"packages/katusha-a.deb", HandDeb({at::File("usr/../../a.ppd", PPDText("K", "A"))})}}),
       "vendor archive member path contains \"..\""},
      {"not a deb", testing::KatushaZip({{"packages/katusha-a.deb", "PK not an ar archive"}}), "invalid deb header"},
      {"member larger than the package",
       testing::KatushaZip({{"packages/katusha-a.deb", "!<arch>\n" + ArMember("data.tar.xz", "short", "999")}}),
       "invalid deb size"},
      {"no PPD at all", testing::KatushaZip({{"packages/katusha-a.deb", Deb({at::File("usr/doc/x", "x")})}}),
       "vendor archive contains no PPDs"},
      {"PPD that does not parse",
       testing::KatushaZip({{"packages/katusha-a.deb", HandDeb({at::File("a.ppd", "not a PPD")})}}),
       "invalid PPD header"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    fs::remove_all(Dir());
    auto c = Pinned(cs.pin ? cs.zip : "another archive");
    ASSERT_TRUE(c);
    base::Status st = c->ImportKatusha(cs.zip);
    ASSERT_FALSE(st);
    // rfind from position 0 can match only at the start, so "zip: *" accepts a text that begins
    // with "zip: ", whatever follows.
    if (cs.error.back() == '*')
      EXPECT_EQ(st.error().message().rfind(cs.error.substr(0, cs.error.size() - 1), 0), 0u) << st.error().message();
    else
      EXPECT_EQ(st.error().message(), cs.error);
    EXPECT_EQ(c->KatushaStatus().count, 0);
    EXPECT_FALSE(fs::exists(Dir() + "/vendor-katusha.json"));
  }
  // The refused digest wrote nothing at all.
  fs::remove_all(Dir());
  auto c = Pinned("another archive");
  ASSERT_FALSE(c->ImportKatusha(whole));
  EXPECT_TRUE(Names(Dir()).empty());
}

// The caps are tried from the outside in: package, tar entry, single PPD, all PPDs, xz dictionary.
// Where a cap has two cases, the first sits exactly on it and must pass.
TEST_F(VendorTest, KatushaCaps) {
  std::string ppd = PPDText("Katusha", "Cap");
  std::string small = HandDeb({at::File("a.ppd", ppd)});
  // A package of exactly 16 MiB is taken, one byte more is refused.
  for (size_t size : {16 * MiB, 16 * MiB + 2}) {
    SCOPED_TRACE(size);
    fs::remove_all(Dir());
    std::string deb = PadDeb(small, size);
    if (size > 16 * MiB) deb.pop_back();  // odd sizes need no pad byte: 16 MiB + 1
    std::string zip = testing::KatushaZip({{"packages/katusha-big.deb", deb}});
    auto c = Pinned(zip);
    base::Status st = c->ImportKatusha(zip);
    if (size == 16 * MiB) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "invalid vendor package");
    }
  }

  // 10,000 tar headers of a ".tar" entry are read, the rest passed over.
  for (uint64_t fillers : {uint64_t{9999}, uint64_t{10000}}) {
    SCOPED_TRACE(fillers);
    fs::remove_all(Dir());
    std::string tar = at::TarOfEmptyFiles(fillers);
    // Two 512-byte zero blocks end a tar. Left in, they would stop the reader before the appended
    // package in both cases.
    tar.resize(tar.size() - 1024);  // drop its end marker
    // The package's header is number fillers + 1: the 10,000th after 9,999 fillers, which is read,
    // or the 10,001st after 10,000, which is not.
    tar += at::Tar({at::File("packages/katusha-a.deb", small)});
    std::string zip = at::Zip({at::File("driver.tar", tar)});
    auto c = Pinned(zip);
    base::Status st = c->ImportKatusha(zip);
    if (fillers < 10000) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "vendor archive contains no PPDs");
    }
  }

  // At most 64 MiB of one ".tar" entry is read: a package whose header is
  // the last block inside the cap is cut off.
  {
    fs::remove_all(Dir());
    // The filler takes 512 bytes of header and 64 MiB - 1024 of data, a multiple of 512 that needs
    // no padding, so it ends at 64 MiB - 512. The package's header fills the remaining 512 bytes
    // and its data starts at the cap.
    std::string tar = at::UstarHeader("filler", 64 * MiB - 1024) + std::string(64 * MiB - 1024, '\0');
    tar += at::Tar({at::File("packages/katusha-a.deb", small)});
    std::string zip = at::Zip({at::File("driver.tar", tar)});
    auto c = Pinned(zip);
    base::Status st = c->ImportKatusha(zip);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid vendor package");
  }

  // One PPD up to 4 MiB; all PPDs of a package up to 16 MiB.
  std::string head = PPDText("Katusha", "Big");
  // `n` must not be less than the length of the PPD text, or the unsigned count of '%' wraps.
  auto sized = [&](std::string_view model, size_t n) {
    std::string p = PPDText("Katusha", model);
    return p + std::string(n - p.size(), '%');
  };
  struct Case {
    std::vector<at::File> files;
    const char* error;
  };
  // An empty `error` means success. Four PPDs of 4 MiB make exactly 16 MiB; the fifth adds one
  // byte, far under the cap for a single PPD, so only the total can refuse it.
  std::vector<Case> cases = {
      {{at::File("a.ppd", sized("A", 4 * MiB))}, ""},
      {{at::File("a.ppd", sized("A", 4 * MiB + 1))}, "invalid vendor PPD"},
      {{at::File("a.ppd", sized("A", 4 * MiB)), at::File("b.ppd", sized("B", 4 * MiB)),
        at::File("c.ppd", sized("C", 4 * MiB)), at::File("d.ppd", sized("D", 4 * MiB))},
       ""},
      {{at::File("a.ppd", sized("A", 4 * MiB)), at::File("b.ppd", sized("B", 4 * MiB)),
        at::File("c.ppd", sized("C", 4 * MiB)), at::File("d.ppd", sized("D", 4 * MiB)), at::File("e.ppd", "*")},
       "too much vendor PPD data"},
  };
  for (const Case& cs : cases) {
    auto ppds = debPPDs(HandDeb(cs.files));
    if (*cs.error) {
      ASSERT_FALSE(ppds);
      EXPECT_EQ(ppds.error().message(), cs.error);
    } else {
      ASSERT_TRUE(ppds) << ppds.error().message();
      EXPECT_EQ(ppds->size(), cs.files.size());
    }
  }
  // A dictionary over 16 MiB is refused before it is allocated.
  auto big_dict = debPPDs(HandDeb({at::File("a.ppd", head)}, 32 * MiB));
  ASSERT_FALSE(big_dict);
  EXPECT_TRUE(base::Is(big_dict.error(), archive::ErrXzDictionary)) << big_dict.error().message();
}

// A Sindoh series archive: PPDs under CUPS1.2/EN and in nested tar.gz.
std::string SindohZip(std::string_view series, std::vector<at::File> extra = {}) {
  std::string english = "*LanguageVersion: English\n";
  // Two of these four PPDs count. "A" is English and under CUPS1.2/EN; "B" is English in the
  // nested tar, where the directory does not matter. "RU" has the English line but the wrong
  // directory, "C" the right directory but no English line.
  std::vector<at::File> files = {
      at::File(std::string(series) + "/CUPS1.2/EN/a.ppd", PPDText("Sindoh", std::string(series) + " A", english)),
      at::File(std::string(series) + "/CUPS1.2/RU/a.ppd",
               PPDText("Sindoh", std::string(series) + " RU", english)),
      at::File(std::string(series) + "/CUPS1.2/EN/c.ppd", PPDText("Sindoh", std::string(series) + " C")),
      at::File(std::string(series) + "/linux.tar.gz",
               at::Gzip(at::Tar({at::File("deep/any/b.PPD", PPDText("SINDOH", std::string(series) + " B", english))}))),
  };
  for (auto& f : extra) files.push_back(std::move(f));
  return at::Zip(files);
}

TEST_F(VendorTest, SindohImportsAddUp) {
  std::string one = SindohZip("D710"), two = SindohZip("N500");
  std::string shared = PPDText("Sindoh", "Shared", "*LanguageVersion: English\n");
  std::string three = SindohZip("N800", {at::File("x/CUPS1.2/EN/shared.ppd", shared)});
  // One manifest pins all three archives from the start, so the catalogue need not be reopened
  // between imports.
  auto c = Pinned("", {{"1.zip", one}, {"2.zip", two}, {"3.zip", three}});
  ASSERT_TRUE(c);
  // The shared PPD came first from OpenPrinting and keeps that label.
  std::string op = at::Gzip(at::Tar({at::File("db/shared.ppd", shared)}));
  // This import must come before the Sindoh ones, because the label belongs to the source that
  // stored the PPD first.
  archive::MemoryReader r(op);
  ASSERT_TRUE(c->Import(r));

  ASSERT_TRUE(c->ImportSindoh(one));
  EXPECT_EQ(c->SindohStatus().count, 2);
  std::set<std::string> models;
  for (const auto& p : c->Search("", "sindoh")) {
    // The nested PPD writes its maker as "SINDOH", so this holds only if the catalogue brings both
    // spellings into one form.
    EXPECT_EQ(p.manufacturer, "Sindoh");
    if (p.source != kSindohSource) continue;
    models.insert(p.model + "|" + p.filename);
  }
  EXPECT_EQ(models, (std::set<std::string>{"D710 A|a.ppd", "D710 B|b.PPD"}));
  ASSERT_TRUE(c->ImportSindoh(two));
  ASSERT_TRUE(c->ImportSindoh(three));
  VendorStatus st = c->SindohStatus();
  // 2 + 2 + 2: the third archive yields three PPDs, but the shared one stays with OpenPrinting and
  // is not counted.
  EXPECT_EQ(st.count, 6);
  EXPECT_EQ(st.sha256, base::SHA256Hex(testing::SindohManifest(DefaultSindohPins().host,
                                                               {{"1.zip", one}, {"2.zip", two}, {"3.zip", three}})));
  EXPECT_EQ(c->Search("Shared", "")[0].source, kOpenPrintingSource);
  auto index = base::ParseJSON(*base::ReadFile(Dir() + "/vendor-sindoh.json", 1 << 20));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 6u);
  EXPECT_TRUE(fs::exists(Dir() + "/sindoh-source-" + base::SHA256Hex(two) + ".zip"));
  c.reset();
  // The test's own manifest is not passed this time, so the six profiles come from disk and do not
  // depend on those pins.
  EXPECT_EQ(Pinned("")->SindohStatus().count, 6);
}

TEST_F(VendorTest, SindohRefusals) {
  std::string english = "*LanguageVersion: English\n";
  struct Case {
    std::string name;
    std::string zip;
    std::string error;
    bool pin = true;
  };
  std::vector<at::File> many;
  for (int i = 0; i < 10000; ++i) many.emplace_back("f" + std::to_string(i));
  // One PPD of another maker refuses the archive although its two Sindoh PPDs are good. The padded
  // PPD exceeds 4 MiB by the length of its own text. The last case is no ZIP at all, so its size
  // must be checked before it is opened.
  std::vector<Case> cases = {
      {"not pinned", SindohZip("D710"),
       "контрольная сумма пакета Sindoh не подтверждена; требуется проверка новой версии", false},
      {"other maker", SindohZip("D710", {at::File("z/CUPS1.2/EN/o.ppd", PPDText("Other", "O", english))}),
       "unexpected PPD manufacturer in Sindoh archive"},
      {"no English PPD", at::Zip({at::File("d/CUPS1.2/RU/a.ppd", PPDText("Sindoh", "A", english))}),
       "Sindoh archive contains no supported English PPDs"},
      {"path with ..", at::Zip({at::File("d/CUPS1.2/EN/../../a.ppd", PPDText("Sindoh", "A", english))}),
       "vendor archive member path contains \"..\""},
      {"too many entries",
       [&] {
         // A copy, because `many` is needed again below; with the PPD added it has 10,001 entries.
         auto files = many;
         files.emplace_back("d/CUPS1.2/EN/a.ppd", PPDText("Sindoh", "A", english));
         return at::Zip(files);
       }(),
       "too many Sindoh archive entries"},
      {"PPD over 4 MiB",
       at::Zip({at::File("d/CUPS1.2/EN/a.ppd", PPDText("Sindoh", "A", english) + std::string(4 * MiB, '%'))}),
       "Sindoh PPD data exceeds size limit"},
      {"over 32 MiB", std::string(32 * MiB + 1, 'z'), "Sindoh archive exceeds 32 MiB"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    fs::remove_all(Dir());
    auto c = Pinned("", {{"a.zip", cs.pin ? cs.zip : "other"}});
    ASSERT_TRUE(c);
    base::Status st = c->ImportSindoh(cs.zip);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), cs.error);
    EXPECT_EQ(c->SindohStatus().count, 0);
    EXPECT_FALSE(fs::exists(Dir() + "/vendor-sindoh.json"));
  }
  // All PPDs of an archive up to 32 MiB, the dropped ones counted too; a
  // nested tar up to 32 MiB decompressed.
  auto sized = [&](std::string_view model, size_t n) {
    std::string p = PPDText("Sindoh", model, english);
    return p + std::string(n - p.size(), '%');
  };
  // Eight PPDs of 4 MiB make exactly 32 MiB, and the one-byte ninth in `nine` takes the total
  // over.
  std::vector<at::File> eight;
  for (int i = 0; i < 8; ++i)
    eight.emplace_back("d/CUPS1.2/EN/" + std::to_string(i) + ".ppd", sized(std::to_string(i), 4 * MiB));
  auto nine = eight;
  nine.emplace_back("d/CUPS1.2/EN/last.ppd", "*");
  // The filler alone takes 512 bytes more than 32 MiB, so late.ppd lies wholly beyond the cap. The
  // reader must fail there; taking the cut for the end of the tar would lose late.ppd in silence.
  std::string filler_tar = at::UstarHeader("filler", 32 * MiB) + std::string(32 * MiB, '\0');
  filler_tar += at::Tar({at::File("late.ppd", sized("Late", 1000))});
  struct Cap {
    std::string name;
    std::vector<at::File> files;
    const char* error;
  };
  for (const Cap& cs : {Cap{"32 MiB of PPDs", eight, ""}, Cap{"one byte more", nine, "Sindoh PPD data exceeds size limit"},
                        Cap{"nested tar over 32 MiB", {at::File("d/big.tar.gz", at::Gzip(filler_tar))}, "tar: *"}}) {
    SCOPED_TRACE(cs.name);
    auto ppds = sindohPPDs(at::Zip(cs.files));
    if (!*cs.error) {
      ASSERT_TRUE(ppds) << ppds.error().message();
      EXPECT_EQ(ppds->size(), cs.files.size());
    } else if (std::string(cs.error).back() == '*') {
      ASSERT_FALSE(ppds);
      EXPECT_EQ(ppds.error().message().rfind("tar: ", 0), 0u) << ppds.error().message();
    } else {
      ASSERT_FALSE(ppds);
      EXPECT_EQ(ppds.error().message(), cs.error);
    }
  }

  // 10,000 entries are still read.
  fs::remove_all(Dir());
  auto files = many;
  // Replacing the last filler keeps the count at 10,000 and makes the PPD the final entry, so a
  // reader that stopped early would find none.
  files.back() = at::File("d/CUPS1.2/EN/a.ppd", PPDText("Sindoh", "A", english));
  std::string zip = at::Zip(files);
  auto c = Pinned("", {{"a.zip", zip}});
  EXPECT_TRUE(c->ImportSindoh(zip));
}

TEST_F(VendorTest, PinnedManifestIsSound) {
  SindohPins pins = DefaultSindohPins();
  auto archives = sindohArchives(pins.manifest);
  ASSERT_EQ(archives.size(), 8u);
  // The build sets all eight digests or none; without them the addresses
  // are sound all the same.
  EXPECT_EQ(drivers::Pinned(pins), !archives[0].sha256.empty());
  if (!drivers::Pinned(pins)) {
    // Validation refuses a malformed digest, as the last manifest below shows, so well-formed ones
    // are filled in and the list is encoded back; names and addresses are then checked in either
    // build.
    for (auto& a : archives) {
      EXPECT_EQ(a.sha256, "") << a.name;
      a.sha256 = std::string(64, '0');
    }
    pins.manifest = base::EncodeJSONCompact(base::ToJson(archives));
  }
  EXPECT_TRUE(validateSindohManifest(pins));
  EXPECT_EQ(archives[2].name, "D450_D470_D730_D740_D320_CM_Series_ Linux_v40002.0007.zip");
  // The name holds a space after "Series_" and the parsed path must hold it too, so the comparison
  // is made on the decoded path.
  EXPECT_EQ(net::ParseURL(archives[2].url)->path, "/hubfs/site/driver/" + archives[2].name);
  // Refused in turn: an empty list, plain http, a path outside the driver directory, a query, and
  // a digest of two digits.
  for (const std::string& bad : std::vector<std::string>{"[]", "[{\"name\":\"a\",\"url\":\"http://www.sindoh.com/hubfs/site/driver/a\",\"sha256\":\"" +
                                    std::string(64, '0') + "\"}]",
                          "[{\"name\":\"a\",\"url\":\"https://www.sindoh.com/other/a\",\"sha256\":\"" +
                              std::string(64, '0') + "\"}]",
                          "[{\"name\":\"a\",\"url\":\"https://www.sindoh.com/hubfs/site/driver/a?x\",\"sha256\":\"" +
                              std::string(64, '0') + "\"}]",
                          "[{\"name\":\"a\",\"url\":\"https://www.sindoh.com/hubfs/site/driver/a\",\"sha256\":\"00\"}]"}) {
    SCOPED_TRACE(bad);
    pins.manifest = bad;
    EXPECT_FALSE(validateSindohManifest(pins));
  }
}

}  // namespace
}  // namespace zivudez::drivers
