// Fixtures shared by the job store's tests: temporary data directories,
// generated documents, and a store on the back end a test runs on.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/queue/store.h"

extern char** environ;

namespace zivudez::queue::testing {

// A directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/queue-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `n` bytes of `fill`, generated as they are read.
inline Reader PatternReader(int64_t n, char fill = 'x') {
  auto left = std::make_shared<int64_t>(n);
  return [left, fill](void* buf, size_t want) -> base::Result<size_t> {
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), *left));
    std::memset(buf, fill, take);
    *left -= static_cast<int64_t>(take);
    return take;
  };
}

// Runs a program with a fixed argument vector; returns its exit status, or
// -1 when it could not start.
inline int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names in a spool directory: documents ("<id>.data") and leftovers,
// with the intakes' marks in place of their directory (".uploads/<id>"),
// so that a mark left behind shows as one.
inline std::vector<std::string> SpoolNames(const std::string& spool) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
    const std::string name = e.path().filename().string();
    if (name != ".uploads" || !e.is_directory()) {
      out.push_back(name);
      continue;
    }
    for (const auto& m : std::filesystem::directory_iterator(e.path(), ec))
      out.push_back(name + "/" + m.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zivudez::queue::testing
