// zivudezd delivers a queued job on its own: a printer and a job written
// into a data directory through the job store, the daemon started on it, and
// its delivery workers carry the document to ippeveprinter or a raw socket
// printer, also while the printer is busy, away, or the daemon is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/backend/backend.h"
#include "internal/printing/pipeline.h"
#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/base/timefmt.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/stall_recorder.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + std::string(40, 'k'), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

TEST(DaemonDelivery, QueuedJobReachesIppEvePrinterAlongTheWholeRoad) {
  peers::IppEveOptions only_pdf;
  only_pdf.formats = "application/pdf";
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, only_pdf);

  std::string document = "%PDF-1.7\n";
  for (int i = 0; i < 300000; ++i) document += static_cast<char>((i * 131 + i / 4096) & 0xff);

  TempDir dir;
  std::string job_id;
  {
    auto store = queue::OpenDatabase(dir.path, "");
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Office IPP";
    p.uri = printer->Uri();
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    queue::PrintOptions options;
    options.media = "iso_a4_210x297mm";
    auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "quarterly report",
                                       "application/pdf", queue::StringReader(document), options);
    ASSERT_TRUE(job) << job.error().message();
    job_id = job->id;
    ASSERT_TRUE((*store)->Close());
  }

  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path}, Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  // The printer numbers its jobs from 1; the document is on its spool once
  // it has answered the Print-Job.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!printer->Spooled("1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The first signal waits for a delivery still running, so the result is
  // stored whichever side of the answer this lands on.
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(60s), 0) << daemon.Output();

  auto store = queue::OpenDatabase(dir.path, "");
  ASSERT_TRUE(store) << store.error().message();
  auto job = (*store)->Job(base::Background(), job_id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->state, "submitted") << job->detail << "\n" << daemon.Output() << "\n" << printer->Log();
  EXPECT_EQ(job->detail, "IPP printer accepted document; physical printing is not confirmed");
  EXPECT_EQ(job->remote_id, "1");
  auto spooled = printer->Spooled(job->remote_id);
  ASSERT_TRUE(spooled) << spooled.error().message();
  EXPECT_TRUE(*spooled == document) << "spooled " << spooled->size() << " of " << document.size() << " bytes";

  auto events = (*store)->Events(base::Background(), job_id);
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::pair<std::string, std::string>> road;
  for (const auto& e : *events) road.emplace_back(e.state, e.detail);
  // The antivirus note stands where the daemon has an antivirus service.
  const std::pair<std::string, std::string> antivirus{"processing",
                                                      "antivirus policy checked before document processing"};
  if (road.size() > 2 && road[2] == antivirus) road.erase(road.begin() + 2);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"queued", "accepted"},
      {"processing", "delivery started"},
      {"processing", "print options; media=iso_a4_210x297mm; sides=; color="},
      {"processing", "sending document"},
      {"submitted", "IPP printer accepted document; physical printing is not confirmed"},
  };
  EXPECT_EQ(road, want);
  EXPECT_TRUE((*store)->Close());
}

// An ippeveprinter taking PDF whose print program holds the first job it
// prints until `go` exists (or for `hold_seconds`, when not negative), and
// ends every later one at once.
peers::IppEveOptions HoldingPrinter(const std::string& dir, const std::string& go, int hold_seconds = -1) {
  const std::string command = dir + "/print.sh";
  // The program runs as the printer's own account, which may write only
  // here: without its mark every job would be held.
  const std::string marks = dir + "/marks";
  ::mkdir(marks.c_str(), 0700);
  ::chmod(marks.c_str(), 01777);
  const std::string first = marks + "/first-printed";
  std::ofstream out(command);
  out << "#!/bin/sh\n[ -e '" << first << "' ] && exit 0\ntouch '" << first << "'\n";
  if (hold_seconds >= 0)
    out << "sleep " << hold_seconds << "\n";
  else
    out << "while [ ! -e '" << go << "' ]; do sleep 0.05; done\n";
  out.close();
  ::chmod(command.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);  // the printer checks the program's path
  peers::IppEveOptions options;
  options.formats = "application/pdf";
  options.command = command;
  return options;
}

