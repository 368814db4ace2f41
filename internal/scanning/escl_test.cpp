// Browser scans against the scripted eSCL scanner: the page loop, the zip of
// pages, the job address checks, the final DELETE, the limits on running
// scans, TLS, and a store closed while a scan runs.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/queue/store_test_util.h"
#include "internal/scanning/scanning.h"
#include "platform/base/files.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::scanning {
namespace {

using namespace std::chrono_literals;
using peers::EsclJob;
using peers::EsclPage;
using peers::EsclRequest;

const base::Context kCtx = base::Background();
const std::string kPDF = "%PDF-1.7\n%%EOF\n";
// Opens with the JPEG start marker and closes with the end marker, around text that is not image
// data. The first part passes its length of 4 because it holds raw bytes rather than text.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg" + std::string("\xFF\xD9", 2);

// With `size` 0 the answer is just `body`. A larger value sets the length of the whole answer, so
// Page(kPDF, 104857600) is stored as a job of 104857600 bytes that still begins as a PDF.
EsclPage Page(const std::string& body = kPDF, uint64_t size = 0) { return EsclPage{200, body, size}; }
EsclPage Status(int status) { return EsclPage{status, "", 0}; }
// A normal page whose answer waits until the fake's Release(), which lets a test catch a scan in
// the middle of a fetch.
EsclPage Held() {
  EsclPage p = Page();
  p.hold = true;
  return p;
}

// Start, once the scanner is free: it stays busy until the last scan's
// worker has left, a moment after that scan's result is recorded.
base::Result<Job> StartWhenFree(Service& store, const Options& options) {
  // Only ErrConflict is retried, up to 500 times at 10 ms, so about 5 seconds. Any other error
  // returns at once, and a conflict that outlasts the loop is returned to the caller like any
  // other failure.
  auto job = store.Start(kCtx, options);
  for (int i = 0; i < 500 && !job && job.error().Is(queue::ErrConflict); ++i) {
    std::this_thread::sleep_for(10ms);
    job = store.Start(kCtx, options);
  }
  return job;
}

// Each test gets a fresh fake scanner and a store in its own directory. Most tests go through
// Scan, which sets the plan, starts a job and polls until it ends. The fake's request counts keep
// growing across the scans of one test, so expected counts are running totals.
class EsclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = peers::FakeEscl::Start({.bases = {"/eSCL", "/a/eSCL", "/b/eSCL", "/c/eSCL", "/d/eSCL"}});
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    OpenStore();
  }
  // Runs even after a fatal failure in SetUp, so either pointer may still be null. Held answers
  // are let go before the store is closed.
  void TearDown() override {
    if (fake_) fake_->Release();
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }
  // Opens the same directory each time, so a second call sees the records of the first store. The
  // limits belong to the opened store and are set again here; a test that needs others must change
  // them after this call.
  void OpenStore() {
    auto store = OpenDatabase(tmp_.path() + "/scans", "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    store_->limits.busy_wait = 20ms;
    store_->limits.budget = 60s;
  }
  // EXPECT is used because ASSERT cannot return from a function with a value. On failure the
  // caller gets an empty Scanner, whose id is empty.
  Scanner Add(const std::string& uri) {
    auto s = store_->Add(kCtx, "Сканер", uri);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Scanner{};
  }
  // Values that pass Start's checks. Tests for refusals change one field at a time, so the error
  // can only come from that field.
  Options Opts(const std::string& scanner, const std::string& source = "Feeder") {
    return Options{"alice@example.test", scanner, source, 300, "application/pdf"};
  }
  // Waits until the scan has left processing.
  Job Finish(const std::string& id, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto job = store_->Job(kCtx, id);
      EXPECT_TRUE(job) << job.error().message();
      if (!job) return {};
      // On timeout the job is returned while still processing, so the caller's check of the state
      // is what reports it.
      if (job->state != kProcessing || std::chrono::steady_clock::now() > until) return *job;
      // The worker's end has no event to wait on from here.
      std::this_thread::sleep_for(10ms);
    }
  }
  // Runs one scan on the default scanner with `plan` and waits for it.
  Job Scan(EsclJob plan, const std::string& source = "Feeder") {
    fake_->Plan(std::move(plan));
    // Added on the first scan and reused afterwards. Later scans in a test therefore meet the same
    // scanner, which may still be busy, hence StartWhenFree.
    if (scanner_.id.empty()) scanner_ = Add(fake_->Uri());
    auto job = StartWhenFree(*store_, Opts(scanner_.id, source));
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return {};
    // Start returns its record before the pages are in, so even a very quick scan reads as
    // processing here.
    EXPECT_EQ(job->state, kProcessing);
    EXPECT_EQ(job->title, "Сканер · сканирование");
    Job done = Finish(job->id);
    // The streamed part is evaluated only when the expectation fails, so the index is not applied
    // to an empty list.
    EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
    return done;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    DIR* d = ::opendir((tmp_.path() + "/scans").c_str());
    // If the directory could not be opened, `d` is null, the loop ends at once and the list is
    // empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      std::string name = e->d_name;
      if (name.rfind(".scan-", 0) == 0) out.push_back(name);
    }
    if (d) ::closedir(d);
    return out;
  }
  size_t Deletes() { return fake_->Count("DELETE", ""); }

  // Declared first, so it is destroyed last, after the store that keeps its files inside.
  queue::testing::TempDir tmp_;
  std::unique_ptr<peers::FakeEscl> fake_;
  std::unique_ptr<Service> store_;
  Scanner scanner_;
};

