// A private rsyslogd as a SIEM collector on a loopback port: octet-counted
// RFC 5424 over plain TCP (imptcp) or TLS (imtcp with the OpenSSL driver,
// anonymous clients), every message written to a file through a template
// that shows its header fields one by one:
//   PRI=134 VER=1 TS=... HOST=- APP=zivudez PROCID=- MSGID=print SD=- MSG=...
// Its own work directory and pid file; stopped by process id (SIGTERM)
// and restartable on the same port with the same file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

class Daemon;

struct RsyslogOptions {
  bool tls = false;
  std::string cert_file;  // the server's certificate and key, for TLS
  std::string key_file;
  std::string ca_file;    // the CA rsyslog names as its own
};

class Rsyslog {
 public:
  // Starts rsyslogd and waits until it accepts connections. Returns
  // nullptr and sets *why when it cannot run here.
  static std::unique_ptr<Rsyslog> Start(const RsyslogOptions& options, std::string* why);
  ~Rsyslog();

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>" or "tls://localhost:<port>".
  std::string Endpoint() const;
  // The lines written so far.
  std::vector<std::string> Lines() const;
  // Waits up to `limit` until at least `n` lines are written.
  bool WaitLines(size_t n, std::chrono::milliseconds limit) const;
  // SIGTERM to the process and a wait for it; then the port refuses.
  void Stop();
  // Starts it again on the same port and file.
  bool Restart(std::string* why);
  std::string Log() const;

 private:
  Rsyslog() = default;
  bool Launch(std::string* why);
  RsyslogOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

}  // namespace zivudez::peers

// Sets `out` (a std::unique_ptr<zivudez::peers::Rsyslog>) to a started
// collector; when rsyslog cannot run, fails the test under CI=true and skips
// it with the reason otherwise.
#define ZIVUDEZ_REQUIRE_RSYSLOG(out, options)                                        \
  do {                                                                               \
    std::string zivudez_rsyslog_why_;                                                \
    (out) = ::zivudez::peers::Rsyslog::Start((options), &zivudez_rsyslog_why_);      \
    if (!(out)) ZV_CANNOT_RUN("rsyslog unavailable: " + zivudez_rsyslog_why_);       \
  } while (0)
