/*
 * Drives Pipeline::Deliver with recording fakes in place of the job store, antivirus, watermark
 * engine, filters and backends, and once with a real job store and its worker pool. Rig wires the
 * fakes to one shared log and writes a real 100-byte spool file, because CheckDocument opens and
 * hashes the file itself. The journal's notes show what was audited and in what order, while the
 * shared log shows backend calls and clean-ups, so a test can prove both what happened and what
 * did not. Tests change a fake or the job first, then call Deliver and compare the two records.
 */
#include "internal/printing/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/ids.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "internal/queue/store.h"
#include "internal/queue/store_test_util.h"

namespace zivudez::printing {
namespace {

using base::Error;

// Keeps the notes and the start of sending in one list, so a test can see that sending was
// recorded after the audit notes.
struct FakeJournal : Journal {
  std::vector<std::string> notes;
  std::string fail_on;  // a note starting with this cannot be written
  bool fail_policy = false;
  watermark::Config stored = watermark::Default();
  base::Status RecordEvent(const base::Context&, const std::string&, const std::string& detail) override {
    // An empty fail_on is a prefix of any note, so it has to be ruled out first. A note that fails
    // is not added to the list.
    if (!fail_on.empty() && detail.rfind(fail_on, 0) == 0) return Error::New("disk full");
    notes.push_back(detail);
    return base::Ok();
  }
  base::Status sending = base::Ok();  // the answer to the start of sending
  base::Status Sending(const base::Context&, const std::string&) override {
    // Recorded whatever the answer is; a canceled job therefore still shows that the pipeline
    // asked before sending.
    notes.push_back("sending");
    return sending;
  }
  base::Status WatermarkPolicy(const base::Context&, watermark::Config* policy) override {
    if (fail_policy) return Error::New("db down");
    *policy = stored;
    return base::Ok();
  }
  std::string digest;  // the document's accepted SHA-256
  bool fail_digest = false;
  base::Result<std::string> DocumentDigest(const base::Context&, const std::string&) override {
    // An error here fails the job, unlike an empty digest, which only makes CheckDocument skip the
    // hash and compare the size alone.
    if (fail_digest) return Error::New("db down");
    return digest;
  }
};

// Uses the same stream class as CheckDocument, so both sides compare the same hex form.
std::string SHA256(std::string_view data) {
  base::SHA256Stream digest;
  digest.Add(data);
  return digest.Hex();
}

// Passes a document unless told otherwise; when both switches are set, unreachable wins over
// refuse.
struct FakeValidator : FileValidator {
  std::string refuse;
  bool unreachable = false;
  std::vector<std::string> checked;
  base::Status Check(const base::Context&, const std::string& path) override {
    checked.push_back(path);
    // The wrapped sentinel is what makes Deliver answer "queued"; the same text without that cause
    // would end the job as "failed".
    if (unreachable)
      return Error::WithCause("antivirus unavailable; document blocked", ErrValidatorUnavailable);
    return refuse.empty() ? base::Ok() : base::Status(Error::New(refuse));
  }
};

// Makes no file, only a longer path and a clean-up that writes to the log. The clean-up captures
// this, so the marker must outlive any document kept with it.
struct FakeMarker : Marker {
  std::vector<std::string>* log;
  base::Result<Stamped> PrepareIsolated(const base::Context&, const std::string& path, const watermark::Config&,
                                        const queue::Job& job) override {
    // Deliver copies this text unchanged into the job's detail, which the "not a PDF" case
    // compares.
    if (job.format != "application/pdf") return Error::New("только PDF");
    return Stamped{path + ".stamped", [this] { log->push_back("cleanup stamp"); }};
  }
};

// Acts as a pass-through without a PPD and as a two-filter chain with one. The count left applies
// only to the pass-through; the chain's result keeps the default of 1 copy.
struct FakeFilters : Preparer {
  std::vector<std::string>* log;
  int left = 1;  // the copies the prepared document still lacks
  int runs = 0;
  base::Result<Prepared> Prepare(const base::Context&, const std::string& path, const queue::Printer& printer,
                                 const queue::Job& job) override {
    ++runs;
    // The null clean-up is still registered by Deliver and is skipped when the clean-ups run.
    if (printer.ppd_id.empty()) return Prepared{path, job.format, job.size, {}, nullptr, left};
    return Prepared{path + ".ps", "application/vnd.cups-postscript", 777, {"pdftops", "pstops"},
                    [this] { log->push_back("cleanup filters"); }};
  }
};

// Logs under its name so that one log tells the two backends apart, and keeps the job and path it
// was handed, which can differ from those submitted.
struct FakeBackend : Backend {
  std::string name;
  std::vector<std::string>* log;
  queue::Job got;
  std::string path;
  std::optional<queue::DeliveryResult> wait;  // Ready's answer
  queue::DeliveryResult result{"submitted", "ok", "42"};
  std::optional<queue::DeliveryResult> Ready(const base::Context&, const queue::Printer&, const queue::Job&) override {
    log->push_back("ready " + name);
    return wait;
  }
  queue::DeliveryResult Deliver(const base::Context&, const std::string& p, const queue::Printer&,
                                const queue::Job& job) override {
    got = job;
    path = p;
    log->push_back("deliver " + name);
    return result;
  }
};

// A ready-to-send job with its fakes, kept apart from the gtest fixture so that table-driven tests
// can build a fresh one for each case.
struct Rig {
  Rig() {
    marker.log = filters.log = smb.log = direct.log = &log;
    smb.name = "smb";
    direct.name = "direct";
    // Positional, so the order must follow the fields of Pipeline: smb, antivirus, store, marker,
    // filters, direct. The store of kept documents takes its default.
    pipeline = Pipeline{&smb, &validator, &journal, &marker, &filters, &direct};
    printer.id = "p1";
    printer.uri = "ipp://printer.example/ipp/print";
    job.id = "j1";
    job.format = "application/pdf";
    // Must equal the number of bytes written below, or CheckDocument rejects the job before the
    // step under test is reached.
    job.size = 100;
    // mkdtemp replaces the X's in place, so it needs a writable string, and tmpl holds the real
    // name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pipeline-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir = tmpl;
    document = dir + "/j1.data";
    Write(std::string(100, 'd'));
    journal.digest = SHA256(std::string(100, 'd'));
  }
  ~Rig() { std::filesystem::remove_all(dir); }
  // The fakes and the pipeline hold pointers into this object; a copy would go on writing to the
  // first Rig's log.
  Rig(const Rig&) = delete;
  queue::DeliveryResult Deliver() { return pipeline.Deliver(base::Background(), printer, job, document); }
  // Replaces the spool document's bytes behind the store's back.
  void Write(const std::string& data) const { std::ofstream(document, std::ios::binary | std::ios::trunc) << data; }

