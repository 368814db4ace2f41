/*
 * Checks the decompressing readers and the archive walker against archives that the testing
 * helpers build in memory. Small Reader doubles shape the input into short reads or failures, and
 * ReadAll drains whatever reader is under test. Limits are probed at the exact value and one step
 * past it. Sources are locals declared before the readers that use them, because the readers keep
 * references to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/archive/compress.h"
#include "platform/archive/reader.h"
#include "platform/archive/testing.h"

namespace zivudez::archive {
namespace {

using testing::File;

// Hands out the data a few bytes at a time, so decoders meet short reads.
class TrickleReader final : public Reader {
 public:
  explicit TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    // Once the data is used up this is 0, which readers take as the end of the stream.
    size_t k = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Fails on the first read with a text libarchive would not produce, so a test can tell a passed-on
// error from a rewritten one.
class FailingReader final : public Reader {
 public:
  base::Result<size_t> Read(void*, size_t) override { return base::Error::New("disk on fire"); }
};

// Repeatable bytes that hardly compress: the fixed seed gives the same string for the same length,
// so a test can call it again for the expected value. The uint32_t arithmetic wraps by definition,
// and the top byte is used because the low bits of such a generator repeat quickly.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The 1 GiB cap is far above any data used here, so it never decides a result.
base::Result<std::string> ReadAll(Reader& r) { return ReadCapped(r, size_t{1} << 30); }

TEST(ReadCapped, AtCapPassesOneOverIsRefused) {
  std::string data = Pattern(1000);
  MemoryReader exact(data);
  auto got = ReadCapped(exact, 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);
  MemoryReader over(data);
  auto refused = ReadCapped(over, 999);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTooLarge));
}

TEST(Gzip, DecodesShortReadsAndConcatenatedMembers) {
  std::string a = Pattern(200000), b = "second member";
  std::string gz = testing::Gzip(a) + testing::Gzip(b);
  // Seven bytes is less than the ten-byte gzip header, so even a header is spread over several
  // reads.
  TrickleReader src(gz, 7);
  auto r = GzipReader::Open(src);
  ASSERT_TRUE(r) << r.error().message();
  auto got = ReadAll(**r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, a + b);
}

TEST(Gzip, Refusals) {
  std::string gz = testing::Gzip(Pattern(10000));
  struct Case {
    const char* name;
    std::string data;
    // Tells whether Open must refuse the data or the error may only appear while reading.
    bool at_open;
    const char* want;  // text, or "" for ErrTruncated
  };
  std::string bad_crc = gz;
  // A gzip member ends with four bytes of CRC-32 and four of length, so this flips a bit in the
  // third CRC byte. The data still inflates, and only the final check fails.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::vector<Case> cases = {
      {"not gzip", "PK\3\4 something", true, "gzip: invalid header"},
      {"empty", "", true, "gzip: invalid header"},
      {"cut short", gz.substr(0, gz.size() / 2), false, ""},
      {"checksum", bad_crc, false, "gzip: incorrect data check"},
      {"trailing garbage", gz + "garbage", false, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader src(c.data);
    auto r = GzipReader::Open(src);
    base::Error err;
    if (!r) {
      err = r.error();
    } else {
      // Errors near the end show up only when the whole stream is drained.
      auto got = ReadAll(**r);
      ASSERT_FALSE(got);
      err = got.error();
    }
    EXPECT_EQ(!r, c.at_open);
    if (*c.want == '\0') {
      EXPECT_TRUE(base::Is(err, ErrTruncated)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(Xz, DictionaryLimit) {
  // Smaller than each dictionary below, so a refusal follows from the size the header declares and
  // not from the amount of data.
  std::string data = Pattern(300000);
  constexpr uint32_t kMiB = 1 << 20;
  // xz headers round dictionaries to 2^n or 3*2^(n-1): 16 MiB is the limit
  // itself, 24 MiB the next size a header can name.
  for (auto [dict, ok] : {std::pair{16 * kMiB, true}, std::pair{24 * kMiB, false}, std::pair{1 * kMiB, true}}) {
    SCOPED_TRACE(dict);
    std::string xz = testing::Xz(data, dict);
    TrickleReader src(xz, 5);
    auto r = XzReader::Open(src, 16 * kMiB);
    // Open does not look at the stream, so even an oversized dictionary is refused only by the
    // first reads.
    ASSERT_TRUE(r);
    auto got = ReadAll(**r);
    if (ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrXzDictionary)) << got.error().message();
    }
  }
}

TEST(Xz, TruncatedAndForeignData) {
  std::string xz = testing::Xz(Pattern(50000), 1 << 20);
  // The ten missing bytes belong to the 12-byte stream footer: the data is complete, but the
  // stream is not.
  MemoryReader cut(std::string_view(xz).substr(0, xz.size() - 10));
  auto r = XzReader::Open(cut, 16 << 20);
  ASSERT_TRUE(r);
  auto got = ReadAll(**r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTruncated)) << got.error().message();

  MemoryReader foreign("definitely not xz");
  auto r2 = XzReader::Open(foreign, 16 << 20);
  ASSERT_TRUE(r2);
  auto got2 = ReadAll(**r2);
  ASSERT_FALSE(got2);
  EXPECT_EQ(got2.error().message(), "xz: invalid header");
}

TEST(Tar, WalksEntriesOfEveryTypeAndSkipsGlobalHeader) {
  // More than the walker's 64 KiB buffer, so this entry's data needs several callbacks.
  std::string big = Pattern(100000);
  std::string tar = testing::Tar(
      {
          {"top/", "", File::Type::kDirectory, ""},
          {"top/a.ppd", big, File::Type::kRegular, ""},
          {"top/link", "", File::Type::kSymlink, "a.ppd"},
          {"top/hard", "", File::Type::kHardlink, "top/a.ppd"},
          {"top/" + std::string(150, 'n') + ".PPD", "long name", File::Type::kRegular, ""},
      },
      "52b7e0b5f1c1f0d4");
  std::string gz = testing::Gzip(tar);
  MemoryReader src(gz);
  auto g = GzipReader::Open(src);
  ASSERT_TRUE(g);
  auto w = Walker::OpenTar(**g);
  ASSERT_TRUE(w) << w.error().message();
  std::vector<std::pair<std::string, Entry::Type>> seen;
  std::string a_data, long_data;
  while (true) {
    auto e = (*w)->Next();
    ASSERT_TRUE(e) << e.error().message();
    if (!*e) break;
    seen.emplace_back((*e)->name, (*e)->type);
    // Data has to be taken before the next call to Next, which skips what is left of it.
    if ((*e)->name == "top/a.ppd") a_data = *ReadAll(**w);
    // Only the long entry qualifies: 4 + 150 + 4 = 158 characters, more than the 100 bytes of a
    // tar header's name field.
    if ((*e)->name.size() > 100) long_data = *ReadAll(**w);
  }
  using T = Entry::Type;
  std::vector<std::pair<std::string, Entry::Type>> want = {{"top/", T::kDirectory},
                                                           {"top/a.ppd", T::kRegular},
                                                           {"top/link", T::kSymlink},
                                                           {"top/hard", T::kOther},
                                                           {"top/" + std::string(150, 'n') + ".PPD", T::kRegular}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(a_data, big);
  EXPECT_EQ(long_data, "long name");
  // Directories and links count as well as files.
  EXPECT_EQ((*w)->entries(), 5u);
}

// Ten entries pass a limit of 10 in both modes. With a limit of 9, one mode fails on the tenth
// header and the other reports a normal end.
TEST(Tar, EntryLimitFailsOrEndsAtOneOver) {
  std::string tar = testing::TarOfEmptyFiles(10);
  for (bool fail : {true, false}) {
    for (auto [limit, ok] : {std::pair{10u, true}, std::pair{9u, false}}) {
      SCOPED_TRACE(std::to_string(limit) + (fail ? " fail" : " stop"));
      MemoryReader src(tar);
      auto w = Walker::OpenTar(src, {.max_entries = limit, .fail_on_limit = fail});
      ASSERT_TRUE(w);
      base::Error err;
      int n = 0;
      while (true) {
        auto e = (*w)->Next();
        if (!e) {
          err = e.error();
          break;
        }
        if (!*e) break;
        ++n;
      }
      // Both modes hand out the full allowance before they stop.
      EXPECT_EQ(n, static_cast<int>(limit));
      EXPECT_EQ(!err.ok(), !ok && fail);
      if (err) {
        EXPECT_EQ(err.message(), "archive has too many entries");
      }
    }
  }
}

TEST(Tar, CapOnDecompressedStreamTruncatesTheArchive) {
  std::string tar = testing::Tar({File{"a", Pattern(5000)}, File{"b", Pattern(5000)}});
  MemoryReader src(tar);
  // With plain headers an entry takes 512 bytes plus 5000 padded to 5120, so the second one's data
  // starts at 6144 and the cut at 7000 falls inside it.
  LimitReader capped(src, 7000);
  auto w = Walker::OpenTar(capped);
  ASSERT_TRUE(w);
  base::Error err;
  // The cut may be noticed by Next or while reading data, so either error ends the loop; a clean
  // end leaves `err` empty and fails the test.
  while (!err) {
    auto e = (*w)->Next();
    if (!e) {
      err = e.error();
      break;
    }
    if (!*e) break;
    auto data = ReadAll(**w);
    if (!data) err = data.error();
  }
  ASSERT_TRUE(err) << "the cut archive read to its end";
  // Leaves out the first letter to match either capitalisation.
  EXPECT_NE(err.message().find("runcated"), std::string::npos) << err.message();
}

TEST(Tar, SourceErrorsComeBackAsTheyAre) {
  FailingReader src;
  auto w = Walker::OpenTar(src);
  // Whether the source is first read on opening or by Next is left open; the text must be the
  // same.
  base::Error err = w ? (*w)->Next().error() : w.error();
  EXPECT_EQ(err.message(), "disk on fire");
}

TEST(Zip, WalksEntriesFromMemory) {
  std::string zip = testing::Zip({{"d/", "", File::Type::kDirectory, ""}, File{"d/x.tar", Pattern(3000)}, File{"y.txt", "yy"}});
  // Two of three entries are allowed, so the third call has to fail.
  auto w = Walker::OpenZip(zip, {.max_entries = 2, .fail_on_limit = true});
  ASSERT_TRUE(w) << w.error().message();
  auto e1 = (*w)->Next();
  ASSERT_TRUE(e1 && *e1);
  EXPECT_EQ((*e1)->type, Entry::Type::kDirectory);
  auto e2 = (*w)->Next();
  ASSERT_TRUE(e2 && *e2);
  EXPECT_EQ((*e2)->name, "d/x.tar");
  EXPECT_EQ(*ReadAll(**w), Pattern(3000));
  auto e3 = (*w)->Next();
  ASSERT_FALSE(e3);
  EXPECT_TRUE(base::Is(e3.error(), ErrTooManyEntries));

  auto bad = Walker::OpenZip("not a zip at all");
  // Junk may be refused on opening or by the first Next, and the wording is not fixed.
  base::Error err = bad ? (*bad)->Next().error() : bad.error();
  EXPECT_TRUE(err);
}

TEST(BaseName, LastElement) {
  EXPECT_EQ(BaseName("a/b/c.ppd"), "c.ppd");
  EXPECT_EQ(BaseName("c.ppd"), "c.ppd");
  EXPECT_EQ(BaseName("a/b/"), "b");
}

}  // namespace
}  // namespace zivudez::archive
