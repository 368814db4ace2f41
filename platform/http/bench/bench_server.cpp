// A server for the benchmark script (run.sh): one small GET route on the
// main daemon's settings. Prints its address, serves until standard input
// closes.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"

using namespace zivudez;

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::Router router;
  auto added = router.Handle("GET /hello", [](http::Request&, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("Hello, world!\n");
  });
  if (!added) {
    std::cerr << added.error().message() << "\n";
    return 1;
  }
  // As the daemon does: every descriptor the system allows.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  http::ServerSettings settings;
  settings.handler = router.AsHandler();
  settings.read_header_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::seconds(120);
  settings.write_timeout = std::chrono::seconds(120);
  settings.idle_timeout = std::chrono::seconds(30);
  settings.max_header_bytes = 262144;
  http::Server server(std::move(settings));
  auto listener = http::ListenTCP(address);
  if (!listener) {
    std::cerr << listener.error().message() << "\n";
    return 1;
  }
  std::cout << (*listener)->Address() << std::endl;
  std::jthread serving([&] { (void)server.Serve(std::move(*listener)); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Close();
  return 0;
}
