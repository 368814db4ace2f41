// A private ClamAV daemon for tests: its own temporary directory, a Unix
// socket there and a TCP port on 127.0.0.1, and a database of one custom
// signature for a made-up marker string (no downloaded database, no real
// malware sample). Stopped by process id when the object goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

// Documents holding this string are what the test database detects, as
// "Zivudez.Test.Marker.UNOFFICIAL".
inline constexpr const char* kClamdMarker = "ZIVUDEZ-TEST-MARKER-b41c7e09";

// A daemon started for a test: standard input from /dev/null, output to a
// log file, a process group of its own, and the end of the test process
// signalled to it. Stopping sends SIGTERM to the group, and SIGKILL when it
// does not go within a few seconds.
class Daemon {
 public:
  // Starts argv[0] (an absolute path) with a fixed environment.
  static std::unique_ptr<Daemon> Spawn(const std::vector<std::string>& argv, const std::string& log,
                                       std::string* why);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int pid() const { return pid_; }
  // True while the process has not exited (reaps it when it has).
  bool Running();
  void Stop();

 private:
  Daemon() = default;
  int pid_ = -1;
};

// Polls `ready` every few milliseconds until it is true, `daemon` exits or
// `limit` passes. On failure fills *why with the tail of `log`.
bool WaitReady(Daemon& daemon, const std::function<bool()>& ready, std::chrono::milliseconds limit,
               const std::string& log, std::string* why);

// Sends `request` and expects a reply beginning with `reply`, within 1 s,
// over a Unix socket (an absolute path) or to "127.0.0.1:<port>".
bool AskPeer(const std::string& where, std::string_view request, std::string_view reply);

// A private temporary directory that other accounts may pass through (mode
// 0711): peers that drop root reach their sockets and files in it.
std::unique_ptr<TempDir> PassableTempDir(std::string* why);

struct ClamdOptions {
  // clamd's StreamMaxLength: an INSTREAM upload longer than this is cut.
  std::string stream_max_length = "1M";
};

class Clamd {
 public:
  // Starts clamd and waits until it answers PING. Returns nullptr and sets
  // *why when it cannot run here.
  static std::unique_ptr<Clamd> Start(std::string* why, const ClamdOptions& options = {});
  ~Clamd();

  const std::string& socket_path() const { return socket_; }
  // Stops the daemon, as an outage; Restart starts it again on the same
  // socket and port and waits until it answers.
  void Stop();
  bool Restart(std::string* why);
  // "127.0.0.1:<port>"
  const std::string& tcp_address() const { return tcp_; }
  const std::string& dir() const { return dir_->path(); }

 private:
  Clamd() = default;
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  std::string tcp_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace zivudez::peers

// Sets `out` (a std::unique_ptr<zivudez::peers::Clamd>) to a started clamd;
// when clamd cannot run, fails the test under CI=true and skips it with the
// reason otherwise.
#define ZIVUDEZ_REQUIRE_CLAMD(out, ...)                                        \
  do {                                                                         \
    std::string zivudez_clamd_why_;                                            \
    (out) = ::zivudez::peers::Clamd::Start(&zivudez_clamd_why_ __VA_OPT__(, ) __VA_ARGS__); \
    if (!(out)) ZV_CANNOT_RUN("clamd unavailable: " + zivudez_clamd_why_);     \
  } while (0)