TEST_F(EsclTest, BusyAnswersAreWaitedOutAndOnePageIsStoredAsItIs) {
  // Raised from 20 ms so that the waits can be measured: three 503 answers give about 3 seconds.
  store_->limits.busy_wait = 1s;
  const auto start = std::chrono::steady_clock::now();
  Job job = Scan({.pages = {Status(503), Status(503), Status(503), Page()}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(job.state, kCompleted) << job.detail;
  EXPECT_EQ(job.format, "application/pdf");
  EXPECT_EQ(job.size, static_cast<int64_t>(kPDF.size()));
  // Slightly under the 3 seconds of waiting, to leave room for timer rounding. The upper bound
  // only catches a wait that has grown far too long.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(base::ReadFile(store_->Path(job.id), 1 << 20).value(), kPDF);
  // Three busy answers, one page, and one more request that finds the feeder empty.
  EXPECT_EQ(fake_->Count("GET", "/NextDocument"), 5u);
  EXPECT_EQ(Deletes(), 1u);

  // The settings request, as posted.
  std::vector<EsclRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/eSCL/ScanJobs");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/xml");
  // One unbroken string is searched for, so the order of these elements is checked as well as
  // their values.
  EXPECT_NE(reqs[0].body.find("<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
                              "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"
                              "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"),
            std::string::npos)
      << reqs[0].body;
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().target, "/eSCL/ScanJobs/1");
}

TEST_F(EsclTest, PlatenTakesOnePageAndFeederAsksUntilTheEnd) {
  Job platen = Scan({.pages = {Page(), Page()}}, "Platen");
  EXPECT_EQ(platen.state, kCompleted) << platen.detail;
  EXPECT_EQ(platen.format, "application/pdf");
  // Two pages were planned, but a platen scan must stop after the first without asking whether
  // there is another.
  EXPECT_EQ(fake_->Count("GET", "/NextDocument"), 1u);

  Job feeder = Scan({.pages = {Page(), Page()}});
  EXPECT_EQ(feeder.state, kCompleted) << feeder.detail;
  EXPECT_EQ(feeder.format, "application/zip");
  // One request from the platen scan plus three from the feeder: two pages and the one that finds
  // no more.
  EXPECT_EQ(fake_->Count("GET", "/NextDocument"), 4u);
  EXPECT_EQ(Deletes(), 2u);
}

