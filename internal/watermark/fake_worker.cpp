// A watermark worker that misbehaves on purpose. The job's title picks the
// misbehaviour; the work order is read as the real worker reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/base/json.h"

namespace {

void Reply(const std::string& path, const std::string& error) {
  zivudez::base::Json result = {{"Path", path}, {"Error", error}};
  std::cout << zivudez::base::EncodeJSON(result) << std::flush;
}

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto order = zivudez::base::ParseJSON(text);
  if (!order) return 3;
  std::string mode = (*order)["Job"]["title"].get<std::string>();
  std::string dir = (*order)["Directory"].get<std::string>();

  if (mode == "garbage") {
    std::cout << "not json\n";
  } else if (mode == "missing-key") {
    std::cout << "{\"Path\":\"" << dir << "/.marked-x.pdf\"}\n";
  } else if (mode == "outside") {
    Touch(dir + "/../../outside.pdf");
    Reply(dir + "/../../outside.pdf", "");
  } else if (mode == "dotdot") {
    Touch(dir + "/.marked-x.pdf");
    Reply(dir + "/sub/../.marked-x.pdf", "");  // lexically inside: accepted
  } else if (mode == "subdirectory") {
    std::string sub = dir + "/sub";
    ::mkdir(sub.c_str(), 0700);
    Touch(sub + "/.marked-x.pdf");
    Reply(sub + "/.marked-x.pdf", "");
  } else if (mode == "symlink") {
    std::string link = dir + "/.marked-x.pdf";
    if (::symlink("/etc/passwd", link.c_str()) != 0) return 3;
    Reply(link, "");
  } else if (mode == "the-directory") {
    Reply(dir, "");
  } else if (mode == "exit1") {
    Touch(dir + "/.marked-x.pdf");
    Reply(dir + "/.marked-x.pdf", "");
    return 1;
  } else if (mode == "error") {
    Reply("", "stamping refused");
  } else if (mode == "flood") {
    std::string chunk(1 << 16, 'x');
    for (;;) std::cout << chunk;
  } else if (mode == "stderr") {
    std::string chunk(1 << 16, 'e');
    for (int i = 0; i < 64; ++i) std::cerr << chunk;
    Touch(dir + "/.marked-x.pdf");
    Reply(dir + "/.marked-x.pdf", "");
  } else if (mode == "hang") {
    for (;;) ::pause();
  } else if (mode == "hog") {
    // More than the memory ceiling: refused by the kernel when it is in
    // force, which ends this process with a non-zero status.
    size_t size = size_t{768} << 20;
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) return 4;
    std::memset(block, 1, size);
    Touch(dir + "/.marked-x.pdf");
    Reply(dir + "/.marked-x.pdf", "");
    std::free(block);
  } else if (mode == "env") {
    // The environment, one entry per line, as the error text.
    std::string env;
    for (char** e = environ; *e; ++e) env += std::string(*e) + "\n";
    Reply("", env);
  }
  return 0;
}
