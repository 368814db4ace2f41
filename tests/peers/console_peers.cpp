// Starts one test peer for the console's browser tests, prints its addresses
// as one JSON line on standard output and stops it when standard input
// closes, so that the JavaScript tests reuse the C++ fixtures as they are.
//
//   console_peers ippeveprinter <attributes-file>
//     {"uri":"ipp://127.0.0.1:<port>/ipp/print","port":<port>}
//
// A peer that cannot run here prints {"skip":"<why>"} and exits 0; a usage
// error exits 2.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "platform/base/json.h"
#include "tests/peers/ippeveprinter.h"

namespace {

// Blocks until standard input reaches its end (the test closed it or ended).
void WaitForEndOfInput() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int Skip(const std::string& why) {
  std::cout << zivudez::base::EncodeJSONCompact(zivudez::base::Json{{"skip", why}}) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using zivudez::base::Json;
  std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "ippeveprinter" && argc == 3) {
    zivudez::peers::IppEveOptions options;
    options.attributes_file = argv[2];
    std::string why;
    std::unique_ptr<zivudez::peers::IppEvePrinter> printer = zivudez::peers::IppEvePrinter::Start(&why, options);
    if (!printer) return Skip(why);
    std::cout << zivudez::base::EncodeJSONCompact(Json{{"uri", printer->Uri()}, {"port", printer->port()}})
              << std::endl;
    WaitForEndOfInput();
    return 0;
  }
  std::cerr << "usage: console_peers ippeveprinter <attributes-file>\n";
  return 2;
}
