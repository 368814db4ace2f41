// A private PostgreSQL 15 server for tests: one per test process, in a
// temporary directory, listening on 127.0.0.1 and 127.0.0.2 only, on a free
// port, with TLS under a CA made when the server starts, and on a Unix
// socket in that directory (which a network namespace does not cut off). It is stopped by
// process id when the process exits.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

class Postgres {
 public:
  // The server of this process, started on first use. Returns nullptr and
  // sets *why when PostgreSQL cannot run here.
  static Postgres* Shared(std::string* why);

  // A fresh, empty database for one test; returns its name.
  std::string NewDatabase();
  // host=127.0.0.1, sslmode=disable.
  std::string LocalDSN(const std::string& db) const;
  // host=<the socket's directory>: reachable from any network namespace.
  std::string SocketDSN(const std::string& db) const;
  // host=127.0.0.2, sslmode=verify-full, sslrootcert=<test CA>.
  std::string VerifiedDSN(const std::string& db) const;
  // Stops and starts the server: same data, same port. Every open
  // connection is cut.
  void Restart();
  // Stops the server and leaves it down (a store outage) until Resume
  // starts it again, with the same data on the same port.
  void Halt();
  bool Resume(std::string* why);

  std::string ca_file() const { return dir_ + "/ca.crt"; }
  int port() const { return port_; }

  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

 private:
  Postgres() = default;
  bool Init(std::string* why);
  bool Start(std::string* why);
  bool ListensOnItsPort(std::string* why) const;
  void Stop();
  static void StopAtExit();

  std::mutex mu_;
  std::string dir_;  // temporary directory: data/, CA, server key, log
  int port_ = 0;
  int pid_ = -1;
  unsigned uid_ = 0, gid_ = 0;  // the server's OS user
  bool switch_user_ = false;
  bool main_thread_ = false;
  int databases_ = 0;
};

}  // namespace zivudez::peers

// Sets `pg` (a zivudez::peers::Postgres* lvalue: a local or a fixture member)
// to the shared server; when PostgreSQL cannot run, fails the test under
// CI=true and skips it with the reason otherwise.
#define ZIVUDEZ_REQUIRE_POSTGRES(pg)                                               \
  do {                                                                             \
    std::string zivudez_pg_why_;                                                   \
    (pg) = ::zivudez::peers::Postgres::Shared(&zivudez_pg_why_);                   \
    if ((pg) == nullptr) ZV_CANNOT_RUN("PostgreSQL unavailable: " + zivudez_pg_why_);\
  } while (0)
