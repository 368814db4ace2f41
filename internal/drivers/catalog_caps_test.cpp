// The import's caps, each at its value and one over. The big archives are
// streamed from a few shared pieces, so memory stays small.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/drivers/catalog.h"
#include "platform/archive/testing.h"
#include "platform/base/ids.h"

namespace zivudez::drivers {
namespace {

namespace at = archive::testing;
namespace fs = std::filesystem;

// Reads a sequence of borrowed pieces as one stream.
class PiecesReader final : public archive::Reader {
 public:
  void Add(std::string_view piece, size_t times = 1) {
    for (size_t i = 0; i < times; ++i) pieces_.push_back(piece);
  }
  base::Result<size_t> Read(void* buf, size_t n) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) return size_t{0};
    std::string_view& p = pieces_[next_];
    n = std::min(n, p.size());
    std::memcpy(buf, p.data(), n);
    p.remove_prefix(n);
    return n;
  }

 private:
  std::vector<std::string_view> pieces_;
  size_t next_ = 0;
};

// A reader of `n` filler bytes.
class FillerReader final : public archive::Reader {
 public:
  explicit FillerReader(uint64_t n) : left_(n) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    std::memset(buf, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

std::string ValidPPD(std::string_view model) {
  return "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"Caps\"\n*NickName: \"" + std::string(model) + "\"\n";
}

std::string TarEntry(std::string_view name, std::string_view data) {
  return at::UstarHeader(name, data.size()) + std::string(data) + std::string((512 - data.size() % 512) % 512, '\0');
}

class CapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drivers-caps-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto c = Open(dir_);
    ASSERT_TRUE(c) << c.error().message();
    catalog_ = std::move(*c);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Status Import(std::string_view bytes) {
    archive::MemoryReader r(bytes);
    return catalog_->Import(r);
  }
  bool NoTemporaries() {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string()[0] == '.') return false;
    return true;
  }

  std::string dir_;
  std::unique_ptr<Catalog> catalog_;
};

TEST_F(CapsTest, PPDOfFourMiBIsTakenOneMoreIsSkipped) {
  std::string exact = ValidPPD("Exact");
  exact.resize(kMaxPPDBytes, '\n');
  std::string over = ValidPPD("Over");
  over.resize(kMaxPPDBytes + 1, '\n');
  ASSERT_TRUE(Import(at::Gzip(at::Tar({at::File("exact.ppd", exact), at::File("over.ppd.gz", at::Gzip(over))}), 1)));
  EXPECT_EQ(catalog_->Status().count, 1);
  EXPECT_EQ(catalog_->Status().skipped, 1);
  EXPECT_TRUE(catalog_->PPD(base::SHA256Hex(exact)));
}

TEST_F(CapsTest, EntryCount) {
  for (uint64_t entries : {kMaxArchiveEntries, kMaxArchiveEntries + 1}) {
    SCOPED_TRACE(entries);
    std::string tar = TarEntry("first.ppd", ValidPPD("First"));
    tar.reserve(static_cast<size_t>(entries) * 512 + 4096);
    for (uint64_t i = 1; i < entries; ++i) tar += at::UstarHeader("e" + std::to_string(i), 0);
    tar += at::TarEnd();
    auto st = Import(at::Gzip(tar, 1));
    if (entries == kMaxArchiveEntries) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "archive has too many entries");
    }
  }
}

TEST_F(CapsTest, CompressedArchiveSize) {
  // At the cap the copy passes and the bytes are then refused as gzip;
  // one byte more is refused while copying.
  FillerReader exact(kMaxArchiveBytes);
  auto at_cap = catalog_->Import(exact);
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().message(), "gzip: invalid header");
  FillerReader over(kMaxArchiveBytes + 1);
  auto st = catalog_->Import(over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive exceeds 256 MiB");
  EXPECT_TRUE(NoTemporaries());
}

TEST_F(CapsTest, TotalPPDContent) {
  // Entries named .ppd that do not parse count towards the total all the
  // same: a valid PPD, 255 entries of 4 MiB and one that makes up exactly
  // 1 GiB, then the same with one byte more.
  std::string valid = ValidPPD("Valid");
  std::string first = at::Gzip(TarEntry("valid.ppd", valid));
  std::string body = at::Gzip(std::string(kMaxPPDBytes, '\0'), 1);
  std::string header = at::Gzip(at::UstarHeader("filler.ppd", kMaxPPDBytes));
  std::string end = at::Gzip(at::TarEnd());
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    size_t last = kMaxPPDBytes - valid.size() + extra;
    std::string last_entry = at::Gzip(TarEntry("last.ppd", std::string(last, '\0')), 1);
    PiecesReader r;
    r.Add(first);
    for (int i = 0; i < 255; ++i) {
      r.Add(header);
      r.Add(body);
    }
    r.Add(last_entry);
    r.Add(end);
    auto st = catalog_->Import(r);
    if (extra == 0) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(catalog_->Status().skipped, 256);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "PPD content exceeds 1 GiB");
    }
  }
}

TEST_F(CapsTest, DecompressedArchiveSize) {
  // One entry running past 2 GiB of tar stream: the walk is cut there and
  // fails as a truncated archive, so the PPD after it is never reached.
  constexpr uint64_t kChunk = 64 << 20;
  constexpr uint64_t kChunks = (kMaxArchiveDataBytes / kChunk) + 1;
  std::string header = at::Gzip(at::UstarHeader("big.bin", kChunk * kChunks));
  std::string chunk = at::Gzip(std::string(kChunk, '\0'), 1);
  std::string tail = at::Gzip(TarEntry("after.ppd", ValidPPD("After")) + at::TarEnd());
  PiecesReader r;
  r.Add(header);
  r.Add(chunk, kChunks);
  r.Add(tail);
  auto st = catalog_->Import(r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("runcated"), std::string::npos) << st.error().message();
  EXPECT_EQ(catalog_->Status().count, 0);
  EXPECT_TRUE(NoTemporaries());
}

}  // namespace
}  // namespace zivudez::drivers