constexpr std::string_view kPrintJob = "Print-Job document-format=";

// Seconds from the environment variable `name`, or `fallback`: the suite
// runs with short durations, a run by hand can give the real ones.
int SecondsFrom(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

using Road = std::vector<std::pair<std::string, std::string>>;

Road RoadOf(queue::Store& store, const std::string& id) {
  Road road;
  auto events = store.Events(base::Background(), id);
  EXPECT_TRUE(events);
  if (events)
    for (const auto& e : *events) road.emplace_back(e.state, e.detail);
  return road;
}

// A job store in `data` (opened with `dsn`, SQLite when empty) holding a
// PDF printer at `uri` and one job for each of `documents`, in order; the
// jobs' ids, or none after a failure.
std::vector<std::string> SeedJobs(const std::string& data, const std::string& uri,
                                  const std::vector<std::string>& documents, const std::string& dsn = "") {
  auto store = queue::OpenDatabase(data, dsn);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  queue::Printer p;
  p.name = "Printer";
  p.uri = uri;
  p.formats = {"application/pdf"};
  auto added = (*store)->AddPrinter(base::Background(), p);
  EXPECT_TRUE(added) << added.error().message();
  std::vector<std::string> ids;
  for (size_t i = 0; added && i < documents.size(); ++i) {
    auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "job " + std::to_string(i),
                                       "application/pdf", queue::StringReader(documents[i]), {});
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return {};
    ids.push_back(job->id);
  }
  EXPECT_TRUE((*store)->Close());
  return ids;
}

std::vector<std::string> SmallPDFs(int n) {
  std::vector<std::string> documents;
  for (int i = 0; i < n; ++i) documents.push_back("%PDF-1.7\n% job " + std::to_string(i) + "\n%%EOF\n");
  return documents;
}

// zivudezd on `data`, and its jobs as its API shows them to the
// administrator.
class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& data, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    started_ = process_.Start(kBinary, args, Env()) && process_.WaitForOutput("Zivudez listening");
    if (started_) api_ = "http://127.0.0.1:" + std::to_string(ListeningPort(process_.Output())) + "/api/jobs/";
  }
  bool started() const { return started_; }
  ChildProcess& process() { return process_; }
  base::Json Job(const std::string& id) {
    auto json = base::ParseJSON(CallAPI(client_, api_ + id, "GET", "Bearer " + std::string(40, 'k')).body);
    return json ? *json : base::Json();
  }
  std::string State(const std::string& id) { return Job(id).value("state", ""); }
  std::string Detail(const std::string& id) { return Job(id).value("detail", ""); }

 private:
  ChildProcess process_;
  bool started_ = false;
  std::string api_;
  httpclient::Client client_{{}};
};

