// The SIEM exporter on a real SQLite job store: the settings check, the
// syslog line, and passes against scripted collectors that end a batch in
// every way a collector can.
#include "internal/audit/audit.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "tests/peers/syslog_script.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::audit {
namespace {

using namespace std::chrono_literals;

// The lines of octet-counted frames; fails the test on a malformed frame.
// Of a connection the collector cut, the frame it cut is left out.
std::vector<std::string> Frames(std::string_view bytes, bool cut = false) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    size_t space = bytes.find(' ');
    if (cut && space == std::string_view::npos) break;
    EXPECT_NE(space, std::string_view::npos) << bytes.substr(0, 40);
    if (space == std::string_view::npos) break;
    size_t len = std::stoul(std::string(bytes.substr(0, space)));
    if (cut && space + 1 + len > bytes.size()) break;
    EXPECT_LE(space + 1 + len, bytes.size());
    out.emplace_back(bytes.substr(space + 1, len));
    bytes.remove_prefix(std::min(bytes.size(), space + 1 + len));
  }
  return out;
}

// The event id in a line's JSON.
int64_t EventID(const std::string& line) {
  auto json = base::ParseJSON(line.substr(line.find('{')));
  return json ? (*json)["event_id"].get<int64_t>() : -1;
}

class Exporting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = queue::OpenDatabase(dir_.File("data"), "");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    queue::Printer p;
    p.name = "Office";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    printer_ = *store_->AddPrinter(ctx_, p);
    Rebuild();
  }
  // A batch's budget that a loaded machine does not use up: the passes
  // that are to fail by it set their own.
  void Rebuild(base::Duration budget = 10s) {
    Options options;
    options.budget = budget;
    exporter_ = New(store_.get(), options);
  }
  // `n` events: a job's "accepted" and notes after it.
  void AddEvents(int n, const std::string& detail = "note") {
    auto job = store_->SubmitOptions(ctx_, printer_.id, "alice@corp.example", "report", "application/pdf",
                                     queue::StringReader("%PDF-1.4\n"), {});
    ASSERT_TRUE(job) << job.error().message();
    for (int i = 1; i < n; ++i) ASSERT_TRUE(store_->RecordEvent(ctx_, job->id, detail));
  }
  void Configure(bool enabled, const std::string& endpoint) {
    ASSERT_TRUE(store_->SetSetting(ctx_, "siem", Config{enabled, endpoint}));
  }
  int64_t Cursor() {
    int64_t c = 0;
    EXPECT_TRUE(store_->Setting(ctx_, "siem_cursor", &c));
    return c;
  }

  peers::TempDir dir_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<queue::Store> store_;
  queue::Printer printer_;
  std::unique_ptr<Exporter> exporter_;
};

TEST(SIEMSettings, Validate) {
  const std::string path = "укажите tcp://host:port или tls://host:port без пароля и пути";
  const std::string port = "некорректный адрес SIEM";
  const struct {
    bool enabled;
    const char* endpoint;
    std::string want;
  } cases[] = {
      {false, "", ""},
      {true, "tcp://siem.corp.example:514", ""},
      {true, "TCP://siem.corp.example:514", ""},
      {true, "tls://[2001:db8::1]:6514", ""},
      {true, "", path},
      {true, "tcp://siem.corp.example:514/", path},
      {true, "udp://siem.corp.example:514", path},
      {true, "tcp://user@siem.corp.example:514", path},
      {true, "tcp://siem.corp.example", path},
      {true, "tcp://siem.corp.example:514?x", path},
      {true, "tcp://siem.corp.example:514#x", path},
      {true, "siem.corp.example:514", path},
      {false, "tcp://siem.corp.example:514/x", path},
      {true, "tcp://siem.corp.example:70000", port},
      {true, "tcp://siem.corp.example:0", port},
  };
  for (const auto& c : cases) {
    base::Status st = Validate(c.enabled, c.endpoint);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.endpoint << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.endpoint;
      EXPECT_EQ(st.error().message(), c.want) << c.endpoint;
    }
  }
}

