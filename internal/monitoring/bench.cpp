// Benchmark, run by hand through bench.sh: probes per second, four at a
// time, over 200 SNMPv3 printers (two snmpd of 100 loopback addresses each)
// and 200 IPP printers (one ippeveprinter), beside snmpbulkwalk and ipptool
// Get-Printer-Attributes run four at a time on the same agents; then one
// monitoring pass over the same printers from a job store, beside the bare
// probes' time.
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "internal/monitoring/monitoring.h"
#include "internal/queue/store.h"
#include "internal/monitoring/test_util.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/snmpd.h"
#include "tests/peers/tls_ca.h"

using namespace zivudez;
using namespace std::chrono_literals;

namespace {

constexpr int kParallel = 4;

// Runs job(i) for i in [0, n) on kParallel threads; seconds taken, and the
// count of failures.
double RunAll(int n, const std::function<bool(int)>& job, int* failures) {
  // Each worker claims an index by adding to next, so no index runs twice and a slow job does not
  // hold up the other workers.
  std::atomic<int> next{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  {
    // The inner scope joins the threads as the vector is destroyed. Only after that are failed and
    // the clock read, so the time covers the last job.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kParallel; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < n; i = next++) {
          if (!job(i)) ++failed;
        }
      });
    }
  }
  *failures = failed;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Address(int i) { return "127.0." + std::to_string(1 + i / 100) + "." + std::to_string(1 + i % 100); }

// Failed probes count in the rates as well, so a rate means little without its failure count. With
// 200 printers in 4 s against 8 s the rates are 50 and 25, and the ratio 2.00; above 1 the probes
// here are the faster.
void Report(const char* what, int n, double ours_s, int ours_failed, const char* peer, double peer_s,
            int peer_failed) {
  double ours = n / ours_s, theirs = n / peer_s;
  std::printf("%-5s %d printers, %d at once: ours %.1f probes/s (%d failed), %s %.1f/s (%d failed), ratio %.2f\n",
              what, n, kParallel, ours, ours_failed, peer, theirs, peer_failed, ours / theirs);
}

}  // namespace