// ippeveprinter takes one job at a time and answers a Print-Job that comes
// while it prints the last one server-error-busy, once it has read the
// whole document, though it says it accepts jobs. Five jobs queued for it
// at once, with four delivery workers: each waits in the queue, noted on
// the job, the printer is asked before each document goes, and all five
// are submitted, in the order they came; only the one that found it
// printing first went twice.
TEST(DaemonDelivery, ABusyPrinterGetsEachDocumentOnceInOrder) {
  TempDir dir;
  const std::string go = dir.path + "/go";
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, HoldingPrinter(dir.path, go));

  const std::string data = dir.path + "/data";
  std::vector<std::string> documents = SmallPDFs(5);
  for (auto& d : documents) d += std::string(200000, 'x');
  const std::vector<std::string> ids = SeedJobs(data, printer->Uri(), documents);
  ASSERT_EQ(ids.size(), documents.size());

  RunningDaemon daemon(data, {"-workers", "4"});
  ASSERT_TRUE(daemon.started()) << daemon.process().Output();
  EXPECT_TRUE(WaitUntil([&] { return daemon.Detail(ids[1]) == "printer busy; waiting to send"; }))
      << daemon.Job(ids[1]).dump() << "\n" << daemon.process().Output();
  EXPECT_EQ(daemon.State(ids[1]), "queued") << "a waiting job is back in the queue";
  // The printer is asked again while it prints (the first job's question,
  // and three of the second's), and only then lets the first job go.
  EXPECT_TRUE(WaitUntil([&] { return printer->CountInLog("Get-Printer-Attributes successful-ok") >= 4; })) << printer->Log();
  std::ofstream(go).close();
  EXPECT_TRUE(WaitUntil([&] { return queue::IsTerminal(daemon.State(ids.back())); })) << daemon.process().Output();
  daemon.process().Signal(SIGTERM);
  ASSERT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();

  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store) << store.error().message();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto stored = (*store)->Job(base::Background(), ids[i]);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->state, "submitted") << i << ": " << stored->detail << "\n" << printer->Log();
    // The printer numbers its jobs from 1 in the order it took them.
    EXPECT_EQ(stored->remote_id, std::to_string(i + 1)) << i;
  }
  // The printer says it accepts jobs while it prints, so the second went
  // then and was refused busy; from then on each went once the printer
  // was idle.
  EXPECT_EQ(printer->CountInLog(kPrintJob), ids.size() + 1) << "each document went to the printer once\n"
                                                           << printer->Log();
  const Road road = RoadOf(**store, ids[1]);
  EXPECT_EQ(std::count(road.begin(), road.end(), Road::value_type{"queued", "printer busy; waiting to send"}), 1)
      << "the wait is noted once";
  EXPECT_EQ(std::count(road.begin(), road.end(), Road::value_type{"processing", "sending document"}), 2);
  for (size_t i = 2; i < ids.size(); ++i) {
    const Road later = RoadOf(**store, ids[i]);
    EXPECT_EQ(std::count(later.begin(), later.end(), Road::value_type{"processing", "sending document"}), 1) << i;
  }
  EXPECT_EQ(road.back(), (Road::value_type{"submitted", "IPP printer accepted document; physical printing is not confirmed"}));
  EXPECT_TRUE((*store)->Close());
}

// The store's delivery workers with the direct backend, as the daemon runs
// them, with a delivery limit the test can outlast: the printer prints its
// first job for longer than a delivery may take, and the two jobs behind
// it print after it, in order, none failed. ZIVUDEZ_LONG_PRINT_SECONDS and
// ZIVUDEZ_DELIVERY_LIMIT_SECONDS set the print and the limit (15 and 5).
TEST(DaemonDelivery, APrintLongerThanTheDeliveryLimitDelaysTheNextJobsInOrder) {
  // A delivery limit no loaded machine's sending of a small document
  // meets, and a print three times as long.
  const int kLimitSeconds = SecondsFrom("ZIVUDEZ_DELIVERY_LIMIT_SECONDS", 5);
  const int kHoldSeconds = SecondsFrom("ZIVUDEZ_LONG_PRINT_SECONDS", 3 * kLimitSeconds);
  TempDir dir;
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, HoldingPrinter(dir.path, "", kHoldSeconds));

  const std::string data = dir.path + "/data";
  const std::vector<std::string> ids = SeedJobs(data, printer->Uri(), SmallPDFs(3));
  ASSERT_EQ(ids.size(), 3u);
  auto opened = queue::OpenDatabase(data, "");
  ASSERT_TRUE(opened) << opened.error().message();
  queue::Store& store = **opened;
  printing::StoreJournal journal(&store);
  backend::DirectOptions options;
  options.journal = &journal;
  const queue::DeliverFunc deliver = [&](const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                                         const std::string& path) { return backend::Deliver(ctx, printer, job, path, options); };
  queue::PoolTimings timings;
  timings.delivery_limit = std::chrono::seconds(kLimitSeconds);
  timings.wait_first_pause = std::chrono::milliseconds(100);
  timings.wait_last_pause = std::chrono::seconds(1);
  auto [claim_ctx, stop_claims] = base::WithCancel(base::Background());
  std::jthread pool([&, claim_ctx = claim_ctx] { store.Run(claim_ctx, base::Background(), 2, deliver, timings); });
  auto state = [&](const std::string& id) {
    auto job = store.Job(base::Background(), id);
    return job ? job->state : "";
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return queue::IsTerminal(state(ids.back())); }, 180s + 3s * kHoldSeconds));
  std::printf("a %d s print, then two jobs: the last ended after %.1f s\n", kHoldSeconds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  stop_claims();
  pool.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto job = store.Job(base::Background(), ids[i]);
    EXPECT_EQ(job->state, "submitted") << i << ": " << job->detail << "\n" << printer->Log();
    EXPECT_EQ(job->remote_id, std::to_string(i + 1)) << i << ": in order";
  }
  const Road road = RoadOf(store, ids[1]);
  EXPECT_NE(std::find(road.begin(), road.end(), Road::value_type{"queued", "printer busy; waiting to send"}), road.end());
  EXPECT_TRUE(store.Close());
}