TEST_F(EsclTest, NinetyNinePagesMakeAZipAndTheHundredthFails) {
  EsclJob plan;
  // Each page carries its own number, so the unpacked files show whether names follow the order of
  // scanning.
  for (int i = 0; i < 99; ++i) plan.pages.push_back(Page("%PDF-1.4 page " + std::to_string(i + 1) + "\n%%EOF\n"));
  Job zip = Scan(plan);
  ASSERT_EQ(zip.state, kCompleted) << zip.detail;
  EXPECT_EQ(zip.format, "application/zip");
  const std::string path = store_->Path(zip.id);
  EXPECT_EQ(zip.size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
  peers::TempDir out;
  ASSERT_EQ(std::system(("unzip -q '" + path + "' -d '" + out.path() + "'").c_str()), 0);
  // Names are padded to three digits and count from 1.
  EXPECT_EQ(base::ReadFile(out.File("page-001.pdf"), 1 << 20).value(), "%PDF-1.4 page 1\n%%EOF\n");
  EXPECT_EQ(base::ReadFile(out.File("page-099.pdf"), 1 << 20).value(), "%PDF-1.4 page 99\n%%EOF\n");
  EXPECT_FALSE(std::filesystem::exists(out.File("page-100.pdf")));

  plan.pages.push_back(Page());
  Job over = Scan(plan);
  EXPECT_EQ(over.state, kFailed);
  EXPECT_EQ(over.detail, "превышен лимит 99 страниц; разбейте документ на части");
  // The first scan makes 99 page requests and one that finds the end. The second fetches a
  // hundredth page and fails on it, without asking for a 101st.
  EXPECT_EQ(fake_->Count("GET", "/NextDocument"), 99u + 1u + 100u);
}

TEST_F(EsclTest, PagesThatCannotBeKept) {
  // 50 MiB. Twice this, 104857600 bytes, is the largest document kept. The limit covers the sum of
  // the pages: 52428800 + 52428801 is one byte over, though neither page is too large alone.
  const uint64_t half = 52428800;
  struct Case {
    const char* name;
    EsclJob plan;
    std::string detail;
  } cases[] = {
      {"exactly 100 MiB", {.pages = {Page(kPDF, 2 * half)}}, ""},
      {"one byte more", {.pages = {Page(kPDF, half), Page(kPDF, half + 1)}}, "document exceeds size limit"},
      {"PDF then JPEG", {.pages = {Page(), Page(kJPEG)}}, "сканер изменил формат между страницами"},
      {"no supported type", {.pages = {Page("plain text")}}, "supported scan files: PDF, JPEG, PNG"},
      {"first answer 404", {.pages = {Status(404)}}, "сканер не вернул документы"},
      {"other status", {.pages = {Page(), Status(500)}}, "загрузка сканирования: HTTP 500"},
  };
  size_t deletes = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = Scan(c.plan);
    // An empty `detail` marks the case that must succeed.
    EXPECT_EQ(job.state, c.detail.empty() ? kCompleted : kFailed);
    EXPECT_EQ(job.detail, c.detail);
    if (c.detail.empty()) {
      EXPECT_EQ(job.size, 104857600);
      EXPECT_EQ(job.format, "application/pdf");
    } else {
      EXPECT_EQ(job.size, 0);
      // A failed scan must leave nothing at the job's final path, even when earlier pages had
      // already arrived.
      EXPECT_FALSE(std::filesystem::exists(store_->Path(job.id)));
    }
    // Every case adds exactly one DELETE, because the scanner's job was created whether or not its
    // pages could be kept.
    EXPECT_EQ(Deletes(), ++deletes);
  }
  // A JPEG answered to a PDF request is kept as what it is.
  Job jpeg = Scan({.pages = {Page(kJPEG)}});
  EXPECT_EQ(jpeg.format, "image/jpeg");
}