  std::string dir;
  std::string document;
  std::vector<std::string> log;
  FakeJournal journal;
  FakeValidator validator;
  FakeMarker marker;
  FakeFilters filters;
  FakeBackend smb, direct;
  // Declared after the log and the fakes, so it is destroyed before them: documents still kept run
  // their clean-ups then, and those use the marker, the filters and the log.
  Pipeline pipeline;
  queue::Printer printer;
  queue::Job job;
};

class PipelineTest : public ::testing::Test, public Rig {};

TEST_F(PipelineTest, PlainPrinterGetsSpoolDocumentAfterAntivirusNote) {
  auto r = Deliver();
  EXPECT_EQ(r.state, "submitted");
  EXPECT_EQ(r.remote_id, "42");
  // One note only: default options, a disabled watermark and a printer without a PPD add none.
  EXPECT_EQ(journal.notes, std::vector<std::string>{"antivirus policy checked before document processing"});
  EXPECT_EQ(direct.path, document);
  EXPECT_EQ(log, (std::vector<std::string>{"ready direct", "deliver direct"}));
}

// A printer that cannot take the job now is known before any work on the
// document: the job waits, nothing noted or prepared.
TEST_F(PipelineTest, APrinterThatIsNotReadyLeavesTheDocumentAlone) {
  direct.wait = queue::DeliveryResult{"queued", "printer busy; waiting to send", ""};
  printer.ppd_id = "abc";
  auto r = Deliver();
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.detail, "printer busy; waiting to send");
  // Ready is asked before the spool file is checked or scanned, so not even the antivirus note
  // exists.
  EXPECT_TRUE(journal.notes.empty());
  EXPECT_EQ(log, std::vector<std::string>{"ready direct"});
}

TEST_F(PipelineTest, FullRoadWithWatermarkOptionsAndPPD) {
  journal.stored.enabled = true;
  journal.stored.version = "v7";
  // Makes the options differ from the defaults while media, sides and color stay empty, so the
  // options note is written with blank values.
  job.options.follow_me = true;
  printer.ppd_id = "abc";
  printer.uri = "smb://server/queue";
  auto r = Deliver();
  EXPECT_EQ(r.state, "submitted");
  EXPECT_EQ(journal.notes, (std::vector<std::string>{
                               "antivirus policy checked before document processing",
                               "watermark applied; policy=v7",
                               "print options; media=; sides=; color=",
                               "PPD filters applied; ppd=abc; chain=pdftops,pstops; "
                               "output=application/vnd.cups-postscript; bytes=777",
                               "sending",
                           }));
  // The suffixes show the order of work: the stamped document went into the filters, not the other
  // way round.
  EXPECT_EQ(smb.path, document + ".stamped.ps");
  EXPECT_EQ(smb.got.format, "application/vnd.cups-postscript");
  EXPECT_EQ(smb.got.size, 777);
  // The clean-ups follow the delivery, since the backend still needs the files, and run in
  // reverse: the filter output, then the stamped document it was made from.
  EXPECT_EQ(log, (std::vector<std::string>{"deliver smb", "cleanup filters", "cleanup stamp"}));
}

TEST_F(PipelineTest, FailuresStopBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    // Compared as a prefix, because the "document gone" text goes on with the system's error
    // message.
    const char* detail;
  };
  const Case cases[] = {
      // The spool document is checked against the job before anything
      // reads it: its size, and its digest when the store kept one.
      {"document emptied", [](Rig& t) { t.Write(""); },
       "spool document changed since intake (0 bytes, 100 accepted); document not sent"},
      {"document cut short", [](Rig& t) { t.Write(std::string(60, 'd')); },
       "spool document changed since intake (60 bytes, 100 accepted); document not sent"},
      {"document cut short, no digest kept", [](Rig& t) { t.Write(std::string(60, 'd')); t.journal.digest = ""; },
       "spool document changed since intake (60 bytes, 100 accepted); document not sent"},
      {"same size, other bytes", [](Rig& t) { t.Write(std::string(100, 'e')); },
       "spool document changed since intake (SHA-256 differs); document not sent"},
      {"document gone", [](Rig& t) { ::unlink(t.document.c_str()); },
       "spool document unreadable"},
      {"digest unreadable", [](Rig& t) { t.journal.fail_digest = true; },
       "cannot read document digest; document not sent"},
      {"antivirus refuses", [](Rig& t) { t.validator.refuse = "antivirus blocked document: Marker"; },
       "antivirus blocked document: Marker"},
      {"antivirus note", [](Rig& t) { t.journal.fail_on = "antivirus"; },
       "cannot audit antivirus check; document not sent"},
      {"policy unreadable", [](Rig& t) { t.journal.fail_policy = true; },
       "cannot read watermark policy; document not sent"},
      {"no marker", [](Rig& t) { t.journal.stored.enabled = true; t.pipeline.marker = nullptr; },
       "watermark engine unavailable; document not sent"},
      {"not a PDF", [](Rig& t) { t.journal.stored.enabled = true; t.job.format = "image/png"; },
       "только PDF"},
      {"watermark note", [](Rig& t) { t.journal.stored.enabled = true; t.journal.fail_on = "watermark"; },
       "cannot audit watermark; document not sent"},
      {"options note", [](Rig& t) { t.job.options.media = "iso_a4_210x297mm"; t.journal.fail_on = "print options"; },
       "cannot audit print options; document not sent"},
      {"no filters", [](Rig& t) { t.pipeline.filters = nullptr; },
       "document preparation unavailable; document not sent"},
      {"PPD note", [](Rig& t) { t.printer.ppd_id = "abc"; t.journal.fail_on = "PPD"; },
       "cannot audit PPD conversion; document not sent"},
      {"no SMB service", [](Rig& t) { t.printer.uri = "smb://host/share"; t.pipeline.smb = nullptr; },
       "SMB backend unavailable"},
      {"SMB job canceled before sending",
       [](Rig& t) { t.printer.uri = "smb://host/share"; t.journal.sending = queue::ErrConflict; },
       "canceled before sending"},
  };
  for (const Case& c : cases) {
    // A new Rig for each case keeps one case's broken part from failing the next.
    Rig t;
    c.setup(t);
    auto r = t.Deliver();
    EXPECT_EQ(r.state, "failed") << c.name;
    EXPECT_EQ(r.detail.substr(0, std::string_view(c.detail).size()), c.detail) << c.name << ": " << r.detail;
    EXPECT_TRUE(r.remote_id.empty()) << c.name;
    // Checks the log as well as the result, since a job could be reported as failed after its
    // document had gone out.
    for (const auto& entry : t.log) EXPECT_EQ(entry.rfind("deliver", 0), std::string::npos) << c.name << ": sent";
  }
}