// A socket printer that is switched off while jobs queue for it: each job
// waits, and when the printer listens again it gets every document, in
// order, none unknown or failed. ZIVUDEZ_AWAY_SECONDS keeps it away that
// much longer after the first job found it away (0).
TEST(DaemonDelivery, APrinterThatWasAwayGetsEveryJobWhenItIsBack) {
  TempDir dir;
  // A loopback port nobody listens on, until the printer comes back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(FreePort()));

  const std::string data = dir.path + "/data";
  const std::vector<std::string> documents = SmallPDFs(3);
  const std::vector<std::string> ids =
      SeedJobs(data, "socket://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), documents);
  ASSERT_EQ(ids.size(), documents.size());
  RunningDaemon daemon(data);
  ASSERT_TRUE(daemon.started()) << daemon.process().Output();
  ASSERT_TRUE(WaitUntil([&] { return daemon.Detail(ids[0]) == "printer unreachable; waiting to send"; }))
      << daemon.Job(ids[0]).dump() << "\n" << daemon.process().Output();
  const int away = SecondsFrom("ZIVUDEZ_AWAY_SECONDS", 0);
  if (away > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(away));
    for (const auto& id : ids) EXPECT_FALSE(queue::IsTerminal(daemon.State(id))) << daemon.Job(id).dump();
  }
  const auto back = std::chrono::steady_clock::now();

  // The printer is back: it takes one connection after another.
  int printer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(printer, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(printer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(printer, 4), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } listening{printer};
  // The connection of job `id`: the daemon's pauses between tries end at
  // 60 s, so it comes within two minutes, unless the job ends without it.
  const auto connection = [&](const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      if (const int conn = AcceptBefore(printer, std::min(deadline, now + 1s)); conn >= 0) return conn;
      if (queue::IsTerminal(daemon.State(id))) break;
    }
    return -1;
  };
  std::vector<std::string> received;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int conn = connection(ids[i]);
    ASSERT_GE(conn, 0) << "job " << i << " never came\n" << daemon.Job(ids[i]).dump() << "\n" << daemon.process().Output();
    std::optional<std::string> got = ReadToEnd(conn, std::chrono::steady_clock::now() + 120s);
    ::close(conn);
    ASSERT_TRUE(got) << "job " << i << " never ended\n" << daemon.process().Output();
    received.push_back(*got);
  }
  EXPECT_TRUE(WaitUntil([&] { return daemon.State(ids.back()) == "submitted"; })) << daemon.process().Output();
  std::printf("away %d s more: every job printed %.1f s after it was back\n", away,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  EXPECT_EQ(received, documents);
  for (const auto& id : ids) EXPECT_EQ(daemon.State(id), "submitted") << daemon.Job(id).dump();
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();
}

