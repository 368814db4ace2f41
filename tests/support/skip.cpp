#include "tests/support/skip.h"

#include <unistd.h>

#include <cstdlib>

namespace zivudez::peers {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  // The system's directories come first: tests run their peers with a fixed
  // system PATH, and a program earlier on the caller's PATH (a version
  // manager's shim) may need an environment the tests do not give it.
  const char* path = std::getenv("PATH");
  const std::string dirs = std::string("/usr/bin:/bin:/usr/sbin:/sbin") + (path ? std::string(":") + path : "");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace zivudez::peers