// The copies asked are noted; those the prepared document does not hold
// go to the backend with it, and an SMB printer, which takes one document,
// refuses them.
TEST_F(PipelineTest, CopiesTheDocumentLacksGoToTheBackend) {
  job.format = "application/postscript";
  job.options.copies = 3;
  // With 1 left the document already holds the copies and the backend gets 0, meaning none to add;
  // with 3 left it gets 3.
  for (int left : {1, 3}) {
    Rig t;
    // Replaces the whole job, which works because both Rigs use the same size and the same 100
    // bytes in their own files.
    t.job = job;
    t.filters.left = left;
    auto r = t.Deliver();
    EXPECT_EQ(r.state, "submitted") << r.detail;
    // The note takes its number from the job as submitted, so it says 3 in both rounds.
    EXPECT_EQ(t.journal.notes.back(), "print options; media=; sides=; color=; copies=3");
    EXPECT_EQ(t.direct.got.options.copies, left > 1 ? left : 0);
  }
  // The SMB branch refuses more than one remaining copy before it records the start of sending.
  filters.left = 3;
  printer.uri = "smb://host/share";
  auto r = Deliver();
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.detail, "copies of this format cannot be made for an SMB printer; document not sent");
  for (const auto& entry : log) EXPECT_EQ(entry.rfind("deliver", 0), std::string::npos) << "sent";
}

