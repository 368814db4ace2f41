// A private IPP Everywhere printer simulator (ippeveprinter) for tests, on a
// port of the system's choice, with the D-Bus system bus and the avahi
// daemon its DNS-SD start-up needs, both private to the fixture: the bus
// listens on a socket in the fixture's directory, avahi is restricted to the
// loopback interface and publishes nothing. Every process is stopped by its
// id when the object goes.
//
// The printer keeps each job's document in its spool directory as
// "<job-id>-<job-name>.<ext>". Over TLS it answers as "localhost": with a
// certificate installed it serves that one, without one it makes itself a
// self-signed certificate at start.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

struct IppEveOptions {
  // The document formats the printer accepts (its -f list). A document sent
  // as application/octet-stream is typed by the printer from its first bytes
  // and refused when it names none of these.
  std::string formats = "application/pdf";
  // The TLS certificate and key (PEM) served for "localhost"; empty: the
  // printer's own self-signed one.
  std::string cert_file;
  std::string key_file;
  // An attributes file (ippeveprinter's -a, in ipptool's ATTR syntax) whose
  // printer attributes replace the built-in ones (marker-* say); empty:
  // none, and the printer reports its supplies in printer-supply. With a
  // file `formats` is not passed (ippeveprinter refuses -f beside -a): the
  // file's document-format-supported, or the printer's default, applies.
  std::string attributes_file;
  // A program run for each job in place of the simulated printing time
  // (ippeveprinter's -c); "/bin/true" ends each job at once, so jobs sent
  // one after another are not refused as busy.
  std::string command;
  // The port to listen on; 0: a free one. A printer started again on the
  // port of one stopped is that printer back.
  int port = 0;
};

class IppEvePrinter {
 public:
  // Starts the bus, avahi and the printer and waits until the printer takes
  // connections; a printer started `beside` another shares its bus and
  // avahi. Returns nullptr and sets *why when it cannot run here.
  static std::unique_ptr<IppEvePrinter> Start(std::string* why, const IppEveOptions& options = {},
                                              const IppEvePrinter* beside = nullptr);
  ~IppEvePrinter();

  int port() const { return port_; }
  // "<scheme>://<host>:<port>/ipp/print"; plain and TLS share the port.
  std::string Uri(const std::string& scheme = "ipp", const std::string& host = "127.0.0.1") const;
  const std::string& spool_dir() const { return spool_; }
  // The document the printer spooled for its job `job_id`; an error when
  // there is none.
  base::Result<std::string> Spooled(const std::string& job_id) const;
  // The printer's own log, for failure messages.
  std::string Log() const;
  // How many lines of its whole log hold `what` (one for each request of
  // an operation, say).
  size_t CountInLog(std::string_view what) const;
  // Stops the printer's process where it is, and lets it go on: while
  // paused, the kernel still takes connections into its backlog and the
  // printer answers none of them.
  void Pause();
  void Resume();

 private:
  IppEvePrinter() = default;
  struct Avahi;
  struct Services;  // the bus and avahi, shared by printers started beside each other
  std::shared_ptr<Services> services_;
  std::unique_ptr<TempDir> dir_;
  std::string spool_;
  int port_ = 0;
  std::unique_ptr<Daemon> printer_;
};

}  // namespace zivudez::peers

// Sets `out` (a std::unique_ptr<zivudez::peers::IppEvePrinter>) to a started
// printer; when it cannot run, fails the test under CI=true and skips it with
// the reason otherwise.
#define ZIVUDEZ_REQUIRE_IPPEVEPRINTER(out, ...)                                                       \
  do {                                                                                               \
    std::string zivudez_ippeve_why_;                                                                 \
    (out) = ::zivudez::peers::IppEvePrinter::Start(&zivudez_ippeve_why_ __VA_OPT__(, ) __VA_ARGS__); \
    if (!(out)) ZV_CANNOT_RUN("ippeveprinter unavailable: " + zivudez_ippeve_why_);                  \
  } while (0)
