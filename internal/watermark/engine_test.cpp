/*
 * Checks the watermark engine from both sides of its pipe. Most tests call PrepareIsolated as the
 * daemon would, with the worker path pointed at a fake that misbehaves on request, at a real
 * worker, or at a file that does not exist. The fixture gives each test its own temporary root
 * holding a three-page PDF and the engine's directory. After a failure or a cleanup the tests look
 * in that directory, because a job directory left behind counts as an error. The last two tests
 * skip the child process and call RunWorker on string streams, to pin down the bytes and the
 * status it gives.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/watermark/protocol.h"
#include "internal/watermark/testing.h"
#include "internal/watermark/watermark.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "tests/support/build_paths.h"

namespace zivudez::watermark {
namespace {

namespace fs = std::filesystem;

// These texts are compared in full with the engine's messages, so a change of wording there has to
// be repeated here. They also tell the failures apart: a refused format, a failed stamp, a dead
// worker, an unreadable result and a refused path.
const std::string kPDFOnly = "обязательный watermark поддерживает только PDF; документ не отправлен";
const std::string kStampFailed = "не удалось нанести обязательный watermark; документ не отправлен";
const std::string kWorkerFailed = "обработка watermark не завершилась; документ не отправлен";
const std::string kBadResult = "некорректный результат watermark; документ не отправлен";
const std::string kBadPath = "некорректный путь watermark";

// ZIVUDEZ_BINARY_DIR is pasted in at compile time, so the helper programs must be built under that
// same tree for the child process to start.
std::string HelperPath(const std::string& name) {
  return std::string(ZIVUDEZ_BINARY_DIR) + "/internal/watermark/" + name;
}

// Engine::New returns a result that may be an error, so the engine sits in an optional that SetUp
// fills. Tests may use engine_ directly because a fatal failure in SetUp keeps the test body from
// running.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and root_ is copied from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "watermark-engine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto engine = Engine::New(root_ + "/watermarks");
    ASSERT_TRUE(engine) << engine.error().message();
    engine_.emplace(std::move(*engine));
    // Portrait, landscape and portrait pages in points. The page loop in the stamping test relies
    // on there being three.
    ASSERT_TRUE(testing::WritePDF(Path("doc.pdf"), {{595, 842}, {842, 595}, {595, 842}}));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Returns a fresh copy, so a test can spoil one field without touching the policy of another.
  static Config Policy() {
    Config c = Default();
    c.enabled = true;
    return c;
  }
  // The title doubles as the switch for the fake worker, which reads it from the work order and
  // picks its behaviour by it. With the real worker the title is left at its default and the owner
  // is what the test looks for on the page.
  static queue::Job PDFJob(std::string title = "report") {
    queue::Job job;
    job.id = "0123456789abcdef0123456789abcdef";
    job.owner = "ivan@corp.example";
    job.title = std::move(title);
    job.format = "application/pdf";
    job.state = "processing";
    return job;
  }

  // Names left in the engine's directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    // The iterator leaves out the dot and dot-dot entries but reports other hidden names, so a
    // remaining .job- directory is counted.
    for (const auto& entry : fs::directory_iterator(engine_->directory())) names.push_back(entry.path().filename());
    return names;
  }

  std::string root_;
  std::optional<Engine> engine_;
};

TEST_F(EngineTest, NewMakesAPrivateDirectoryAndRemovesCrashLeftovers) {
  // The parent "data" does not exist yet, so New has to create the missing levels too.
  std::string dir = Path("data/watermarks");
  ASSERT_TRUE(Engine::New(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode and leaves the permissions: full access for the
  // owner, none for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // What a killed daemon leaves behind: job directories with content, one
  // holding a link to something that must survive.
  fs::create_directories(dir + "/.job-1a2b/inner");
  std::ofstream(dir + "/.job-1a2b/.marked-x.pdf") << "x";
  std::ofstream(Path("precious")) << "keep";
  fs::create_directory(dir + "/.job-3c4d");
  // Removal must delete the link itself and not follow it, or the file it points to would be lost.
  fs::create_symlink(Path("precious"), dir + "/.job-3c4d/link");
  // A name without the .job- prefix must survive the sweep.
  std::ofstream(dir + "/unrelated") << "keep";

  // Opening the same directory a second time stands for a daemon restart.
  auto engine = Engine::New(dir);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_FALSE(fs::exists(dir + "/.job-1a2b"));
  EXPECT_FALSE(fs::exists(dir + "/.job-3c4d"));
  EXPECT_TRUE(fs::exists(dir + "/unrelated"));
  EXPECT_TRUE(fs::exists(Path("precious")));
  EXPECT_EQ(engine->directory(), fs::path(dir).lexically_normal().string());
}

TEST_F(EngineTest, PolicyOffReturnsTheDocumentWithoutAWorker) {
  // Starting this missing program would end in kWorkerFailed, so a success here shows that no
  // worker was tried.
  engine_->set_worker(Path("no-such-worker"));
  Config off = Policy();
  off.enabled = false;
  off.text = "";  // not even validated
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), off, PDFJob());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->path, Path("doc.pdf"));
  // The returned path is the caller's own document, so cleanup has to be callable and still leave
  // the file in place.
  prepared->cleanup();
  EXPECT_TRUE(fs::exists(Path("doc.pdf")));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EngineTest, OnlyPDFIsStampedAndNoWorkerStartsForOtherFormats) {
  engine_->set_worker(Path("no-such-worker"));
  // The format is matched exactly: a different letter case or an empty string is refused like an
  // image.
  for (const char* format : {"application/postscript", "image/png", "application/PDF", ""}) {
    queue::Job job = PDFJob();
    job.format = format;
    auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), job);
    ASSERT_FALSE(prepared) << format;
    EXPECT_EQ(prepared.error().message(), kPDFOnly) << format;
  }
  EXPECT_TRUE(Leftovers().empty());
}

// The daemon side against workers that misbehave.
TEST_F(EngineTest, FailuresOfTheWorkerProcess) {
  engine_->set_worker(HelperPath("watermark_fake_worker"));
  struct Case {
    const char* mode;
    std::string want;
  };
  // The first three rows give output that cannot be used: no JSON, no Error key, and an endless
  // stream that must be cut off. The next four give well-formed replies with a path that is not a
  // regular file directly in the job directory. In "outside", two steps up from
  // <root>/watermarks/.job-x lead to <root>/outside.pdf. In "exit1" both the reply and the file
  // are good, yet the exit status 1 decides. The "error" row shows the worker's own text passed on
  // unchanged.
  const Case cases[] = {
      {"garbage", kBadResult},
      {"missing-key", kBadResult},
      {"flood", kBadResult},
      {"outside", kBadPath},
      {"subdirectory", kBadPath},
      {"symlink", kBadPath},
      {"the-directory", kBadPath},
      {"exit1", kWorkerFailed},
      {"error", "stamping refused"},
  };
  for (const Case& tc : cases) {
    auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob(tc.mode));
    ASSERT_FALSE(prepared) << tc.mode;
    EXPECT_EQ(prepared.error().message(), tc.want) << tc.mode;
    // A failed call hands the caller no cleanup, so the engine must have removed the job directory
    // itself.
    EXPECT_TRUE(Leftovers().empty()) << tc.mode;
  }

  // A worker that cannot be started is reported with the same text as one that exits with an
  // error.
  engine_->set_worker(Path("no-such-worker"));
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), kWorkerFailed);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EngineTest, AcceptedResultIsNormalisedAndRemovedByCleanup) {
  engine_->set_worker(HelperPath("watermark_fake_worker"));
  // "sub/../" stays inside the job directory; megabytes on standard error
  // go nowhere and do not stall the worker.
  for (const char* mode : {"dotdot", "stderr"}) {
    auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob(mode));
    ASSERT_TRUE(prepared) << mode << ": " << prepared.error().message();
    fs::path path(prepared->path);
    EXPECT_EQ(path.filename(), ".marked-x.pdf") << mode;
    // This fails if the reply is passed on as written: the grandparent of
    // <job>/sub/../.marked-x.pdf is <job>/sub. The fake never creates "sub" in this mode, so the
    // path has to be shortened as text for the file to be found.
    EXPECT_EQ(path.parent_path().parent_path(), engine_->directory()) << mode;
    EXPECT_TRUE(fs::exists(path)) << mode;
    // The job directory holding the result stays until the caller runs cleanup.
    ASSERT_EQ(Leftovers().size(), 1u);
    prepared->cleanup();
    EXPECT_TRUE(Leftovers().empty()) << mode;
  }
}

TEST_F(EngineTest, CancellationKillsAHangingWorker) {
  engine_->set_worker(HelperPath("watermark_fake_worker"));
  // The fake sleeps for good in this mode, so the call can return only because the deadline ends
  // it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto prepared = engine_->PrepareIsolated(ctx, Path("doc.pdf"), Policy(), PDFJob("hang"));
  // Called before the assertions, since a failing ASSERT would leave the function and skip it.
  cancel();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), kWorkerFailed);
  // The bound is far above the 300 ms deadline: it catches a wait that does not end without
  // failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(Leftovers().empty());
}

// Sanitizer builds run the worker without an address-space limit: there
// the test is not defined, and the optimised build (make test runs it
// there) checks the ceiling.
#if defined(__SANITIZE_ADDRESS__)
#define ZIVUDEZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner test stands on its own line because a compiler without __has_feature could not parse
// the call in a combined condition.
#define ZIVUDEZ_SANITIZED 1
#endif
#endif
#ifndef ZIVUDEZ_SANITIZED
TEST_F(EngineTest, WorkerMemoryIsCapped) {
  engine_->set_worker(HelperPath("watermark_fake_worker"));
  // The fake exits with status 4 when malloc fails, which becomes kWorkerFailed. Without a limit
  // it would fill the block, reply normally and make this call succeed.
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob("hog"));
  ASSERT_FALSE(prepared) << "768 MiB allocated under a 512 MiB ceiling";
  EXPECT_EQ(prepared.error().message(), kWorkerFailed);
  EXPECT_TRUE(Leftovers().empty());
}
#endif

TEST_F(EngineTest, WorkerGetsOnlyPathAndTempDir) {
  engine_->set_worker(HelperPath("watermark_fake_worker"));
  ::setenv("TMPDIR", "", 1);
  ::setenv("ZIVUDEZ_TOKEN", "a-secret-that-must-not-leak-0123456789", 1);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fake sends its whole environment back as the error text, so the call has to fail and its
  // message is the list to check.
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob("env"));
  ASSERT_FALSE(prepared);
  // The full comparison rejects extra variables, the token set above among them, and also fixes
  // their order. An empty TMPDIR arrives as /tmp.
  EXPECT_EQ(prepared.error().message(), "PATH=" + path + "\nTMPDIR=/tmp\n");

  ::setenv("TMPDIR", "/var/tmp", 1);
  prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob("env"));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "PATH=" + path + "\nTMPDIR=/var/tmp\n");
}

// The real worker, started as the daemon starts it.
class RealWorkerTest : public EngineTest {
 protected:
  void SetUp() override {
    // The base setup comes first because engine_ is empty until it has run.
    EngineTest::SetUp();
    ZV_REQUIRE_PDF_TOOLS();
    engine_->set_worker(HelperPath("watermark_test_worker"));
  }
};

TEST_F(RealWorkerTest, StampsEveryPageWithTheOwnersName) {
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), Policy(), PDFJob());
  ASSERT_TRUE(prepared) << prepared.error().message();
  fs::path stamped(prepared->path);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "starts with".
  EXPECT_EQ(stamped.filename().string().rfind(".marked-", 0), 0u);
  EXPECT_EQ(stamped.extension(), ".pdf");
  EXPECT_EQ(stamped.parent_path().filename().string().rfind(".job-", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(stamped.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto check = testing::RunTool("qpdf", {"--check", prepared->path});
  ASSERT_TRUE(check) << check.error().message();
  for (int page = 1; page <= 3; ++page) {
    auto text = testing::PageText(prepared->path, page);
    ASSERT_TRUE(text) << text.error().message();
    // The owner comes from PDFJob, and the default wording is joined to it with a middle dot.
    EXPECT_NE(text->find("КОНФИДЕНЦИАЛЬНО·ivan@corp.example"), std::string::npos) << "page " << page;
  }
  auto fonts = testing::RunTool("pdffonts", {prepared->path});
  ASSERT_TRUE(fonts);
  // A plus sign before the name marks an embedded subset of a font. The three "yes" columns of
  // pdffonts stand for embedded, subset and Unicode map.
  EXPECT_NE(fonts->find("+Roboto-Regular"), std::string::npos) << *fonts;
  EXPECT_NE(fonts->find("yes yes yes"), std::string::npos) << *fonts;

  // At 72 dots per inch one pixel is one point.
  auto image = testing::RenderPage(prepared->path, 1, 72);
  ASSERT_TRUE(image) << image.error().message();
  // The exact centre may fall between two letters, so the darkest pixel of a 41 by 41 square is
  // taken; soft glyph edges are lighter and do not count. Full ink gives 0.15 * 0.45 * 255 + 0.85
  // * 255, about 234.
  int darkest = 255;
  for (int dy = -20; dy <= 20; ++dy)
    for (int dx = -20; dx <= 20; ++dx)
      darkest = std::min<int>(darkest, image->At(image->width / 2 + dx, image->height / 2 + dy)[0]);
  // Grey 0.45 at opacity 0.15 over white.
  EXPECT_NEAR(darkest, 234, 3);

  prepared->cleanup();
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(fs::exists(Path("doc.pdf")));
}

TEST_F(RealWorkerTest, RefusesWhatItCannotStamp) {
  std::ofstream(Path("notes.txt")) << "not a PDF\n";
  std::string pdf;
  {
    std::ifstream in(Path("doc.pdf"), std::ios::binary);
    pdf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first third keeps the PDF header but loses the cross-reference table and trailer, which
  // stand at the end.
  std::ofstream(Path("broken.pdf"), std::ios::binary) << pdf.substr(0, pdf.size() / 3);
  for (const char* name : {"notes.txt", "broken.pdf", "missing.pdf"}) {
    auto prepared = engine_->PrepareIsolated(base::Background(), Path(name), Policy(), PDFJob());
    ASSERT_FALSE(prepared) << name;
    // All three inputs give the same general text; the details from the PDF library do not reach
    // the caller.
    EXPECT_EQ(prepared.error().message(), kStampFailed) << name;
    EXPECT_TRUE(Leftovers().empty()) << name;
  }
  Config invalid = Policy();
  invalid.font_size = 500;
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("doc.pdf"), invalid, PDFJob());
  ASSERT_FALSE(prepared);
  // A policy error, unlike a stamping failure, keeps its own text so that the setting can be
  // corrected.
  EXPECT_EQ(prepared.error().message(), "размер шрифта должен быть от 8 до 100");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RealWorkerTest, LargeDocumentStaysWithinTheMemoryCeiling) {
  // 200 pages of 256 KiB images: 50 MiB of PDF.
  ASSERT_TRUE(testing::WriteLargePDF(Path("large.pdf"), 200, 256 << 10));
  // 200 images of 262144 bytes make exactly 52428800 bytes, and the PDF structure around them
  // takes the file above that.
  ASSERT_GT(fs::file_size(Path("large.pdf")), 50u << 20);
  auto started = std::chrono::steady_clock::now();
  auto prepared = engine_->PrepareIsolated(base::Background(), Path("large.pdf"), Policy(), PDFJob());
  ASSERT_TRUE(prepared) << prepared.error().message();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("watermark: 50 MiB, 200 pages through the worker in %.2f s\n", seconds);
  // The largest child reaped so far; the worker was the only big one. In
  // builds without sanitizers the ceiling is also enforced by the kernel.
  struct rusage usage;
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux gives ru_maxrss in KiB, so 512 * 1024 is 512 MiB.
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "KiB";
  // Image streams are copied without being decoded, so the stamped file stays about as large as
  // its source.
  EXPECT_GT(fs::file_size(prepared->path), 50u << 20);
  auto pages = testing::RunTool("qpdf", {"--show-npages", prepared->path});
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, "200\n");
  prepared->cleanup();
}

// RunWorker in this process: the work order and result as they cross the
// pipe.
TEST_F(EngineTest, WorkerReadsTheOrderAndWritesOneResultLine) {
  fs::create_directory(Path("job"));
  workerInput order{Path("job"), Policy(), PDFJob(), Path("doc.pdf")};
  order.job.format = "image/png";
  base::Json j = base::ToJson(order);
  j["Unknown"] = 1;  // ignored
  std::istringstream in(base::EncodeJSON(j));
  std::ostringstream out;
  // A refused document still counts as a successful run: the refusal travels in the Error key, and
  // a false status is kept for orders that cannot be carried out.
  ASSERT_TRUE(RunWorker(in, out));
  EXPECT_EQ(out.str(), "{\"Path\":\"\",\"Error\":\"" + kPDFOnly + "\"}\n");

  // The result escapes <, > and &.
  order.job.format = "application/pdf";
  order.config.text = "<b>&";
  // One below the lowest size allowed, 8.
  order.config.font_size = 7;
  std::istringstream in2(base::EncodeJSON(base::ToJson(order)));
  std::ostringstream out2;
  ASSERT_TRUE(RunWorker(in2, out2));
  EXPECT_EQ(out2.str(), "{\"Path\":\"\",\"Error\":\"размер шрифта должен быть от 8 до 100\"}\n");

  // With a valid policy again, this third run does the real stamping inside the test process.
  order.config = Policy();
  std::istringstream in3(base::EncodeJSON(base::ToJson(order)));
  std::ostringstream out3;
  ASSERT_TRUE(RunWorker(in3, out3));
  auto result = base::ParseJSON(out3.str());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["Error"], "");
  std::string path = (*result)["Path"];
  EXPECT_EQ(fs::path(path).parent_path(), Path("job"));
  EXPECT_TRUE(fs::exists(path)) << "the stamped file outlives the worker";
}

TEST_F(EngineTest, WorkerFailsOnAnUnusableOrder) {
  // The 20000-character title pushes the order past the 16384-byte limit while it remains valid
  // JSON, so its size is the reason for refusal.
  std::string big = base::EncodeJSON(base::ToJson(workerInput{Path("job"), Policy(), PDFJob(std::string(20000, 'x')),
                                                              Path("doc.pdf")}));
  for (const std::string& order : {std::string("not json"), std::string(""), std::string("[1,2]"), big,
                                   std::string("{\"Directory\":\"/proc/no/such/dir\",\"Input\":\"x\"}")}) {
    std::istringstream in(order);
    std::ostringstream out;
    EXPECT_FALSE(RunWorker(in, out)) << order.substr(0, 60);
    // Nothing may be written before the failure, or the daemon could read a partial result.
    EXPECT_EQ(out.str(), "");
  }
  std::istringstream in("{}");
  std::ostringstream out;
  base::Status st = RunWorker(in, out);
  EXPECT_FALSE(st) << "an empty Directory cannot be created";
}

}  // namespace
}  // namespace zivudez::watermark