// A printer that took nothing leaves the job's prepared document kept: the
// later tries send it without preparing or noting anything again, each
// after its own antivirus check, and it is removed once it is sent. While
// the antivirus service cannot be reached the job waits and keeps it.
TEST_F(PipelineTest, AWaitingJobKeepsItsPreparedDocumentAndNotesEachStepOnce) {
  journal.stored.enabled = true;
  journal.stored.version = "v7";
  printer.ppd_id = "abc";
  const queue::DeliveryResult busy{"queued", "printer busy; waiting to send", ""};
  direct.result = busy;
  // The first round prepares and keeps the document; the next two take it out, send it and put it
  // back because the result is queued again.
  for (int i = 0; i < 3; ++i) {
    auto r = Deliver();
    EXPECT_EQ(r.state, "queued") << i;
    EXPECT_EQ(r.detail, busy.detail) << i;
    EXPECT_EQ(direct.path, document + ".stamped.ps") << i;
    EXPECT_EQ(direct.got.size, 777) << i;
  }
  // The kept document is taken out before the check, so this try must put it back, or the next one
  // would run the filters again.
  validator.unreachable = true;
  auto unchecked = Deliver();
  EXPECT_EQ(unchecked.state, "queued");
  EXPECT_EQ(unchecked.detail, "antivirus unavailable; waiting to check");
  validator.unreachable = false;
  direct.result = {"submitted", "ok", "42"};
  EXPECT_EQ(Deliver().state, "submitted");

  EXPECT_EQ(filters.runs, 1) << "the filter chain ran once";
  EXPECT_EQ(journal.notes, (std::vector<std::string>{
                               "antivirus policy checked before document processing",
                               "watermark applied; policy=v7",
                               "PPD filters applied; ppd=abc; chain=pdftops,pstops; "
                               "output=application/vnd.cups-postscript; bytes=777",
                           }));
  // Three busy tries, one unreachable and one sent make five checks. Each names the spool
  // document, not the prepared file that is sent.
  EXPECT_EQ(validator.checked, std::vector<std::string>(5, document)) << "checked before each send";
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), {"ready direct", "deliver direct"});
  // The lone "ready direct" is the try stopped by the antivirus; the clean-ups come once, after
  // the final delivery.
  want.insert(want.end(), {"ready direct", "ready direct", "deliver direct", "cleanup filters", "cleanup stamp"});
  EXPECT_EQ(log, want);
  EXPECT_EQ(pipeline.kept->size(), 0u);
}