// A daemon killed while a claimed job waits before its printer (here for a
// virus scanner that never answers): the job had sent nothing, so the next
// start queues it again (never unknown), and it prints once it can.
TEST(DaemonDelivery, AKillWhileAJobWaitsLeavesItQueued) {
  TempDir dir;
  RecordingPrinter printer;
  const std::string data = dir.path + "/data";
  const std::vector<std::string> documents = SmallPDFs(1);
  const std::vector<std::string> ids = SeedJobs(data, printer.uri(), documents);
  ASSERT_EQ(ids.size(), 1u);
  // A virus scanner whose port takes connections (the kernel completes them)
  // and never answers: the job's check waits there, the job claimed and
  // nothing of it sent, for far longer than the test needs.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto scanner = [&](bool enabled) {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    auto config = base::ParseJSON(std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
                                  R"(,"engine":"clamav","endpoint":"tcp://127.0.0.1:)" +
                                  std::to_string(ntohs(address.sin_port)) + "\"}");
    ASSERT_TRUE(config);
    ASSERT_TRUE((*store)->SetSetting(base::Background(), "antivirus", *config));
    ASSERT_TRUE((*store)->Close());
  };
  ASSERT_NO_FATAL_FAILURE(scanner(true));
  {
    RunningDaemon daemon(data);
    ASSERT_TRUE(daemon.started()) << daemon.process().Output();
    ASSERT_TRUE(WaitUntil([&] { return daemon.State(ids[0]) == "processing"; })) << daemon.Job(ids[0]).dump();
    daemon.process().Signal(SIGKILL);
    daemon.process().Wait(60s);
  }
  {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    auto waiting = (*store)->Job(base::Background(), ids[0]);
    ASSERT_EQ(waiting->state, "queued") << waiting->detail;
    EXPECT_EQ(waiting->detail, "server stopped before sending; queued again");
    ASSERT_TRUE((*store)->Close());
  }
  ::close(silent);
  ASSERT_NO_FATAL_FAILURE(scanner(false));
  {
    RunningDaemon daemon(data);
    ASSERT_TRUE(daemon.started()) << daemon.process().Output();
    EXPECT_TRUE(WaitUntil([&] { return daemon.State(ids[0]) == "submitted"; })) << daemon.process().Output();
    daemon.process().Signal(SIGTERM);
    EXPECT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();
  }
  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store);
  const Road road = RoadOf(**store, ids[0]);
  EXPECT_EQ(std::count_if(road.begin(), road.end(), [](const auto& e) { return e.first == "unknown"; }), 0);
  EXPECT_TRUE((*store)->Close());
  auto received = printer.AtLeast(1, 60s);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 1u);
  EXPECT_TRUE(received->front() == documents[0]);
}

// A spool document cut short behind the store's back after its job was
// accepted fails its job with the reason and reaches no printer; an
// untouched job beside it is delivered whole.
TEST(DaemonDelivery, ADocumentChangedAfterIntakeFailsItsJob) {
  TempDir dir;
  const std::string data = dir.path + "/data";
  RecordingPrinter printer;
  const std::string document = "%PDF-1.7\n" + std::string(5000, 'x') + "\n%%EOF\n";
  const std::vector<std::string> ids = SeedJobs(data, printer.uri(), {document, document, document});
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& [id, size] : {std::pair{ids[1], 100}, std::pair{ids[2], 0}}) {
    ASSERT_EQ(::truncate((data + "/spool/" + id + ".data").c_str(), size), 0) << std::strerror(errno);
  }

  RunningDaemon daemon(data);
  ASSERT_TRUE(daemon.started()) << daemon.process().Output();
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& id : ids)
      if (!queue::IsTerminal(daemon.State(id))) return false;
    return true;
  })) << daemon.process().Output();
  EXPECT_EQ(daemon.State(ids[0]), "submitted") << daemon.Detail(ids[0]);
  const int64_t sizes[] = {0, 100, 0};
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(daemon.State(ids[i]), "failed");
    EXPECT_EQ(daemon.Detail(ids[i]), "spool document changed since intake (" + std::to_string(sizes[i]) + " bytes, " +
                                         std::to_string(document.size()) + " accepted); document not sent");
  }
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();
  auto received = printer.AtLeast(1, 1s);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 1u) << "only the untouched document reaches the printer";
  EXPECT_TRUE(received->front() == document);
}

