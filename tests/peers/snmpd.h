// A private SNMP agent (snmpd) for tests: its own temporary directory for
// configuration, persistent state and pid file, UDP on one port of each of
// the listed loopback addresses, a read-only community, an optional
// SNMPv3 user (SHA-256, AES) with read access at level authPriv, fixed
// objects, and an optional pass_persist script for a subtree. Stopped, with
// the scripts it runs, by process id when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

struct SnmpdObject {
  std::string oid;    // ".1.3.6.1.2.1.43.11.1.1.9.1.1"
  std::string type;   // snmpd's override type: integer, octet_str, counter, gauge, ...
  std::string value;  // as snmpd reads it ("80", "\"Black toner\"")
};

struct SnmpdOptions {
  // Loopback addresses to answer on (at most 128), all on one port.
  std::vector<std::string> addresses = {"127.0.0.1"};
  std::string community = "public";
  // An SNMPv3 user when `user` is not empty.
  std::string user;
  std::string auth_passphrase;
  std::string priv_passphrase;
  std::vector<SnmpdObject> objects;
  // The text of an executable (with its #! line) that serves `pass_oid`
  // through snmpd's pass_persist protocol; empty: none.
  std::string pass_script;
  std::string pass_oid = ".1.3.6.1.2.1.43";
};

class Snmpd {
 public:
  // Starts snmpd and waits until it answers a v2c Get on the first
  // address. Returns nullptr and sets *why when it cannot run here.
  static std::unique_ptr<Snmpd> Start(std::string* why, const SnmpdOptions& options = {});
  ~Snmpd();

  int port() const { return port_; }
  std::string Log() const;

 private:
  Snmpd() = default;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

// A pass_persist script (python3) that answers under `root` with `rows`
// INTEGER rows root.1 .. root.<rows>, or, with `repeat`, answers every
// GETNEXT with the same row root.1.
std::string PassPersistRows(const std::string& root, int rows, bool repeat = false);

}  // namespace zivudez::peers

#define ZIVUDEZ_REQUIRE_SNMPD(out, ...)                                                        \
  do {                                                                                         \
    std::string zivudez_snmpd_why_;                                                            \
    (out) = ::zivudez::peers::Snmpd::Start(&zivudez_snmpd_why_ __VA_OPT__(, ) __VA_ARGS__);    \
    if (!(out)) ZV_CANNOT_RUN("snmpd unavailable: " + zivudez_snmpd_why_);                     \
  } while (0)
