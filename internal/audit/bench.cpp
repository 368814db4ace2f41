// Benchmark, run by hand through bench.sh: the job store's event write rate,
// the exporter draining a backlog of 20,000 events with back-to-back passes
// to rsyslog over tcp:// and tls://, and rsyslog's intake of as many lines
// from logger (octet-counted RFC 5424 over TCP) in the same run.
#include <cstdio>

#include "internal/audit/audit.h"
#include "internal/queue/store.h"
#include "tests/peers/rsyslog.h"
#include "tests/peers/tls_ca.h"

using namespace zivudez;
using namespace std::chrono_literals;

namespace {

constexpr int kEvents = 20000;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  peers::TempDir dir;
  auto store = queue::OpenDatabase(dir.File("data"), "");
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().message().c_str()), 1;
  const base::Context ctx = base::Background();
  queue::Printer p;
  p.name = "Office";
  p.uri = "socket://127.0.0.1:9";
  p.formats = {"application/pdf"};
  auto printer = (*store)->AddPrinter(ctx, p);
  auto job = (*store)->SubmitOptions(ctx, printer->id, "alice@corp.example", "report", "application/pdf",
                                     queue::StringReader("%PDF-1.4\n"), {});
  if (!job) return std::fprintf(stderr, "job: %s\n", job.error().message().c_str()), 1;
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < kEvents; ++i) {
    if (!(*store)->RecordEvent(ctx, job->id, "delivery note " + std::to_string(i))) return 1;
  }
  const double write_s = Seconds(start);
  std::printf("store   %d events written one by one: %.0f events/s\n", kEvents, kEvents / write_s);

  auto ca = peers::TestCA::Create(dir.path(), "Bench CA");
  peers::CertSpec spec;
  spec.dns_names = {"localhost"};
  auto cert = (*ca)->Issue("collector", spec);
  for (bool tls : {false, true}) {
    std::string why;
    auto rsyslog = peers::Rsyslog::Start({tls, cert->cert_file, cert->key_file, (*ca)->cert_file()}, &why);
    if (!rsyslog) return std::fprintf(stderr, "rsyslog: %s\n", why.c_str()), 1;
    (void)(*store)->SetSetting(ctx, "siem_cursor", int64_t{0});
    (void)(*store)->SetSetting(ctx, "siem", audit::Config{true, rsyslog->Endpoint()});
    audit::Options options;
    options.ca_files = {(*ca)->cert_file()};
    auto exporter = audit::New(store->get(), options);
    start = std::chrono::steady_clock::now();
    int passes = 0;
    while (exporter->Status().last_event < kEvents) {
      if (base::Status st = exporter->Once(ctx); !st) {
        return std::fprintf(stderr, "pass: %s\n", st.error().message().c_str()), 1;
      }
      ++passes;
    }
    const double drain_s = Seconds(start);
    if (!rsyslog->WaitLines(kEvents, 120s)) return std::fprintf(stderr, "rsyslog lost lines\n"), 1;
    std::printf("export  %s: %d events in %d back-to-back passes: %.0f events/s (%.1f passes/s)\n",
                tls ? "tls://" : "tcp://", kEvents, passes, kEvents / drain_s, passes / drain_s);
  }

  // rsyslog's own intake of as many lines from logger over plain TCP.
  std::string why;
  auto rsyslog = peers::Rsyslog::Start({}, &why);
  if (!rsyslog) return std::fprintf(stderr, "rsyslog: %s\n", why.c_str()), 1;
  std::string input;
  for (int i = 0; i < kEvents; ++i) input += "{\"event_id\":" + std::to_string(i) + ",\"detail\":\"delivery note\"}\n";
  start = std::chrono::steady_clock::now();
  auto run = peers::RunProgram({"logger", "-T", "--octet-count", "--rfc5424", "-n", "127.0.0.1", "-P",
                                std::to_string(rsyslog->port()), "-t", "zivudez"},
                               input, 120s);
  if (!run || run->status != 0 || !rsyslog->WaitLines(kEvents, 120s))
    return std::fprintf(stderr, "logger: %s\n", run ? run->output.c_str() : run.error().message().c_str()), 1;
  const double logger_s = Seconds(start);
  std::printf("logger  tcp://: %d lines into rsyslog: %.0f lines/s\n", kEvents, kEvents / logger_s);
  return 0;
}