// An ippeveprinter that ends each job at once.
peers::IppEveOptions QuickPrinter() {
  peers::IppEveOptions options;
  options.command = "/bin/true";
  return options;
}

// Seconds from one stored time to another.
double SecondsBetween(const std::string& from, const std::string& to) {
  auto a = base::ParseTime(from);
  auto b = base::ParseTime(to);
  EXPECT_TRUE(a && b) << from << " " << to;
  return a && b ? std::chrono::duration<double>(*b - *a).count() : 1e9;
}

// When the job's sending began, by its history; "" before.
std::string SendingAt(queue::Store& store, const std::string& id) {
  auto events = store.Events(base::Background(), id);
  if (events)
    for (const auto& e : *events)
      if (e.detail == "sending document") return e.at;
  return "";
}

// The earliest time a worker claimed any job, by the jobs' histories.
std::string FirstClaim(queue::Store& store, const std::vector<std::string>& ids) {
  std::string first;
  for (const std::string& id : ids)
    if (auto events = store.Events(base::Background(), id))
      for (const auto& e : *events)
        if (e.detail == "delivery started" && (first.empty() || SecondsBetween(e.at, first) > 0)) first = e.at;
  return first;
}

// Twelve printers that take the connection and never answer, each with
// jobs older than any of the working printer's, and the daemon's default
// four workers. A worker that waited for a silent printer's answer would
// be held for the question's 5 s limit; the daemon's workers wait half a
// second at most, so the twelve first questions hold them 1.5 s in all. The
// bound of 7.5 s is what a worker that waits each question through cannot
// meet by a factor of two: the working printer's job seeded with the others
// goes after every silent printer's first try, three rounds of four 5 s
// waits, 15 s after the first claim, and one that waits a printer's own
// 120 s delivery limit never sends a job within the test's waits. It leaves
// a loaded machine 6 s over the daemon's 1.5 s. The jobs that come through
// the API later, once every silent printer has been asked, each start
// within the bound of coming. The store is in memory: on a loaded disk each
// try's commits, not the workers, would take the time.
TEST(DaemonDelivery, TwelvePrintersThatNeverAnswerHoldUpNoJobOfAWorkingOne) {
  constexpr double kBound = 7.5;
  TempDir dir("/dev/shm");
  std::unique_ptr<peers::IppEvePrinter> working;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(working, QuickPrinter());
  peers::StallRecorder stalls;
  const std::string data = dir.path + "/data";
  std::string working_id;
  std::vector<std::string> seeded;
  {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    auto submit = [&](const std::string& printer_id) {
      auto job = (*store)->SubmitOptions(base::Background(), printer_id, "alice@example.com", "seeded",
                                         "application/pdf", queue::StringReader(SmallPDFs(1)[0]), {});
      ASSERT_TRUE(job) << job.error().message();
      seeded.push_back(job->id);
    };
    for (int i = 0; i < 12; ++i) {
      const int port = stalls.Listen("hung-" + std::to_string(i));
      ASSERT_GT(port, 0);
      queue::Printer p;
      p.name = "Hung " + std::to_string(i);
      p.uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
      p.formats = {"application/pdf"};
      auto added = (*store)->AddPrinter(base::Background(), p);
      ASSERT_TRUE(added) << added.error().message();
      for (int j = 0; j < 3; ++j) submit(added->id);
    }
    queue::Printer p;
    p.name = "Working";
    p.uri = working->Uri();
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    working_id = added->id;
    submit(working_id);
    ASSERT_TRUE((*store)->Close());
  }
  RunningDaemon daemon(data);
  ASSERT_TRUE(daemon.started()) << daemon.process().Output();
  // Every hung printer has been asked, and holds its question open.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(stalls.WaitConnections("hung-" + std::to_string(i), 1, std::chrono::milliseconds(30000))) << i;
  // Far longer than the bound: a job held up waits here for minutes.
  ASSERT_TRUE(WaitUntil([&] { return queue::IsTerminal(daemon.State(seeded.back())); }, 30s))
      << daemon.process().Output();

  const std::string base = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.process().Output()));
  httpclient::Client client{{}};
  // One job after another, each once the last has printed: the printer's
  // own time is not what is measured.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto r = CallAPI(client, base + "/api/jobs?printer=" + working_id + "&title=job" + std::to_string(i), "POST",
                     "Bearer " + std::string(40, 'k'), SmallPDFs(1)[0], "application/pdf");
    ASSERT_EQ(r.status, 201) << r.body;
    auto job = base::ParseJSON(r.body);
    ASSERT_TRUE(job);
    ids.push_back((*job)["id"].get<std::string>());
    ASSERT_TRUE(WaitUntil([&] { return queue::IsTerminal(daemon.State(ids.back())); }, 30s))
        << daemon.process().Output();
  }
  daemon.process().Signal(SIGTERM);
  ASSERT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();

  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store) << store.error().message();
  // The seeded job counts from the first claim of any, the others from
  // their coming.
  const std::string first_claim = FirstClaim(**store, seeded);
  ASSERT_FALSE(first_claim.empty());
  ids.insert(ids.begin(), seeded.back());
  double longest = 0;
  for (const std::string& id : ids) {
    auto job = (*store)->Job(base::Background(), id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, "submitted") << job->detail;
    const std::string at = SendingAt(**store, id);
    ASSERT_FALSE(at.empty()) << id;
    const std::string from = id == seeded.back() ? first_claim : job->created_at;
    const double waited = SecondsBetween(from, at);
    longest = std::max(longest, waited);
    EXPECT_LT(waited, kBound) << id << " counted from " << from << "\n"
                              << ::testing::PrintToString(RoadOf(**store, id));
  }
  std::printf("12 printers that never answer: the working printer's jobs started at most %.2f s after they could\n",
              longest);
  EXPECT_TRUE((*store)->Close());
}

