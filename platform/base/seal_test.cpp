/*
 * Runs sealing and key loading against real files in a temporary directory. One test follows a key
 * from creation through sealing, opening and reloading; the other builds unsuitable key files and
 * checks which refusal each one gets.
 */
#include "platform/base/seal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/files.h"

namespace zivudez::base {
namespace {

// mkdtemp replaces the X's in place, so the template is a writable array. The destructor removes
// the directory with everything the test left in it.
struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/zivudez-seal-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(Seal, KeyCreatedPrivateAndRoundTrips) {
  Dir dir;
  std::string path = dir.path + "/smb.key";
  auto sealer = Sealer::LoadOrCreate(path);
  ASSERT_TRUE(sealer) << sealer.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto sealed = sealer->Seal("pa55word", "printer-1");
  ASSERT_TRUE(sealed);
  // Nonce, the 8 bytes of the password, and tag: 36 bytes in all.
  EXPECT_EQ(sealed->size(), 12 + 8 + 16u);
  EXPECT_NE(*sealer->Seal("pa55word", "printer-1"), *sealed) << "fresh nonce per seal";
  EXPECT_EQ(*sealer->Open(*sealed, "printer-1"), "pa55word");
  EXPECT_FALSE(sealer->Open(*sealed, "printer-2")) << "bound to its additional data";
  std::string tampered = *sealed;
  // Bytes 0 to 11 are the nonce, so index 14 is the third ciphertext byte, and flipping one bit
  // there must fail authentication.
  tampered[14] ^= 1;
  EXPECT_FALSE(sealer->Open(tampered, "printer-1"));

  // The same key file reopens to the same key.
  auto again = Sealer::LoadOrCreate(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Open(*sealed, "printer-1"), "pa55word");
}

TEST(Seal, KeyFileRefusals) {
  Dir dir;
  auto make = [&](const std::string& name, size_t size, mode_t mode) {
    std::string p = dir.path + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the mode changes. The explicit chmod makes the mode exact whatever the umask.
    std::ofstream(p) << std::string(size, 'k');
    ::chmod(p.c_str(), mode);
    return p;
  };
  EXPECT_TRUE(LoadOrCreateKey(make("short", 31, 0600)).error().Is(ErrKeyInvalid));
  EXPECT_TRUE(LoadOrCreateKey(make("long", 33, 0600)).error().Is(ErrKeyInvalid));
  EXPECT_TRUE(LoadOrCreateKey(make("shared", 32, 0640)).error().Is(ErrKeyNotPrivate));
  std::string good = make("good", 32, 0600);
  // The target is an acceptable key, so the refusal can only come from the link.
  std::string link = dir.path + "/link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_TRUE(LoadOrCreateKey(link).error().Is(ErrKeyNotPrivate));
  EXPECT_TRUE(LoadOrCreateKey(good));
  // Following links: the target is judged; its size before its mode.
  EXPECT_EQ(*LoadOrCreateKey(link, /*follow_links=*/true), std::string(32, 'k'));
  // This file breaks both rules, and the size error shows which check comes first.
  EXPECT_TRUE(LoadOrCreateKey(make("short-shared", 31, 0640)).error().Is(ErrKeyInvalid));
  EXPECT_TRUE(LoadOrCreateKey(dir.path, /*follow_links=*/true).error().Is(ErrKeyNotPrivate)) << "not a regular file";
}

}  // namespace
}  // namespace zivudez::base