TEST_F(EsclTest, RefusedJobsAreNotDeleted) {
  struct Case {
    const char* name;
    EsclJob plan;
    std::string detail;
  } cases[] = {
      {"201 without Location", {.location = ""}, "сканер вернул недопустимый адрес задания"},
      {"200", {.status = 200}, "сканер отклонил параметры: HTTP 200"},
      {"302", {.status = 302, .location = "http://127.0.0.1:1/eSCL/ScanJobs/1"}, "сканер отклонил параметры: HTTP 302"},
      {"Location on another port", {.location = "http://127.0.0.1:1/eSCL/ScanJobs/1"},
       "сканер вернул недопустимый адрес задания"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = Scan(c.plan);
    EXPECT_EQ(job.state, kFailed);
    EXPECT_EQ(job.detail, c.detail);
  }
  // Without an accepted job address there is nothing to fetch from or delete. The 302 is reported
  // as a refusal and its Location is not followed.
  EXPECT_EQ(Deletes(), 0u);
  EXPECT_EQ(fake_->Count("GET", "/NextDocument"), 0u);
}

TEST_F(EsclTest, RelativeAndSlashEndedJobAddressesAreFollowed) {
  Job relative = Scan({.location = "/eSCL/ScanJobs/77/", .pages = {Page()}});
  EXPECT_EQ(relative.state, kCompleted) << relative.detail;
  // Resolved as if the scanner's base path ended in a slash: with base /eSCL this gives
  // /eSCL/ScanJobs/78, not /ScanJobs/78.
  Job bare = Scan({.location = "ScanJobs/78", .pages = {Page()}});
  EXPECT_EQ(bare.state, kCompleted) << bare.detail;
  std::vector<std::string> targets;
  for (const EsclRequest& r : fake_->Requests())
    if (r.method != "POST") targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /eSCL/ScanJobs/77/NextDocument", "GET /eSCL/ScanJobs/77/NextDocument",
                                               "DELETE /eSCL/ScanJobs/77", "GET /eSCL/ScanJobs/78/NextDocument",
                                               "GET /eSCL/ScanJobs/78/NextDocument", "DELETE /eSCL/ScanJobs/78"}));
}