// An IPP printer restarted in the middle of a batch of ten: the jobs wait
// while it is away, and it gets the next within 5 s of answering again,
// however long the pauses between tries have grown; every job ends
// submitted but one that the restart may have cut while it was being sent.
// Away 16 s, the daemon has tried it after 1, 3, 7 and 15 s: a daemon that
// waited out its pauses would try it again only 25 s after it left, 7 to
// 9 s after it answers (9.0 s with the answer's wake undone), while the
// daemon asks it every second. The store is in memory, so that a loaded
// disk's commits are not what is timed. ZIVUDEZ_RESTART_AWAY_SECONDS keeps
// it away longer.
TEST(DaemonDelivery, APrinterRestartedDuringABatchGetsItsNextJobWithinSecondsOfAnsweringAgain) {
  TempDir dir("/dev/shm");
  peers::IppEveOptions quick = QuickPrinter();
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, quick);
  const std::string data = dir.path + "/data";
  const std::vector<std::string> ids = SeedJobs(data, printer->Uri(), SmallPDFs(10));
  ASSERT_EQ(ids.size(), 10u);
  const int away_seconds = SecondsFrom("ZIVUDEZ_RESTART_AWAY_SECONDS", 16);

  RunningDaemon daemon(data);
  ASSERT_TRUE(daemon.started()) << daemon.process().Output();
  ASSERT_TRUE(WaitUntil([&] { return printer->Spooled("3").has_value(); })) << printer->Log();
  quick.port = printer->port();
  printer.reset();
  std::this_thread::sleep_for(std::chrono::seconds(away_seconds));
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, quick);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return printer->Spooled("1").has_value(); }, 60s)) << daemon.process().Output();
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("away %d s: the next job reached the printer %.2f s after it answered again\n", away_seconds, first);
  EXPECT_LT(first, 5.0);
  EXPECT_TRUE(WaitUntil([&] { return queue::IsTerminal(daemon.State(ids.back())); })) << daemon.process().Output();
  int unknown = 0;
  for (const auto& id : ids) {
    const std::string state = daemon.State(id);
    unknown += state == "unknown";
    EXPECT_TRUE(state == "submitted" || state == "unknown") << daemon.Job(id).dump();
  }
  EXPECT_LE(unknown, 1);
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();
}

