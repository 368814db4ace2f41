// zivudez-ppds run as a program: it fills a catalogue directory that the
// catalogue then opens and searches as the daemon does at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "platform/base/ids.h"
#include "tests/support/build_paths.h"

namespace zivudez {
namespace {

namespace at = archive::testing;
namespace fs = std::filesystem;
using drivers::testing::PPDText;

const std::string kTool = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudez-ppds";
// The same tool built to take its Katusha digest and Sindoh manifest from the environment. kTool
// ignores those variables, so only this one can import archives made here.
const std::string kTestTool = std::string(ZIVUDEZ_BINARY_DIR) + "/testbin/zivudez-ppds-testpins";

// Each test runs the tool as a separate process on files under its own tmp_ and judges it by exit
// status, output and what it leaves on disk.
class PPDsTool : public ::testing::Test {
 protected:
  // Puts the tool's path in front of the arguments as the program to start. A run that fails to
  // start fails the test but still yields an empty ProgramRun, so the callers can read status and
  // output without a check.
  peers::ProgramRun Run(std::vector<std::string> args, const std::string& tool = kTool) {
    args.insert(args.begin(), tool);
    auto run = peers::RunProgram(args, "", std::chrono::seconds(60));
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : peers::ProgramRun{};
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.File(name);
    // The stream is a temporary, closed and flushed at the end of this statement, so the tool sees
    // the whole file once the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Opens the catalogue in the test process with the default pins. It returns null after a
  // reported failure, so check the result before using it.
  std::unique_ptr<drivers::Catalog> OpenDir(const std::string& dir) {
    auto c = drivers::Open(dir);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  peers::TempDir tmp_;
};

TEST_F(PPDsTool, CommandLine) {
  // The version is printed before any import starts, so the other options have no effect and the
  // directory x is not created.
  auto version = Run({"-dir", tmp_.File("x"), "-katusha", "-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("Zivudez ", 0), 0u) << version.output;
  EXPECT_FALSE(fs::exists(tmp_.File("x")));

  struct Case {
    std::vector<std::string> args;
    int status;
    // Empty means that only the status is compared, as for the missing archive, whose message
    // carries a path and a system error.
    std::string output;
  };
  // The first case breaks two rules and shows that the missing archive is reported first. The
  // second adds a path to reach the vendor check, which comes before any file is opened, so a.zip
  // need not exist. Neither gets as far as the catalogue directory, so they can leave out -dir.
  for (const Case& cs : {Case{{"-katusha", "-sindoh"}, 1, "specify -archive PATH\n"},
                         Case{{"-katusha", "-sindoh", "-archive", "a.zip"}, 1, "choose only one vendor\n"},
                         Case{{"-dir", tmp_.File("d"), "-archive", tmp_.File("missing.tar.gz")}, 1, ""}}) {
    auto run = Run(cs.args);
    EXPECT_EQ(run.status, cs.status) << run.output;
    if (!cs.output.empty()) {
      EXPECT_EQ(run.output, cs.output);
    }
  }
  // A command line that does not parse exits with 2 and lists the options, while a failed import
  // exits with 1.
  auto bad = Run({"-no-such-option"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("catalog directory"), std::string::npos) << bad.output;
}

TEST_F(PPDsTool, FillsADirectoryTheCatalogueOpens) {
  std::string dir = tmp_.File("new/ppds");
  std::string english = "*LanguageVersion: English\n";
  std::string sindoh = at::Zip({at::File("s/CUPS1.2/EN/s.ppd", PPDText("Sindoh", "Sindoh S", english))});
  // The Katusha fixture is nested: a PPD inside a .deb inside a ZIP.
  auto deb = drivers::testing::Deb(tmp_.path(), {at::File("usr/share/ppd/k.ppd", PPDText("Katusha", "Katusha K"))});
  ASSERT_TRUE(deb) << deb.error().message();
  std::string katusha = drivers::testing::KatushaZip({{"packages/katusha-mfp-driver-universal-amd64.deb", *deb}});

  // The program's own pins refuse these archives and leave no index: a
  // build without the digests says so.
  auto refused = Run({"-dir", dir, "-katusha", "-archive", Save("k.zip", katusha)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, drivers::Pinned(drivers::DefaultKatushaPins())
                                ? "контрольная сумма пакета Катюша изменилась; требуется проверка новой версии\n"
                                : "pinned digest not set in this build\n");
  struct stat st {};
  // The directory exists despite the refusal because the tool opens the catalogue before it reads
  // the archive.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dir + "/vendor-katusha.json"));

  // The test build takes pins over the fixtures from its environment.
  ::setenv("ZIVUDEZ_TEST_KATUSHA_SHA256", base::SHA256Hex(katusha).c_str(), 1);
  // The environment replaces only the manifest, so the entries must use the host from the default
  // pins.
  std::string manifest = drivers::testing::SindohManifest(drivers::DefaultSindohPins().host, {{"s.zip", sindoh}});
  ::setenv("ZIVUDEZ_TEST_SINDOH_MANIFEST", manifest.c_str(), 1);
  auto k = Run({"-dir", dir, "-katusha", "-archive", Save("k.zip", katusha)}, kTestTool);
  auto s = Run({"-dir", dir, "-sindoh", "-archive", Save("s.zip", sindoh)}, kTestTool);
  ::unsetenv("ZIVUDEZ_TEST_KATUSHA_SHA256");
  ::unsetenv("ZIVUDEZ_TEST_SINDOH_MANIFEST");
  EXPECT_EQ(k.status, 0) << k.output;
  // A vendor import returns before the summary line, so success prints nothing.
  EXPECT_EQ(k.output, "");
  EXPECT_EQ(s.status, 0) << s.output;

  // OpenPrinting: the summary counts the vendor profiles too.
  std::string op = at::Gzip(at::Tar({at::File("db/hp.ppd", PPDText("HP", "HP LaserJet")),
                                     at::File("db/bad.ppd", "not a PPD")}));
  std::string path = Save("foomatic.tar.gz", op);
  auto o = Run({"-dir", dir, "-archive", path});
  EXPECT_EQ(o.status, 0) << o.output;
  // The three are Katusha K, Sindoh S and HP LaserJet; bad.ppd is the one skipped. The digest is
  // that of the compressed archive, not of the tar inside.
  EXPECT_EQ(o.output, "Indexed 3 PPDs; skipped 1; source SHA-256 " + base::SHA256Hex(op) + "\n");

  auto catalog = OpenDir(dir);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Status().count, 3);
  ASSERT_EQ(catalog->Search("laserjet", "").size(), 1u);
  // The fixture spells the maker in Latin letters, yet the search has to find it under the
  // Cyrillic name.
  ASSERT_EQ(catalog->Search("", "Катюша").size(), 1u);
  EXPECT_EQ(catalog->Search("", "Катюша")[0].source, drivers::kKatushaSource);
  ASSERT_EQ(catalog->Search("sindoh s", "").size(), 1u);
  EXPECT_TRUE(catalog->PPD(catalog->Search("laserjet", "")[0].id));

  auto empty = Run({"-dir", dir, "-archive", Save("empty.tar.gz", at::Gzip(at::Tar({at::File("x.txt", "x")})))});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.output, "archive contains no valid PPD files\n");
  // The failed import must leave the earlier index in place, so all three profiles are still
  // there.
  EXPECT_EQ(OpenDir(dir)->Status().count, 3);
}

}  // namespace
}  // namespace zivudez
