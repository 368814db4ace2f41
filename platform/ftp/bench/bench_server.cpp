// A server for the benchmark script (run.sh): the engine with the test
// driver, which writes every upload into a directory and fsyncs it at the
// end. Plain FTP is allowed, TLS offered with the given certificate.
// Prints its address, serves until standard input closes. With "nosync"
// the driver leaves the data in the page cache, as vsftpd does.
//
//   ftp_bench_server ADDRESS DIR CERT KEY [nosync]
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "platform/ftp/ftptest.h"

using namespace zivudez;

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "nosync")) {
    std::cerr << "usage: ftp_bench_server ADDRESS DIR CERT KEY [nosync]\n";
    return 2;
  }
  auto tls = net::TLSServerConfig::Load(argv[3], argv[4]);
  if (!tls) {
    std::cerr << tls.error().message() << "\n";
    return 1;
  }
  ftp::testing::TestDriver driver(argv[2]);
  ftp::Settings settings;
  settings.tls = ftp::TLSMode::kOptional;
  driver.SetSettings(settings);
  driver.SetTLS(*tls);
  driver.SetSync(argc == 5);
  ftp::Server server(driver);
  auto fd = net::ListenTCP(argv[1]);
  if (!fd) {
    std::cerr << fd.error().message() << "\n";
    return 1;
  }
  if (auto st = server.Listen(*fd); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::cout << server.Address() << std::endl;
  std::jthread serving([&] { (void)server.Serve(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}