TEST(JobAddress, OnlyTheScannersOwnJobs) {
  auto scanner = net::ParseURL("http://127.0.0.1:8080/base/eSCL");
  ASSERT_TRUE(scanner);
  struct Case {
    const char* location;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/base/eSCL/ScanJobs/12", "/base/eSCL/ScanJobs/12"},
      {"http://127.0.0.1:8080/base/eSCL/ScanJobs/12", "/base/eSCL/ScanJobs/12"},
      {"HTTP://127.0.0.1:8080/base/eSCL/ScanJobs/12", "/base/eSCL/ScanJobs/12"},
      {"ScanJobs/ab-cd", "/base/eSCL/ScanJobs/ab-cd"},
      {"/base/eSCL/ScanJobs/12///", "/base/eSCL/ScanJobs/12"},
      {"/base/eSCL/ScanJobs/a%20b", "/base/eSCL/ScanJobs/a b"},
      {"", nullptr},
      {"http://localhost:8080/base/eSCL/ScanJobs/12", nullptr},
      {"http://127.0.0.1:8081/base/eSCL/ScanJobs/12", nullptr},
      {"http://127.0.0.1/base/eSCL/ScanJobs/12", nullptr},
      {"https://127.0.0.1:8080/base/eSCL/ScanJobs/12", nullptr},
      {"http://user@127.0.0.1:8080/base/eSCL/ScanJobs/12", nullptr},
      {"/base/eSCL/ScanJobs/12?x=1", nullptr},
      {"/base/eSCL/ScanJobs/12?", nullptr},
      {"/base/eSCL/ScanJobs/12#top", nullptr},
      {"/base/eSCL/ScanJobs/../ScanJobs/12", nullptr},
      {"/base/eSCL/ScanJobs/a/../b", nullptr},
      {"/base/eSCL/ScanJobs/./12", nullptr},
      {"/base/eSCL/ScanJobs/%2e%2e/12", nullptr},
      {"/base/eSCL/ScanJobs/a%2Fb", nullptr},
      {"/base/eSCL/ScanJobs//12", nullptr},
      {"/base/eSCL/ScanJobs/", nullptr},
      {"/base/eSCL/Other/12", nullptr},
      {"/eSCL/ScanJobs/12", nullptr},
      {"ftp://127.0.0.1:8080/base/eSCL/ScanJobs/12", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto job = jobAddress(*scanner, c.location);
    if (c.path == nullptr) {
      ASSERT_FALSE(job) << job->String();
      EXPECT_EQ(job.error().message(), "сканер вернул недопустимый адрес задания");
    } else {
      ASSERT_TRUE(job);
      // The path is compared in decoded form, as in the "a b" case.
      EXPECT_EQ(job->path, c.path);
    }
  }
}

TEST_F(EsclTest, AtMostFourScansOnePerScanner) {
  // No ready pages, and every request for one is held, so each scan stays running until Release.
  fake_->Plan({.pages = {}, .then = Held()});
  std::vector<std::string> ids;
  for (const char* base : {"/a/eSCL", "/b/eSCL", "/c/eSCL", "/d/eSCL"}) {
    auto job = store_->Start(kCtx, Opts(Add(fake_->Uri(base)).id));
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
  }
  // Waits until all four scans are asking for a page, so the checks below run while every one of
  // them is in progress.
  ASSERT_TRUE(fake_->WaitFor([](const auto& reqs) {
    size_t n = 0;
    for (const EsclRequest& r : reqs) n += r.target.ends_with("/NextDocument");
    return n == 4;
  }));
  // This scanner is idle, so its refusal can only come from the limit of four running scans.
  Scanner fifth = Add(fake_->Uri());
  auto refused = store_->Start(kCtx, Opts(fifth.id));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(queue::ErrConflict));
  // A second scan on a busy scanner, and the refusals of Start's checks.
  auto busy = store_->Start(kCtx, Opts(store_->Job(kCtx, ids[0])->scanner_id));
  EXPECT_TRUE(!busy && busy.error().Is(queue::ErrConflict));
  // Four scans are still running, yet this and the following calls get their own errors instead of
  // ErrConflict. Start must therefore check the scanner and the options before it counts running
  // scans.
  auto unknown = store_->Start(kCtx, Opts("nope"));
  EXPECT_TRUE(!unknown && unknown.error().Is(queue::ErrNotFound));
  // The source is matched with its case, so "platen" is refused.
  Options bad = Opts(fifth.id, "platen");
  EXPECT_EQ(store_->Start(kCtx, bad).error().message(), "источник: Platen или Feeder");
  bad = Opts(fifth.id);
  bad.resolution = 200;
  EXPECT_EQ(store_->Start(kCtx, bad).error().message(), "разрешение: 150, 300 или 600 dpi");
  bad = Opts(fifth.id);
  bad.format = "image/png";
  EXPECT_EQ(store_->Start(kCtx, bad).error().message(), "формат: image/jpeg или application/pdf");
  auto device = store_->AddReceiver(kCtx, "МФУ");
  EXPECT_EQ(store_->Start(kCtx, Opts(device->id)).error().message(),
            "это назначение только для приёма файлов с МФУ");

  // Pages flow again: the held answers become pages, then every scanner
  // is free.
  fake_->Plan({.pages = {}});
  // The new plan must be in place first: each scan receives its held page, asks again and finds
  // the end, rather than meeting the plan that holds every answer.
  fake_->Release();
  for (const std::string& id : ids) {
    const Job done = Finish(id);
    EXPECT_EQ(done.state, kCompleted) << done.detail;
  }
  auto again = StartWhenFree(*store_, Opts(fifth.id));
  ASSERT_TRUE(again) << again.error().message();
  // The plan now has no pages, so this message shows that the fifth scan started and reached the
  // scanner.
  EXPECT_EQ(Finish(again->id).detail, "сканер не вернул документы");
}

