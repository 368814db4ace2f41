// The antivirus service against a real clamd and a real c-icap in front of
// it, each private to this test process and on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/antivirus/antivirus.h"
#include "internal/printing/pipeline.h"
#include "internal/queue/store.h"
#include "platform/net/dial.h"
#include "tests/peers/clamd.h"
#include "tests/peers/icap.h"

namespace zivudez::antivirus {
namespace {

// Both peers start once for the whole suite and are shared by its tests, while each test gets its
// own store, service and documents. The ICAP server is started from the running clamd, so it comes
// up second and is released first.
std::unique_ptr<peers::Clamd> g_clamd;
std::unique_ptr<peers::ICAPServer> g_icap;

// The two documents differ only in their comment line, so a different verdict can come only from
// the marker.
const std::string kClean = "%PDF-1.4\n% a harmless test document\n%%EOF\n";
const std::string kMarked = std::string("%PDF-1.4\n% ") + peers::kClamdMarker + "\n%%EOF\n";

// Each test stores a policy with Use and then calls Check or a pipeline. The service reads the
// policy back from the store on each check, so the tests exercise the path from stored settings to
// the scanner's answer.
class AntivirusPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The 1 MiB limit is low enough for a test document to pass it while staying far below the
    // service's own kMaxDocument.
    g_clamd = peers::Clamd::Start(&why, {.stream_max_length = "1M"});
    // A null g_icap covers both failures, because the ICAP server is not tried without clamd.
    // `why` then holds the reason from whichever start failed.
    if (g_clamd) g_icap = peers::ICAPServer::Start(*g_clamd, &why);
    if (!g_icap) skip_why_ = why;
  }
  static void TearDownTestSuite() {
    g_icap.reset();
    g_clamd.reset();
  }

