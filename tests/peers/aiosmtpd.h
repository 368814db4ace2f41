// A private aiosmtpd (Debian's python3-aiosmtpd under /usr/bin/python3) on a
// free loopback port: STARTTLS required with AUTH only after TLS, implicit
// TLS, or plain as a relay's next hop. It records every command it is given
// and keeps each message it accepts. Stopped by process id, with
// everything it started, when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

class Daemon;

struct AiosmtpdOptions {
  enum Mode { kStartTLS, kImplicitTLS, kPlain };
  Mode mode = kStartTLS;
  std::string cert_file;  // for both TLS modes
  std::string key_file;
  // AUTH PLAIN and LOGIN with this one account; empty: no AUTH at all.
  std::string username;
  std::string password;
};

class Aiosmtpd {
 public:
  // Starts the server and waits until it accepts connections. Returns
  // nullptr and sets *why when it cannot run here.
  static std::unique_ptr<Aiosmtpd> Start(const AiosmtpdOptions& options, std::string* why);
  ~Aiosmtpd();

  int port() const { return port_; }
  // The commands received, oldest first: "EHLO localhost", "MAIL FROM:<a@b>
  // BODY=8BITMIME SMTPUTF8", ...
  std::vector<std::string> Commands() const;
  // The accepted messages as received, oldest first.
  std::vector<std::string> Messages() const;
  // Waits up to `limit` for at least `n` messages.
  bool WaitMessages(size_t n, std::chrono::milliseconds limit) const;
  const std::string& dir() const { return dir_->path(); }

 private:
  Aiosmtpd() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

}  // namespace zivudez::peers

// Sets `out` (a std::unique_ptr<zivudez::peers::Aiosmtpd>) to a started
// server; when aiosmtpd cannot run, fails the test under CI=true and skips
// it with the reason otherwise.
#define ZIVUDEZ_REQUIRE_AIOSMTPD(out, options)                                      \
  do {                                                                              \
    std::string zivudez_aiosmtpd_why_;                                              \
    (out) = ::zivudez::peers::Aiosmtpd::Start((options), &zivudez_aiosmtpd_why_);   \
    if (!(out)) ZV_CANNOT_RUN("aiosmtpd unavailable: " + zivudez_aiosmtpd_why_);    \
  } while (0)