// A kept document made for another PPD (the printer was changed while the
// job waited) is removed, and the document prepared again.
TEST_F(PipelineTest, AKeptDocumentIsPreparedAgainForAnotherPPD) {
  printer.ppd_id = "abc";
  direct.result = {"queued", "printer busy; waiting to send", ""};
  Deliver();
  // The PPD id is part of the key a kept document is stored with, along with the printer's id and
  // URI, so the next Take finds a mismatch.
  printer.ppd_id = "xyz";
  direct.result = {"submitted", "ok", "42"};
  EXPECT_EQ(Deliver().state, "submitted");
  EXPECT_EQ(filters.runs, 2);
  // One clean-up comes from discarding the outdated document, the other from the new one after it
  // is sent.
  EXPECT_EQ(std::count(log.begin(), log.end(), "cleanup filters"), 2);
  EXPECT_EQ(pipeline.kept->size(), 0u);
}

// An antivirus service that cannot be reached holds a new job before any
// work on its document; a refusal fails it (above).
TEST_F(PipelineTest, AnUnreachableAntivirusKeepsTheJobWaitingUnprepared) {
  validator.unreachable = true;
  printer.ppd_id = "abc";
  auto r = Deliver();
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.detail, "antivirus unavailable; waiting to check");
  // The note says the check was made, so it is written only after a verdict.
  EXPECT_TRUE(journal.notes.empty());
  EXPECT_EQ(filters.runs, 0);
  EXPECT_EQ(log, std::vector<std::string>{"ready direct"});
}

