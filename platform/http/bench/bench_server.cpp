// A server for the benchmark scripts (run.sh, flood.sh): a small GET route
// and an upload route on the main daemon's settings, over plain TCP or,
// given a certificate chain and key, TLS. Prints its address and its
// connection budget, serves until standard input closes.
//
//   http_bench_server ADDRESS [CERT.pem KEY.pem]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/net/tls.h"

using namespace zivudez;

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::Router router;
  auto added = router.Handle("GET /hello", [](http::Request&, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("Hello, world!\n");
  });
  if (added) {
    // Reads the whole body and tells its size.
    added = router.Handle("POST /upload", [](http::Request& req, http::ResponseWriter& w) {
      char buf[65536];
      size_t total = 0;
      while (true) {
        auto n = req.body().Read(buf, sizeof buf);
        if (!n) return http::Error(w, n.error().message(), 400);
        if (*n == 0) break;
        total += *n;
      }
      (void)w.Write("got " + std::to_string(total) + "\n");
    });
  }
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
  if (argc > 3) {
    auto tls = net::TLSServerConfig::Load(argv[2], argv[3]);
    if (!tls) {
      std::cerr << tls.error().message() << "\n";
      return 1;
    }
    settings.tls = *tls;
  }
  http::Server server(std::move(settings));
  auto listener = http::ListenTCP(address);
  if (!listener) {
    std::cerr << listener.error().message() << "\n";
    return 1;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  std::cout << (*listener)->Address() << "\n"
            << "budget " << http::ConnectionBudget(static_cast<size_t>(rl.rlim_cur)) << std::endl;
  std::jthread serving([&] { (void)server.Serve(std::move(*listener)); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Close();
  return 0;
}