TEST(SIEMMessage, HeaderTimestampAndJSON) {
  queue::AuditEvent e;
  e.instance_id = "inst";
  e.id = 7;
  e.job_id = "job1";
  e.state = "failed";
  e.detail = "<script> & печать";
  e.at = "2026-12-15T12:00:00.1234567Z";
  e.owner = "alice@corp.example";
  e.printer_id = "p1";
  e.printer = "Office";
  e.format = "application/pdf";
  e.size = 42;
  EXPECT_EQ(Message(e),
            "<134>1 2026-12-15T12:00:00.123456Z - zivudez - print - "
            R"({"instance_id":"inst","event_id":7,"job_id":"job1","state":"failed",)"
            R"("detail":"\u003cscript\u003e \u0026 печать","timestamp":"2026-12-15T12:00:00.1234567Z",)"
            R"("user":"alice@corp.example","printer_id":"p1","printer":"Office","format":"application/pdf","bytes":42})");

  const struct {
    const char* at;
    const char* stamp;
  } times[] = {
      {"2026-12-15T15:00:00+03:00", "2026-12-15T12:00:00.000000Z"},
      {"2026-12-15T12:00:00.999999999Z", "2026-12-15T12:00:00.999999Z"},
  };
  for (const auto& t : times) {
    e.at = t.at;
    EXPECT_EQ(Message(e).substr(7, 27), t.stamp) << t.at;
  }
  // A timestamp that does not read: the current time in whole seconds.
  e.at = "yesterday";
  const std::string line = Message(e);
  auto stamp = base::ParseTime(line.substr(7, 20));
  ASSERT_TRUE(stamp) << line;
  EXPECT_EQ(line.substr(26, 2), "Z ");
  EXPECT_LT(std::chrono::abs(base::Now() - *stamp), 60s);
}

TEST_F(Exporting, DisabledOrNothingNewConnectsNever) {
  peers::ScriptedCollector collector(peers::ScriptedCollector::kReadAll);
  AddEvents(3);
  ASSERT_TRUE(store_->SetSetting(ctx_, "siem_cursor", int64_t{2}));
  Rebuild();
  EXPECT_EQ(exporter_->Status().last_event, 2) << "the stored cursor at start";
  Configure(false, collector.Endpoint());
  ASSERT_TRUE(exporter_->Once(ctx_));
  EXPECT_EQ(collector.Accepted(), 0);
  EXPECT_EQ(base::ToJson(exporter_->Status()), base::Json({{"last_event", 2}}));

}

// A store that cannot keep the cursor (stopped here, as after a failed
// disk write; a full disk refuses the same way) costs no event sent twice:
// the pass reports the failure, and the next goes on after what went out.
TEST_F(Exporting, ACursorTheStoreCannotKeepIsKeptInMemory) {
  AddEvents(3);
  peers::ScriptedCollector collector(peers::ScriptedCollector::kReadAll);
  Configure(true, collector.Endpoint());
  store_->db().Stop(base::Error::New("disk full"));
  EXPECT_FALSE(exporter_->Once(ctx_));
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(exporter_->Once(ctx_)) << pass;
  ASSERT_TRUE(collector.WaitEnded(1, 60s));
  EXPECT_EQ(collector.Accepted(), 1) << "nothing new, no connection";
  std::vector<int64_t> ids;
  for (const std::string& batch : collector.Received())
    for (const std::string& line : Frames(batch)) ids.push_back(EventID(line));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Cursor(), 0);
}

