// A private c-icap server for tests, with the virus_scan service on a
// private clamd (PDF documents among the scanned types): plain ICAP on one
// loopback port and ICAP over TLS, under a test CA, on another. Stopped by
// process id when the object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

class ICAPServer {
 public:
  // Starts c-icap in front of `clamd` (which must outlive it) and waits
  // until it answers OPTIONS on both ports. Returns nullptr and sets *why
  // when it cannot run here.
  static std::unique_ptr<ICAPServer> Start(const Clamd& clamd, std::string* why);
  ~ICAPServer();

  // "127.0.0.1:<port>"
  const std::string& address() const { return address_; }
  // "localhost:<port>": TLS, certificate for localhost and 127.0.0.1.
  const std::string& tls_address() const { return tls_address_; }
  // The CA that issued the server's certificate.
  const std::string& ca_file() const { return ca_file_; }
  // The scanning service's name: icap://<address>/<service>.
  static constexpr const char* kService = "avscan";

 private:
  ICAPServer() = default;
  std::unique_ptr<TempDir> dir_;
  std::string address_;
  std::string tls_address_;
  std::string ca_file_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace zivudez::peers

// Sets `out` (a std::unique_ptr<zivudez::peers::ICAPServer>) to a started
// c-icap in front of `clamd`; when it cannot run, fails the test under
// CI=true and skips it with the reason otherwise.
#define ZIVUDEZ_REQUIRE_ICAP(out, clamd)                                       \
  do {                                                                         \
    std::string zivudez_icap_why_;                                             \
    (out) = ::zivudez::peers::ICAPServer::Start((clamd), &zivudez_icap_why_);  \
    if (!(out)) ZV_CANNOT_RUN("c-icap unavailable: " + zivudez_icap_why_);     \
  } while (0)