int main() {
  const int n = 200;
  std::string why;
  std::vector<std::unique_ptr<peers::Snmpd>> agents;
  for (int a = 0; a < 2; ++a) {
    peers::SnmpdOptions options = monitoring::PrinterAgent();
    options.addresses.clear();
    // Agent 0 takes indexes 0 to 99 and agent 1 takes 100 to 199; port_of relies on this split
    // when it divides by 100.
    for (int i = a * 100; i < (a + 1) * 100; ++i) options.addresses.push_back(Address(i));
    auto agent = peers::Snmpd::Start(&why, options);
    if (!agent) {
      std::fprintf(stderr, "snmpd: %s\n", why.c_str());
      return 1;
    }
    agents.push_back(std::move(agent));
  }
  auto printer = peers::IppEvePrinter::Start(&why);
  if (!printer) {
    std::fprintf(stderr, "ippeveprinter: %s\n", why.c_str());
    return 1;
  }
  // The agents listen on different addresses, so the system would let both have the same port
  // number.
  if (agents[0]->port() == agents[1]->port()) {
    std::fprintf(stderr, "the two snmpd took one port\n");
    return 1;
  }
  const auto port_of = [&](int i) { return agents[i / 100]->port(); };

  monitoring::Config v3 = monitoring::Defaults();
  v3.method = "snmp";
  v3.version = "3";
  v3.username = monitoring::kUser;
  v3.auth_password = monitoring::kAuth;
  v3.priv_password = monitoring::kPriv;

  int ours_failed = 0, peer_failed = 0;
  // Each job changes its own copy of the settings, since v3 is shared by the four threads. The
  // agent's port goes into the settings; the 9100 in the URI is not the agent's port.
  double ours = RunAll(n, [&](int i) {
    monitoring::Config c = v3;
    c.port = port_of(i);
    return static_cast<bool>(
        monitoring::Probe(base::Background(), monitoring::PrinterAt("socket://" + Address(i) + ":9100"), c));
  }, &ours_failed);
  peers::TempDir home;
  double walk = RunAll(n, [&](int i) {
    // The configuration paths and HOME point to an empty directory and no MIBs are loaded, so the
    // user's own SNMP setup does not affect the run. The peer's time includes starting one process
    // per printer.
    auto run = peers::RunProgram({"env", "SNMP_PERSISTENT_DIR=" + home.path(), "SNMPCONFPATH=" + home.path(),
                                  "HOME=" + home.path(), "snmpbulkwalk", "-v3", "-l", "authPriv", "-u",
                                  monitoring::kUser, "-a", "SHA-256", "-A", monitoring::kAuth, "-x", "AES", "-X",
                                  monitoring::kPriv, "-On", "-M", "/dev/null", "-Cr10", "-r", "0", "-t", "2",
                                  Address(i) + ":" + std::to_string(port_of(i)), ".1.3.6.1.2.1.43"},
                                 "", 20s);
    return run && run->status == 0;
  }, &peer_failed);
  Report("SNMP", n, ours, ours_failed, "snmpbulkwalk", walk, peer_failed);
  // Kept because ours is overwritten by the IPP run, while the last line needs both times.
  const double bare_snmp = ours;

  const std::string uri = printer->Uri();
  // All 200 probes go to the one ippeveprinter, so the index is not used.
  ours = RunAll(n, [&](int) {
    return static_cast<bool>(monitoring::Probe(base::Background(), monitoring::PrinterAt(uri), monitoring::Defaults()));
  }, &ours_failed);
  double tool = RunAll(n, [&](int) {
    auto run = peers::RunProgram({"ipptool", "-T", "12", uri, "get-printer-attributes.test"}, "", 20s);
    return run && run->status == 0;
  }, &peer_failed);
  Report("IPP", n, ours, ours_failed, "ipptool", tool, peer_failed);
  const double bare_ipp = ours;

  // One pass of the service over the same 400 printers, every one due.
  peers::TempDir data;
  auto store = queue::OpenDatabase(data.path(), "");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  auto service = monitoring::New(data.path(), store->get(), nullptr);
  if (!service) {
    std::fprintf(stderr, "monitoring: %s\n", service.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < 2 * n; ++i) {
    queue::Printer p;
    p.name = "printer-" + std::to_string(1000 + i);
    // The first 200 printers are the SNMP addresses and the other 200 all share the IPP printer's
    // URI, matching the two bare runs.
    p.uri = i < n ? "socket://" + Address(i) + ":9100" : uri;
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    monitoring::Config c = i < n ? v3 : monitoring::Defaults();
    c.enabled = true;
    if (i < n) c.port = port_of(i);
    if (!added || !(*service)->Configure(base::Background(), added->id, c)) {
      std::fprintf(stderr, "printer %d could not be set up\n", i);
      return 1;
    }
  }
  // The clock starts only after all printers are stored and configured, so the setup is not part
  // of the pass.
  auto start = std::chrono::steady_clock::now();
  (*service)->Tick(base::Background());
  double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int polled = 0;
  // Both conditions are needed: a printer never polled has no failures either, but its last
  // success is still the zero time.
  for (const auto& s : *(*service)->All(base::Background())) polled += s.failures == 0 && s.last_success != monitoring::kZeroTime;
  // The ratio sets the pass against the sum of the two bare runs: 6 s after 3 s and 2 s gives
  // 1.20, the share above 1 being the cost of the service around the probes.
  std::printf("pass  %d printers (%d SNMPv3, %d IPP), 4 at once: %.2f s, %d read; bare probes %.2f s; ratio %.2f\n",
              2 * n, n, n, pass, polled, bare_snmp + bare_ipp, pass / (bare_snmp + bare_ipp));
  return 0;
}