TEST_F(Exporting, BatchesOfAHundredInOrderFramedInBytes) {
  AddEvents(150, "печать");
  peers::ScriptedCollector collector(peers::ScriptedCollector::kReadAll);
  Configure(true, collector.Endpoint());
  ASSERT_TRUE(exporter_->Once(ctx_));
  ASSERT_TRUE(exporter_->Once(ctx_));
  ASSERT_TRUE(collector.WaitEnded(2, 60s));
  auto received = collector.Received();
  ASSERT_EQ(received.size(), 2u);
  std::vector<std::string> first = Frames(received[0]), second = Frames(received[1]);
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(second.size(), 50u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(EventID(first[i]), static_cast<int64_t>(i + 1));
  EXPECT_EQ(EventID(second.back()), 150);
  EXPECT_EQ(Cursor(), 150);
  Status status = exporter_->Status();
  EXPECT_EQ(status.last_event, 150);
  EXPECT_EQ(status.error, "");
  ASSERT_EQ(status.last_sent.size(), 20u) << status.last_sent;
  EXPECT_TRUE(base::ParseTime(status.last_sent));
  ASSERT_TRUE(exporter_->Once(ctx_));
  EXPECT_EQ(collector.Accepted(), 2) << "nothing new, no connection";
}

TEST_F(Exporting, ACollectorThatDoesNotReadItAllMovesNothing) {
  AddEvents(60, std::string(3000, 'x'));
  Rebuild(1s);
  using C = peers::ScriptedCollector;
  const struct {
    const char* name;
    C::Mode mode;
    size_t reset_after;
  } cases[] = {
      {"accept and close", C::kAcceptAndClose, 0},
      {"reset after half a batch", C::kResetAfter, 90000},
      {"reads all, never closes", C::kNeverClose, 0},
      {"stalls behind a tiny buffer", C::kStall, 0},
  };
  // The collectors that never end a batch are ended by its budget of 1 s,
  // well before the default budget (5 s) or the caller's minute would.
  const base::Duration fallback = Options{}.budget;
  ASSERT_GE(fallback, 5s);
  for (const auto& c : cases) {
    C collector(c.mode, c.reset_after);
    Configure(true, collector.Endpoint());
    auto [caller, cancel] = base::WithTimeout(ctx_, 60s);
    const auto start = base::Clock::now();
    base::Status pass = exporter_->Once(caller);
    const base::Duration took = base::Clock::now() - start;
    cancel();
    ASSERT_FALSE(pass) << c.name;
    EXPECT_EQ(pass.error().message(), "отправка в SIEM прервана; событие будет повторено") << c.name;
    EXPECT_LT(took, fallback * 4 / 5) << c.name << ": past the batch's budget";
    EXPECT_EQ(Cursor(), 0) << c.name;
    EXPECT_EQ(exporter_->Status().last_event, 0) << c.name;
  }
  // Each failure halved the batch: 60, 30, 15, 7, and now 3. Once a
  // collector reads it all, every pass adds one event.
  peers::ScriptedCollector reader(peers::ScriptedCollector::kReadAll);
  Configure(true, reader.Endpoint());
  for (int pass = 0; pass < 9; ++pass) ASSERT_TRUE(exporter_->Once(ctx_)) << pass;
  ASSERT_TRUE(reader.WaitEnded(9, 60s));
  std::vector<size_t> sizes;
  int64_t next = 1;
  for (const std::string& connection : reader.Received()) {
    std::vector<std::string> frames = Frames(connection);
    sizes.push_back(frames.size());
    for (const std::string& line : frames) EXPECT_EQ(EventID(line), next++);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 4, 5, 6, 7, 8, 9, 10, 8}));
  EXPECT_EQ(Cursor(), 60);
}

// What a collector that cuts every connection after `cut` bytes got of
// the whole stream of `events` events, once the cursor reached its end.
struct CutStream {
  int passes = 0, cut = 0;
  int duplicates = 0;     // events that arrived whole more than once
  size_t most_in_cut = 0;  // whole events in a cut connection, at most
};

class CutExporting : public Exporting {
 protected:
  // Every connection starts at the cursor of its pass and goes on in
  // order; every event arrives whole; what is sent twice is what the cut
  // connections had carried whole.
  CutStream Stream(int events, const std::string& detail, size_t cut) {
    CutStream out;
    AddEvents(events, detail);
    peers::ScriptedCollector collector(peers::ScriptedCollector::kResetAfter, cut);
    Configure(true, collector.Endpoint());
    while (Cursor() < events && out.passes < 10 * events) {
      ++out.passes;
      base::Status pass = exporter_->Once(ctx_);
      if (!pass) {
        EXPECT_EQ(pass.error().message(), "отправка в SIEM прервана; событие будет повторено");
        ++out.cut;
      }
    }
    EXPECT_EQ(Cursor(), events) << out.passes << " passes";
    EXPECT_EQ(exporter_->Status().last_event, events);
    std::map<int64_t, int> copies;
    size_t whole_in_cut = 0;
    for (const std::string& connection : collector.Received()) {
      std::vector<std::string> frames = Frames(connection, true);
      for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(EventID(frames[i]), EventID(frames[i - 1]) + 1);
      for (const std::string& line : frames) ++copies[EventID(line)];
      if (connection.size() < cut) continue;
      whole_in_cut += frames.size();
      out.most_in_cut = std::max(out.most_in_cut, frames.size());
    }
    EXPECT_EQ(copies.size(), static_cast<size_t>(events));
    EXPECT_EQ(copies.begin()->first, 1);
    for (const auto& [id, n] : copies) out.duplicates += n - 1;
    EXPECT_EQ(static_cast<size_t>(out.duplicates), whole_in_cut) << "only what cut connections carried is sent twice";
    return out;
  }
};

// Events of about 1,000 bytes: batches shrink until they fit, and the
// stream reaches its end.
TEST_F(CutExporting, ACollectorCuttingConnectionsStillGetsTheWholeStream) {
  CutStream got = Stream(60, std::string(900, 'x'), 20000);
  EXPECT_LE(got.most_in_cut, 20000u / 1000 + 1) << "frames of over 1000 bytes";
  EXPECT_LE(got.cut, got.passes / 2 + 2) << "batches that fit, every other pass";
}