TEST_F(EsclTest, ClosingTheStoreFailsTheRunningScanAndDeletesItsJob) {
  fake_->Plan({.pages = {Page()}, .then = Held()});
  Scanner s = Add(fake_->Uri());
  auto job = store_->Start(kCtx, Opts(s.id));
  ASSERT_TRUE(job);
  // The job's POST, the first page and the second page's request, which is now held. The scan thus
  // has one page stored when the store closes.
  ASSERT_TRUE(fake_->WaitFor([](const auto& reqs) { return reqs.size() == 3; }));
  // Close must end the held request itself, as nothing releases it. When it returns, the DELETE
  // has been sent and the temporary files are gone.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(Deletes(), 1u);
  EXPECT_TRUE(Leftovers().empty());
  store_.reset();
  // Reading through a new store proves that the failure was written to disk and not only kept in
  // memory.
  OpenStore();
  Job failed = *store_->Job(kCtx, job->id);
  EXPECT_EQ(failed.state, kFailed);
  EXPECT_EQ(failed.detail, "прервана загрузка сканирования; проверьте устройство");
}

TEST_F(EsclTest, TheBudgetEndsAScanThatNeverFinishes) {
  // The budget ends during the wait after the first 503.
  store_->limits.budget = 2s;
  // Longer than the budget, so the 2 seconds run out inside the first wait and the test does not
  // depend on how many retries fit.
  store_->limits.busy_wait = 60s;
  Job job = Scan({.pages = {}, .then = Status(503)});
  EXPECT_EQ(job.state, kFailed);
  EXPECT_EQ(job.detail, "context deadline exceeded");
  // The DELETE must still go out after the budget is spent, so it cannot depend on the expired
  // deadline.
  EXPECT_EQ(Deletes(), 1u);
}

// Uses its own store and fake instead of the fixture, because the fake needs a certificate. The
// same scanner is scanned twice, and only the list of trusted CAs changes between the runs.
TEST(EsclTLSTest, AnUntrustedScannerFailsUntilItsCAIsTrusted) {
  peers::TempDir dir;
  // The certificate names the address the fake listens on, so the missing trust in its CA is the
  // only reason for the first failure.
  auto site = peers::NewCAAndCert(dir.path(), "Scanner CA", "scanner", peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
  ASSERT_TRUE(site) << site.error().message();
  const peers::IssuedCert* cert = &site->cert;
  auto fake = peers::FakeEscl::Start({.cert_file = cert->cert_file, .key_file = cert->key_file});
  ASSERT_TRUE(fake);
  (*fake)->Plan({.pages = {EsclPage{200, kPDF}}});
  auto store = OpenDatabase(dir.File("scans"), "");
  ASSERT_TRUE(store);
  auto s = (*store)->Add(kCtx, "TLS", (*fake)->Uri());
  ASSERT_TRUE(s);
  auto run = [&] {
    auto job = StartWhenFree(**store, Options{"", s->id, "Platen", 150, "image/jpeg"});
    EXPECT_TRUE(job);
    while (true) {
      auto now = (*store)->Job(kCtx, job->id);
      if (now->state != kProcessing) return *now;
      std::this_thread::sleep_for(10ms);
    }
  };
  Job untrusted = run();
  EXPECT_EQ(untrusted.state, kFailed);
  EXPECT_EQ(untrusted.detail, "не удалось создать задание на сканере; проверьте устройство перед повтором");
  (*store)->limits.ca_files = {site->ca->cert_file()};
  // The store was not reopened, so the CA list must be read for each scan and not just once at
  // opening.
  Job trusted = run();
  EXPECT_EQ(trusted.state, kCompleted) << trusted.detail;
  // The options carried an empty owner, which is recorded under this name.
  EXPECT_EQ(trusted.owner, "local-admin");
  for (const EsclRequest& r : (*fake)->Requests()) EXPECT_TRUE(r.tls);
  EXPECT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace zivudez::scanning
