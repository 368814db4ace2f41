/*
 * Checks the ZIP writer by a round trip: entries from files and from memory go into a temporary
 * archive, which is read back through Walker and tested with the unzip program, which must be
 * installed. A second case checks that one failed entry makes the later calls fail. The fixture
 * gives each test its own directory, so both can create the same archive name with O_EXCL.
 */
#include "platform/archive/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/archive/archive.h"
#include "platform/base/files.h"

namespace zivudez::archive {
namespace {

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/zivudez-zip-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Put(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(ZipWriterTest, StoredEntriesReadBackWithoutTimeStamps) {
  // Larger than AddFile's 65536-byte buffer, so it takes at least five reads, with CRC and size
  // carried across them.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  const std::string a = Put("a", big);
  const std::string zip = dir_ + "/out.zip";
  int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ZipWriter w(fd);
  ASSERT_TRUE(w.AddFile("page-001.pdf", a));
  ASSERT_TRUE(w.Add("page-002.pdf", "%PDF-1.4 second"));
  ASSERT_TRUE(w.AddFile("empty", Put("e", "")));
  ASSERT_TRUE(w.Close());
  ::close(fd);

  auto bytes = base::ReadFile(zip, 1 << 24);
  ASSERT_TRUE(bytes);
  // Method, time and date of the first local header are all zero.
  EXPECT_EQ(bytes->substr(8, 6), std::string(6, '\0'));

  auto walker = Walker::OpenZip(*bytes);
  ASSERT_TRUE(walker) << walker.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  while (true) {
    auto entry = (*walker)->Next();
    ASSERT_TRUE(entry) << entry.error().message();
    if (!*entry) break;
    std::string data;
    char buf[8192];
    while (true) {
      auto n = (*walker)->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      data.append(buf, *n);
    }
    got.emplace_back((*entry)->name, data);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "page-001.pdf");
  EXPECT_EQ(got[0].second, big);
  EXPECT_EQ(got[1].second, "%PDF-1.4 second");
  EXPECT_EQ(got[2].second, "");

  // Info-ZIP checks every CRC.
  EXPECT_EQ(std::system(("unzip -tq '" + zip + "' >/dev/null").c_str()), 0);
}

TEST_F(ZipWriterTest, FirstFailureSticks) {
  const std::string zip = dir_ + "/out.zip";
  int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ZipWriter w(fd);
  // The open fails before any header is written, and the calls that follow are valid in
  // themselves, so they fail only through the stored error.
  auto missing = w.AddFile("x", dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(w.Add("y", "data"));
  auto closed = w.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), missing.error().message());
  ::close(fd);
}

}  // namespace
}  // namespace zivudez::archive