// The delivery workers with the pipeline on a real job store, the waits'
// limit (24 hours) compressed: a job whose printer stays away is tried many
// times and fails at the end of its waits; its filter chain ran once, and
// each step and each reason for waiting is in its history once.
TEST(PipelinePool, AJobWaitingItsWholeLimitRanItsChainOnceAndNotesEachReasonOnce) {
  queue::testing::TempDir dir;
  auto opened = queue::OpenDatabase(dir.path() + "/data", "");
  ASSERT_TRUE(opened) << opened.error().message();
  queue::Store& store = **opened;
  queue::Printer p;
  p.name = "hall";
  p.uri = "socket://127.0.0.1:9100";
  p.formats = {"application/pdf"};
  p.ppd_id = "abc";
  auto printer = store.AddPrinter(base::Background(), p);
  ASSERT_TRUE(printer) << printer.error().message();
  auto job = store.SubmitOptions(base::Background(), printer->id, "ivan@corp.example", "report", "application/pdf",
                                 queue::testing::PatternReader(100), {});
  ASSERT_TRUE(job) << job.error().message();

  std::vector<std::string> log;
  FakeValidator validator;
  FakeFilters filters;
  filters.log = &log;
  std::atomic<int> tries{0};
  // Leaves Ready at its default of going on, so each try gets as far as Deliver and is counted.
  // Tries 1 to 9 say unreachable, and from the tenth on busy, which gives two different reasons
  // for waiting.
  struct AwayPrinter final : Backend {
    std::atomic<int>* tries;
    queue::DeliveryResult Deliver(const base::Context&, const std::string&, const queue::Printer&,
                                  const queue::Job&) override {
      // Away at first, then busy, for good.
      return {"queued", ++*tries < 10 ? "printer unreachable; waiting to send" : "printer busy; waiting to send", ""};
    }
  } away;
  away.tries = &tries;
  StoreJournal journal(&store);
  // Without a marker a job fails if the stored watermark policy is enabled, so this relies on the
  // new store's policy being off.
  Pipeline pipeline{nullptr, &validator, &journal, nullptr, &filters, &away};
  queue::PoolTimings timings{std::chrono::milliseconds(2)};
  timings.wait_first_pause = std::chrono::milliseconds(1);
  timings.wait_last_pause = std::chrono::milliseconds(4);
  // Long against pauses of 1 to 4 ms, to leave room for well over the ten tries needed to see both
  // reasons.
  timings.wait_limit = std::chrono::milliseconds(1500);
  auto [claim_ctx, stop_claims] = base::WithCancel(base::Background());
  // The context is copied into the thread, the rest is used by reference. Func captures the
  // pipeline's address, so pipeline, store and timings must stay alive until the join.
  std::jthread pool([&, claim_ctx = claim_ctx] { store.Run(claim_ctx, base::Background(), 2, pipeline.Func(), timings); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto state = [&] {
    auto j = store.Job(base::Background(), job->id);
    // A failed lookup gives an empty state, which is not "failed", so the loop just polls again
    // until the deadline.
    return j ? j->state : "";
  };
  while (state() != "failed" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must come before the join: the thread's function takes no stop token, so only this context
  // tells the pool to end.
  stop_claims();
  pool.join();

  auto ended = store.Job(base::Background(), job->id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "failed");
  // Neither the pipeline nor AwayPrinter writes this text; it comes from the store when the waits
  // run out.
  EXPECT_EQ(ended->detail, "printer unavailable for too long; document not sent");
  // More than ten means the answer had changed to busy, so both waiting reasons were reported.
  EXPECT_GT(tries.load(), 10) << "tried again and again";
  // A plain int, read only after the pool's threads have been joined.
  EXPECT_EQ(filters.runs, 1);
  auto events = store.Events(base::Background(), job->id);
  ASSERT_TRUE(events);
  std::map<std::string, int> notes;
  for (const auto& e : *events) ++notes[e.detail];
  // Repeated tries must not add their reason again, however many there were.
  for (const auto& [detail, n] : notes) EXPECT_EQ(n, 1) << detail;
  EXPECT_EQ(notes.size(), 7u) << ::testing::PrintToString(notes);  // accepted, started, checked, PPD, 2 waits, end
  EXPECT_TRUE(store.Close());
}

TEST_F(PipelineTest, SchemeRoutingIsExact) {
  for (const char* uri : {"socket://10.0.0.5:9100", "ipps://p/ipp/print", "SMB://host/share"}) {
    // The fixture's log lives through the loop, so the previous URI's entries have to go first.
    log.clear();
    printer.uri = uri;
    Deliver();
    EXPECT_EQ(log, (std::vector<std::string>{"ready direct", "deliver direct"})) << uri;
  }
}

}  // namespace
}  // namespace zivudez::printing
