// The gateway file's reader over arbitrary contents, written to a private
// file and read back as the start-up reads it, with its own size limit and
// checks. Whatever it accepts is a usable configuration.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/sambaprint/sambaprint.h"

namespace {

const std::string& Path() {
  static const std::string* path = [] {
    static char tmpl[] = "/tmp/zivudez-fuzz-gateway-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(tmpl, ignored);
    });
    return new std::string(std::string(tmpl) + "/gateway.json");
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  auto config = zivudez::sambaprint::Load(Path());
  if (!config) return 0;
  if (config->Socket.empty() || config->Socket[0] != '/' || config->Users.empty()) abort();
  for (const auto& [uid, principal] : config->Users) {
    if (uid.empty() || uid == "0" || uid.find_first_not_of("0123456789") != std::string::npos) abort();
    if (principal.empty()) abort();
  }
  return 0;
}