// A batch for a printer that prints each job for a while and takes one at a
// time: each job goes as soon as the printer is idle again, in order, and
// the batch takes little more than the printer's own printing. The figures
// are printed, not tested (tests/e2e/busy_printer_bench.sh runs 20 jobs of
// 2 s); ZIVUDEZ_BATCH_JOBS and ZIVUDEZ_BATCH_PRINT_MS set the batch (4 of
// 500 ms).
TEST(DaemonDelivery, ABusyPrintersBatchPrintsBackToBack) {
  const int jobs = SecondsFrom("ZIVUDEZ_BATCH_JOBS", 4);
  const int print_ms = SecondsFrom("ZIVUDEZ_BATCH_PRINT_MS", 500);
  TempDir dir;
  // The print program notes when each print began and ended, in the one
  // directory the printer's account may write.
  const std::string marks = dir.path + "/marks";
  ::mkdir(marks.c_str(), 0700);
  ::chmod(marks.c_str(), 01777);
  const std::string times = marks + "/times";
  const std::string command = dir.path + "/print.sh";
  std::ofstream(command) << "#!/bin/sh\necho begin $(date +%s.%N) >> '" << times << "'\nsleep "
                         << print_ms / 1000.0 << "\necho end $(date +%s.%N) >> '" << times << "'\n";
  ::chmod(command.c_str(), 0755);
  ::chmod(dir.path.c_str(), 0755);
  peers::IppEveOptions options;
  options.command = command;
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, options);
  const std::string data = dir.path + "/data";
  const std::vector<std::string> ids = SeedJobs(data, printer->Uri(), SmallPDFs(jobs));
  ASSERT_EQ(ids.size(), static_cast<size_t>(jobs));

  RunningDaemon daemon(data);
  ASSERT_TRUE(daemon.started()) << daemon.process().Output();
  EXPECT_TRUE(WaitUntil([&] { return printer->CountInLog("Job completed") >= static_cast<size_t>(jobs) ||
                                     printer->Spooled(std::to_string(jobs)).has_value(); },
                        std::chrono::seconds(120 + 3 * jobs * print_ms / 1000)));
  // The last print's end is noted once the program ends.
  auto ends = [&] {
    std::ifstream in(times);
    std::string word;
    double at = 0;
    std::vector<std::pair<std::string, double>> out;
    while (in >> word >> at) out.emplace_back(word, at);
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] {
    auto t = ends();
    return !t.empty() && std::count_if(t.begin(), t.end(), [](const auto& e) { return e.first == "end"; }) == jobs;
  })) << printer->Log();
  double printing = 0, first = 0, last = 0, begun = 0;
  for (const auto& [word, at] : ends()) {
    if (word == "begin") {
      begun = at;
      if (first == 0) first = at;
    } else {
      printing += at - begun;
      last = at;
    }
  }
  std::printf("%d jobs of %d ms on a printer taking one at a time: %.2f s for %.2f s of printing, ratio %.3f\n", jobs,
              print_ms, last - first, printing, printing > 0 ? (last - first) / printing : 0.0);
  // The printer may end its last print before the daemon has stored its
  // answer.
  EXPECT_TRUE(WaitUntil([&] { return queue::IsTerminal(daemon.State(ids.back())); })) << daemon.Job(ids.back()).dump();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto job = daemon.Job(ids[i]);
    EXPECT_EQ(job.value("state", ""), "submitted") << job.dump();
    EXPECT_EQ(job.value("remote_id", ""), std::to_string(i + 1)) << i << ": in order";
  }
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(60s), 0) << daemon.process().Output();
}

}  // namespace
}  // namespace zivudez::e2e
