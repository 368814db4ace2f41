/*
 * Runs the file helpers against real files and checks contents, modes and leftovers. TempDir gives
 * each test a directory of its own under /tmp and deletes it when the scope ends, so the tests
 * share no state. Write prepares input files with an exact mode, and Entries shows whether a
 * temporary was left behind.
 */
#include "platform/base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace zivudez::base {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp() writes the chosen name over the six X characters, so the template must be a
    // writable array.
    char tmpl[] = "/tmp/zivudez-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

// The stream is a temporary, flushed and closed at the end of its statement; chmod then sets the
// mode regardless of the umask.
void Write(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

TEST(Files, PrivateFileReader) {
  TempDir dir;
  const std::string refusal = "must be a regular private file";
  std::string ok = dir.path() + "/ok";
  Write(ok, "secret", 0600);
  EXPECT_EQ(*ReadPrivateFile(ok, 64, refusal), "secret");

  std::string shared = dir.path() + "/shared";
  Write(shared, "secret", 0640);
  EXPECT_EQ(ReadPrivateFile(shared, 64, refusal).error().message(), refusal);

  std::string big = dir.path() + "/big";
  // 65 bytes is one over the limit of 64 and is refused; the same file passes with a limit of 65,
  // which is inclusive.
  Write(big, std::string(65, 'x'), 0600);
  EXPECT_EQ(ReadPrivateFile(big, 64, refusal).error().message(), refusal);
  EXPECT_TRUE(ReadPrivateFile(big, 65, refusal));

  // A directory can be opened for reading, and mkdtemp() gives it mode 0700, so it is the
  // regular-file check that refuses it.
  EXPECT_EQ(ReadPrivateFile(dir.path(), 64, refusal).error().message(), refusal) << "a directory is not regular";
  auto missing = ReadPrivateFile(dir.path() + "/none", 64, refusal);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

TEST(Files, AtomicReplace) {
  TempDir dir;
  std::string target = dir.path() + "/index.json";
  ASSERT_TRUE(WriteFileAtomic(target, "one"));
  ASSERT_TRUE(WriteFileAtomic(target, "two"));
  EXPECT_EQ(*ReadFile(target, 100), "two");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("three"));
    EXPECT_EQ(dir.Entries().size(), 2u);
    // Dropped without commit: the temporary goes, the target stays.
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"index.json"});
  EXPECT_EQ(*ReadFile(target, 100), "two");
  // A rename that fails (target is a non-empty directory) leaves no temporary.
  std::string blocked = dir.path() + "/blocked";
  ::mkdir(blocked.c_str(), 0700);
  Write(blocked + "/inner", "x", 0600);
  EXPECT_FALSE(WriteFileAtomic(blocked, "data"));
  EXPECT_EQ(dir.Entries().size(), 2u);
}

TEST(Files, PrivateDirEnforcesMode) {
  TempDir dir;
  std::string nested = dir.path() + "/a/b/c";
  ASSERT_TRUE(MakePrivateDir(nested));
  std::string open = dir.path() + "/open";
  ::mkdir(open.c_str(), 0755);
  ASSERT_TRUE(MakePrivateDir(open));
  // The nested directory was created by the call, while the other existed with 0755 and had to be
  // narrowed.
  for (const auto& p : {nested, open}) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

}  // namespace
}  // namespace zivudez::base