  void SetUp() override {
    if (!g_icap) ZV_CANNOT_RUN("clamd and c-icap unavailable: " + skip_why_);
    auto store = queue::OpenDatabase(dir_.File("data"), "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto resolver = std::make_shared<net::StaticResolver>();
    resolver->Add("localhost", {"127.0.0.1"});
    options_.resolver = resolver;
    options_.ca_files = {g_icap->ca_file()};
    // The peers answer at once; a loaded machine must not make the
    // connection test's own 5 s the thing tested.
    options_.test_timeout = std::chrono::minutes(1);
    service_ = New(store_.get(), 2, options_);
    clean_ = Write("clean.pdf", kClean);
    marked_ = Write("marked.pdf", kMarked);
  }
  void TearDown() override {
    // The service holds a plain pointer to the store, so it goes first. The store may be null here
    // when SetUp ended early.
    service_.reset();
    if (store_) (void)store_->Close();
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is handed to a scanner.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  void Use(const std::string& engine, const std::string& endpoint) {
    // Configure checks only the form of the settings and contacts no scanner, so an endpoint that
    // cannot be reached or trusted is stored too. A failed assertion leaves only this helper, not
    // the calling test.
    auto stored = service_->Configure(ctx_, Config{true, engine, endpoint});
    ASSERT_TRUE(stored) << stored.error().message();
  }
  std::string CheckText(const std::string& path) {
    auto st = service_->Check(ctx_, path);
    // An empty text means the document passed. Otherwise this is the outermost message, without
    // the causes beneath it.
    return st ? "" : st.error().message();
  }

  static inline std::string skip_why_;
  base::Context ctx_;
  peers::TempDir dir_;
  Options options_;
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<Service> service_;
  std::string clean_, marked_;
};

TEST_F(AntivirusPeerTest, CleanPassesAndMarkerIsBlocked) {
  struct Case {
    std::string engine;
    std::string endpoint;
    std::string finding;
  };
  // Each engine is tried over both of its transports. The findings differ because clamd names a
  // match with a reply ending in " FOUND", while an ICAP server shows it only by answering 200
  // instead of 204.
  const std::vector<Case> cases = {
      {"clamav", "unix://" + g_clamd->socket_path(), "malware detected"},
      {"clamav", "tcp://" + g_clamd->tcp_address(), "malware detected"},
      {"icap", "icap://" + g_icap->address() + "/" + peers::ICAPServer::kService,
       "ICAP returned a blocking or modified response"},
      {"icap", "icaps://" + g_icap->tls_address() + "/" + peers::ICAPServer::kService,
       "ICAP returned a blocking or modified response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Use(c.engine, c.endpoint);
    EXPECT_EQ(CheckText(clean_), "");
    EXPECT_EQ(CheckText(marked_), "antivirus blocked document: " + c.finding);
    // The connection test sends no document: it expects PONG from clamd, or a 200 reply to OPTIONS
    // from the ICAP server.
    auto test = service_->Test(ctx_);
    EXPECT_TRUE(test) << test.error().message();
  }
}

TEST_F(AntivirusPeerTest, ICAPSNeedsATrustedCertificate) {
  Options untrusting = options_;
  // This leaves only the system's certificate store, which does not vouch for the peer's
  // certificate.
  untrusting.ca_files.clear();
  service_ = New(store_.get(), 2, untrusting);
  Use("icap", "icaps://" + g_icap->tls_address() + "/" + peers::ICAPServer::kService);
  auto st = service_->Check(ctx_, clean_);
  ASSERT_FALSE(st);
  // Check gives this same text for any failed connection, so only the kind and the wrapped
  // sentinel below tell a failed handshake from a scanner that was not reached.
  EXPECT_EQ(st.error().message(), "antivirus unavailable; document blocked");
  EXPECT_EQ(st.error().kind(), base::Kind::kTLSCA);
  EXPECT_FALSE(st.error().Is(printing::ErrValidatorUnavailable)) << "a scanner reached but not trusted fails the job";
  auto test = service_->Test(ctx_);
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().message(), "antivirus connection failed");
}

// clamd cuts an upload over its StreamMaxLength (1 MiB here) and says why;
// the document is blocked with that answer rather than a transfer failure.
TEST_F(AntivirusPeerTest, OversizedDocumentIsBlockedWithClamdsReason) {
  // The document is 9 + 8,388,608 bytes, over clamd's 1,048,576 but under the service's
  // 104,857,600. It is therefore not refused by size beforehand, and the upload really starts, in
  // pieces of up to 32 KiB.
  const std::string big = Write("big.pdf", "%PDF-1.4\n" + std::string(8 << 20, 'x'));
  for (const std::string& endpoint : {"unix://" + g_clamd->socket_path(), "tcp://" + g_clamd->tcp_address()}) {
    SCOPED_TRACE(endpoint);
    Use("clamav", endpoint);
    auto st = service_->Check(ctx_, big);
    ASSERT_FALSE(st);
    // The reply does not end in " FOUND", so it counts as no confirmation rather than as malware.
    EXPECT_EQ(st.error().message(), "antivirus blocked document: ClamAV did not confirm a clean document");
    std::string causes;
    // clamd's own words are kept in a cause, not in the outer message, so the whole chain is
    // joined before the search.
    for (base::Error e = st.error(); e; e = e.cause()) causes += e.message() + " | ";
    EXPECT_NE(causes.find("INSTREAM size limit exceeded. ERROR"), std::string::npos) << causes;
  }
}

// Counts what would have gone to a printer.
class RecordingBackend final : public printing::Backend {
 public:
  queue::DeliveryResult Deliver(const base::Context&, const std::string&, const queue::Printer&,
                                const queue::Job&) override {
    // No lock is needed, since this backend is called only from the test's own thread.
    ++calls;
    return {"submitted", "", "remote-1"};
  }
  int calls = 0;
};

TEST_F(AntivirusPeerTest, PrintedJobWithTheMarkerFailsAndIsNeverDelivered) {
  Use("clamav", "unix://" + g_clamd->socket_path());
  queue::Printer printer;
  printer.name = "Office";
  printer.uri = "ipp://127.0.0.1:631/ipp/print";
  printer.formats = {"application/pdf"};
  auto added = store_->AddPrinter(ctx_, printer);
  ASSERT_TRUE(added) << added.error().message();
  auto job = store_->SubmitOptions(ctx_, added->id, "alice", "report", "application/pdf",
                                   queue::StringReader(kMarked), {});
  ASSERT_TRUE(job) << job.error().message();

  RecordingBackend backend;
  printing::StoreJournal journal(store_.get());
  printing::Pipeline pipeline;
  pipeline.antivirus = service_.get();
  pipeline.store = &journal;
  pipeline.direct = &backend;

  // No pool runs in this test: the job is claimed, delivered and finished by hand. It is the only
  // job in the store, so the claim must return it.
  auto claimed = store_->Claim(ctx_);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->id, job->id);
  const queue::DeliveryResult result = pipeline.Deliver(ctx_, *added, *claimed, store_->Document(claimed->id));
  ASSERT_TRUE(store_->Finish(ctx_, claimed->id, result));

  auto stored = store_->Job(ctx_, job->id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->state, "failed");
  EXPECT_EQ(stored->detail, "antivirus blocked document: malware detected");
  EXPECT_EQ(backend.calls, 0);
  auto events = store_->Events(ctx_, job->id);
  ASSERT_TRUE(events);
  // This event notes a passed check, so it must not appear for a blocked document.
  for (const auto& e : *events) EXPECT_NE(e.detail, "antivirus policy checked before document processing");
}

// The document as it came: printers without a PPD.
class PassThrough final : public printing::Preparer {
 public:
  base::Result<printing::Prepared> Prepare(const base::Context&, const std::string& path, const queue::Printer&,
                                           const queue::Job& job) override {
    return printing::Prepared{path, job.format, job.size, {}, nullptr};
  }
};

// clamd stopped while jobs come: none fails, each waits to be checked; once
// clamd is back each is checked and printed once, and no document reaches
// the printer before its check is noted. The pool's pauses are shortened.
TEST_F(AntivirusPeerTest, JobsThatComeWhileClamdIsStoppedWaitAndPrintOnceChecked) {
  // This test stops and restarts its clamd, so it uses one of its own. The shared one also serves
  // the ICAP server and the other tests.
  std::unique_ptr<peers::Clamd> clamd;
  ZIVUDEZ_REQUIRE_CLAMD(clamd);
  Use("clamav", "unix://" + clamd->socket_path());
  // The endpoint is not configured again later, so clamd must come back on the same socket path.
  clamd->Stop();

  std::vector<queue::Printer> printers;
  for (const char* name : {"Office", "Hall"}) {
    queue::Printer p;
    p.name = name;
    p.uri = "ipp://127.0.0.1:631/ipp/print";
    p.formats = {"application/pdf"};
    auto added = store_->AddPrinter(ctx_, p);
    ASSERT_TRUE(added) << added.error().message();
    printers.push_back(*added);
  }
  // The printer: each delivery, and whether the job's check was noted first.
  struct Printer final : printing::Backend {
    queue::Store* store = nullptr;
    // Pool workers may deliver at the same time, so this guards `sent` and `unchecked`, which the
    // test reads as well.
    std::mutex mu;
    std::condition_variable cv;
    // Counted by job id, so a job printed twice shows as 2 instead of hiding in a total.
    std::map<std::string, int> sent;
    int unchecked = 0;
    queue::DeliveryResult Deliver(const base::Context& ctx, const std::string&, const queue::Printer&,
                                  const queue::Job& job) override {
      // If the events cannot be read this stays false, and the delivery counts as unchecked.
      bool checked = false;
      if (auto events = store->Events(ctx, job.id))
        for (const auto& e : *events) checked |= e.detail == "antivirus policy checked before document processing";
      std::lock_guard lock(mu);
      ++sent[job.id];
      if (!checked) ++unchecked;
      cv.notify_all();
      return {"submitted", "", ""};
    }
  } printer;
  printer.store = store_.get();
  PassThrough filters;
  printing::StoreJournal journal(store_.get());
  printing::Pipeline pipeline;
  pipeline.antivirus = service_.get();
  pipeline.store = &journal;
  pipeline.filters = &filters;
  pipeline.direct = &printer;
  // By hand, ZIVUDEZ_AV_OUTAGE_JOBS jobs (12) come over an outage of
  // ZIVUDEZ_AV_OUTAGE_SECONDS (0), and ZIVUDEZ_AV_DAEMON_PAUSES=1 keeps the
  // daemon's own pauses in place of short ones.
  const auto from_env = [](const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
  };
  const int jobs = from_env("ZIVUDEZ_AV_OUTAGE_JOBS", 12);
  const int outage_seconds = from_env("ZIVUDEZ_AV_OUTAGE_SECONDS", 0);
  queue::PoolTimings timings;
  if (from_env("ZIVUDEZ_AV_DAEMON_PAUSES", 0) == 0) {
    timings.idle_wait = std::chrono::milliseconds(20);
    timings.wait_first_pause = std::chrono::milliseconds(20);
    timings.wait_last_pause = std::chrono::milliseconds(200);
  }
  // Only the claiming context can be cancelled. The second one given to Run is the background
  // context, so stopping the claims does not cancel it.
  auto [claim_ctx, stop_claims] = base::WithCancel(base::Background());
  // The thread uses the pipeline, the timings and the fixture by reference, so it must be joined
  // before any of them goes away.
  std::jthread pool([&, claim_ctx = claim_ctx] { store_->Run(claim_ctx, base::Background(), 4, pipeline.Func(), timings); });
  const auto stop_pool = [&, stop_claims = stop_claims] {
    stop_claims();
    // The stop runs once by hand and again at scope exit; the joinable test makes the second call
    // harmless.
    if (pool.joinable()) pool.join();
  };
  // A failed assertion returns early, and the thread's own destructor would then join a Run that
  // nobody told to stop. This object is destroyed before the thread and cancels the claims first.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{stop_pool};
  std::vector<std::string> ids;
  for (int i = 0; i < jobs; ++i) {
    // Even jobs go to Office and odd ones to Hall, so ids[0] and ids[1] are the first jobs of the
    // two printers.
    auto job = store_->SubmitOptions(ctx_, printers[static_cast<size_t>(i) % 2].id, "alice", "report",
                                     "application/pdf", queue::StringReader(kClean), {});
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
    // Spreads the jobs over the outage: 60 seconds and 12 jobs give a pause of 5000 ms after each.
    if (outage_seconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(outage_seconds * 1000 / jobs));
  }

  // Both printers' first jobs wait, tried again and again, and nothing fails.
  const auto waited = [&](const std::string& id) {
    auto job = store_->Job(ctx_, id);
    return job && job->detail == "antivirus unavailable; waiting to check";
  };
  const auto ended = [&](const std::string& id) {
    auto job = store_->Job(ctx_, id);
    // A job that cannot be read counts as ended, so the loop below stops at once instead of
    // running to its deadline.
    return !job || queue::IsTerminal(job->state);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(waited(ids[0]) && waited(ids[1])) && !ended(ids[0]) && !ended(ids[1]) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waited(ids[0]) && waited(ids[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some more tries while clamd is away
  // Queued, or with a worker trying it again at this moment; none ended.
  for (const std::string& id : ids) {
    const std::string state = store_->Job(ctx_, id)->state;
    EXPECT_TRUE(state == "queued" || state == "processing") << id << " " << state;
  }
  {
    std::lock_guard lock(printer.mu);
    EXPECT_TRUE(printer.sent.empty()) << "nothing reaches the printer unchecked";
  }

  std::string why;
  ASSERT_TRUE(clamd->Restart(&why)) << why;
  const auto back = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(printer.mu);
    // The map's size counts distinct jobs, so a repeated delivery cannot stand in for a missing
    // one.
    EXPECT_TRUE(printer.cv.wait_for(lock, std::chrono::seconds(120), [&] { return printer.sent.size() == ids.size(); }));
  }
  std::printf("%d jobs over %d s of clamd's outage: all printed %.1f s after it was back\n", jobs, outage_seconds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  // Once the pool is joined no worker changes the records, so `sent` and `unchecked` are read
  // below without the lock.
  stop_pool();
  for (const std::string& id : ids) {
    auto job = store_->Job(ctx_, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, "submitted") << id << ": " << job->detail;
    EXPECT_EQ(printer.sent[id], 1) << id;
    auto events = store_->Events(ctx_, id);
    ASSERT_TRUE(events);
    int waits = 0, checks = 0;
    for (const auto& e : *events) {
      waits += e.detail == "antivirus unavailable; waiting to check";
      checks += e.detail == "antivirus policy checked before document processing";
    }
    // Zero is allowed, because a job not tried before clamd came back never had to wait.
    EXPECT_LE(waits, 1) << id << ": the wait is noted once";
    EXPECT_EQ(checks, 1) << id;
  }
  EXPECT_EQ(printer.unchecked, 0);
}

}  // namespace
}  // namespace zivudez::antivirus