// A thousand job events of the usual size: after a cut the batch grows
// back one event at a time, so the collector's cut is met again only after
// many batches that fit, and few events arrive twice. (The first cuts, of
// the full batch and of its half, each cost what the collector had read.)
TEST_F(CutExporting, AFixedCutSendsFewEventsTwice) {
  constexpr int kEvents = 1000;
  CutStream got = Stream(kEvents, "printed on Office", 20000);
  RecordProperty("duplicates", got.duplicates);
  std::printf("%d of %d events sent twice, %d of %d passes cut\n", got.duplicates, kEvents, got.cut, got.passes);
  EXPECT_LT(got.duplicates * 5, kEvents) << "under a fifth of the events sent twice";
}

// The gap's wait counts from the first pass that met it; the second pass,
// after the first's sending, comes well within 3 s even on a loaded
// machine (with 300 ms, one beside a second suite came too late).
TEST_F(Exporting, EventsAfterAGapWaitForIt) {
  AddEvents(3);
  Options options;
  options.budget = 10s;
  options.gap_wait = 3s;
  exporter_ = New(store_.get(), options);
  peers::ScriptedCollector collector(peers::ScriptedCollector::kReadAll);
  Configure(true, collector.Endpoint());
  // Event 5 is there, 4 is not (yet): 1 to 3 go, 5 waits.
  auto job = store_->Jobs(ctx_);
  ASSERT_TRUE(job && !job->empty());
  ASSERT_TRUE(store_->db().Exec("INSERT INTO events(id,job_id,state,detail,at) VALUES(5,?,'queued','late','x')",
                                {job->at(0).id}));
  ASSERT_TRUE(exporter_->Once(ctx_));
  EXPECT_EQ(Cursor(), 3);
  ASSERT_TRUE(exporter_->Once(ctx_));
  EXPECT_EQ(collector.Accepted(), 1) << "nothing to send while the gap is fresh";
  EXPECT_FALSE(base::Background().WaitFor(options.gap_wait));
  ASSERT_TRUE(exporter_->Once(ctx_));
  EXPECT_EQ(Cursor(), 5) << "a gap that stays is passed";
  ASSERT_TRUE(collector.WaitEnded(2, 60s));
  EXPECT_EQ(EventID(Frames(collector.Received().at(1)).at(0)), 5);
}

TEST_F(Exporting, RunKeepsTheFailureUntilEventsGoOut) {
  AddEvents(2);
  peers::ScriptedCollector closing(peers::ScriptedCollector::kAcceptAndClose);
  Configure(true, closing.Endpoint());
  Options options;
  options.tick = 20ms;
  options.budget = 10s;
  exporter_ = New(store_.get(), options);
  auto [run_ctx, cancel] = base::WithCancel(ctx_);
  std::jthread loop([&, c = run_ctx] { exporter_->Run(c); });
  struct Stop {
    base::CancelFunc f;
    ~Stop() { f(); }  // before the loop is joined, on every way out
  } stop{cancel};
  // The loop has no signal to wait on from outside; its status is looked
  // at again shortly.
  auto wait = [&](const std::function<bool()>& done) {
    auto deadline = base::Clock::now() + 60s;
    while (!done() && base::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait([&] { return !exporter_->Status().error.empty(); }));
  EXPECT_EQ(exporter_->Status().error, "отправка в SIEM прервана; событие будет повторено");

  // Nothing new: no connection, and the old text stays.
  ASSERT_TRUE(store_->SetSetting(ctx_, "siem_cursor", int64_t{2}));
  const int accepted = closing.Accepted();
  EXPECT_FALSE(base::Background().WaitFor(200ms));  // ten ticks
  EXPECT_LE(closing.Accepted(), accepted + 1) << "a pass may have read the old cursor";
  EXPECT_FALSE(exporter_->Status().error.empty());

  peers::ScriptedCollector reader(peers::ScriptedCollector::kReadAll);
  Configure(true, reader.Endpoint());
  AddEvents(1);
  EXPECT_TRUE(wait([&] { return exporter_->Status().last_event == 3; })) << base::ToJson(exporter_->Status()).dump() << " accepted " << reader.Accepted();
  cancel();
  loop.join();
  EXPECT_EQ(exporter_->Status().error, "");
  EXPECT_EQ(EventID(Frames(reader.Received().at(0)).at(0)), 3);
}

}  // namespace
}  // namespace zivudez::audit
