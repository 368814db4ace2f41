// A private Postfix as submission server, beside any Postfix of the system:
// its own configuration, queue and data directories in a temporary
// directory, its own master process in the foreground on two free loopback
// ports (STARTTLS with AUTH only after TLS, and TLS from the first byte),
// AUTH PLAIN against a sasldb of one account, and mail for one domain
// relayed to a next hop on 127.0.0.1. Stopped by process id, with all its
// children, when the object goes. Needs root (the queue belongs to the
// postfix account).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

class Daemon;

struct PostfixOptions {
  std::string cert_file;
  std::string key_file;
  std::string username = "svc";
  std::string password = "pa55";
  std::string relay_domain = "example.com";
  int relay_port = 0;  // the next hop for relay_domain, on 127.0.0.1
  // When set, mail for relay_domain goes instead to a pipe service that
  // runs this command line (Postfix's argv= syntax: ${sender} and
  // ${queue_id} are expanded) as `pipe_user`, one message per run, and
  // every other destination (bounces included) is discarded, so nothing
  // asks DNS. Queue ids are the long form, which never recurs, and
  // messages may exceed 30 MiB.
  std::string pipe_command;
  std::string pipe_user = "nobody";
};

class Postfix {
 public:
  static std::unique_ptr<Postfix> Start(const PostfixOptions& options, std::string* why);
  ~Postfix();

  int submission_port() const { return submission_port_; }  // STARTTLS
  int tls_port() const { return tls_port_; }                // implicit TLS
  // The tail of Postfix's own log, for failure messages.
  std::string Log() const;
  // The whole log.
  std::string LogText() const;
  // Messages in the queue (postqueue -j), -1 when it cannot be read.
  int QueueSize() const;
  // Retries every deferred message now (postqueue -f); "" on success, else
  // what went wrong.
  std::string Flush() const;

 private:
  Postfix() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string conf_;
  int submission_port_ = 0;
  int tls_port_ = 0;
};

}  // namespace zivudez::peers

#define ZIVUDEZ_REQUIRE_POSTFIX(out, options)                                     \
  do {                                                                            \
    std::string zivudez_postfix_why_;                                             \
    (out) = ::zivudez::peers::Postfix::Start((options), &zivudez_postfix_why_);   \
    if (!(out)) ZV_CANNOT_RUN("postfix unavailable: " + zivudez_postfix_why_);    \
  } while (0)
