/*
 * Exercises the PPD filter engine from its text parsers up to real child processes. The parsing
 * tests feed rule lines and filter lists straight to the parsers, while the fixture tests build an
 * engine over a temporary directory and call Prepare on a small fake PDF. Several of them name a
 * program that does not exist, so an expected result there also shows that nothing had to be run.
 * The last fixture adds a PPD catalogue and a shell script in place of the converter, to check how
 * output that outlives its process is handled.
 */
#include "internal/filtering/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/drivers/catalog.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"

namespace zivudez::filtering {
namespace {

namespace fs = std::filesystem;

EngineOptions WithProgram(std::string program) {
  EngineOptions o;
  o.program = std::move(program);
  return o;
}

// Sets run_as to the given user with a harmless command prefix. The program path does not exist,
// so a test that got past the checks would fail with some other message than the one it expects.
EngineOptions RunningAs(uint32_t uid) {
  EngineOptions o = WithProgram("/nonexistent/cupsfilter");
  o.run_as = EngineOptions::RunAs{uid, uid, {"/bin/true"}};
  return o;
}

// The lines are appended as they are, so each caller supplies its own line ends, including the
// CRLF one.
std::string PPDWith(std::string_view lines) { return "*PPD-Adobe: \"4.3\"\n*NickName: \"T\"\n" + std::string(lines); }

TEST(FilterRules, RuleCountsAndForms) {
  std::string lines;
  // 64 rules are the most a PPD may carry. The 65th, added below, uses the other key, which shows
  // that cupsFilter and cupsFilter2 count towards one total.
  for (int i = 0; i < 64; ++i) lines += "*cupsFilter: \"application/pdf 0 f" + std::to_string(i) + "\"\n";
  auto ok = FilterRules::Parse(PPDWith(lines));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->rules().size(), 64u);
  auto over = FilterRules::Parse(PPDWith(lines + "*cupsFilter2: \"a b 0 c\"\n"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "слишком много фильтров в PPD");

  // cupsFilter2 needs an input type, an output type, a cost and a program; cupsFilter has no
  // output type. The first line is one field short, the second has one too many and the third is
  // empty.
  for (std::string_view bad : {"*cupsFilter2: \"application/pdf 0 foo\"", "*cupsFilter: \"application/pdf x 0 foo\"",
                               "*cupsFilter: \"\""}) {
    auto r = FilterRules::Parse(PPDWith(std::string(bad) + "\n"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "некорректное описание cupsFilter в PPD");
  }
  // Only the exact keys count; "*cupsFilter2 x" or a translation string do not.
  auto others = FilterRules::Parse(PPDWith("*cupsFilterX: \"a\"\n*cupsFilter2 x: \"a\"\n*cupsfilter: \"a\"\n"));
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->rules().empty());

  // Repeated spaces between fields, extra space after the colon and a CR at the line end are all
  // accepted. The program keeps its full path here; only required() shortens it.
  auto rule = FilterRules::Parse(PPDWith("*cupsFilter2:  \"application/pdf  application/vnd.cups-pdf 10 /usr/lib/x/foo\"\r\n"));
  ASSERT_TRUE(rule);
  ASSERT_EQ(rule->rules().size(), 1u);
  EXPECT_EQ(rule->rules()[0].input, "application/pdf");
  EXPECT_EQ(rule->rules()[0].output, "application/vnd.cups-pdf");
  EXPECT_EQ(rule->rules()[0].program, "/usr/lib/x/foo");
}

TEST(FilterRules, OutputFormatAndRequired) {
  struct Case {
    std::string lines;
    std::string format;
    std::string required;
  };
  // How the rows come out: no rules give PostScript, and a program of "-" needs no filter, so it
  // is not listed. Two rules whose outputs map to the same type keep that type, while PDF beside
  // PWG raster falls back to octet-stream. Parameters are cut and case is lowered, so
  // "Image/PWG-Raster;x=y" gives "image/pwg-raster". cupsFilter rules name no output, hence
  // octet-stream. In the list of required names, "/usr/lib/cups/filter/foo" and "foo" become a
  // single "foo", and "bad|name" is dropped without failing the parse.
  std::vector<Case> cases = {
      {"", "application/postscript", ""},
      {"*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 -\"\n", "application/pdf", ""},
      {"*cupsFilter2: \"a application/vnd.cups-postscript 0 x\"\n*cupsFilter2: \"b application/postscript 0 y\"\n",
       "application/postscript", " (требуется: x, y)"},
      {"*cupsFilter2: \"a application/pdf 0 x\"\n*cupsFilter2: \"b image/PWG-Raster;q=1 0 y\"\n",
       "application/octet-stream", " (требуется: x, y)"},
      {"*cupsFilter2: \"a Image/PWG-Raster;x=y 0 y\"\n", "image/pwg-raster", " (требуется: y)"},
      {"*cupsFilter2: \"a noslash 0 y\"\n", "application/octet-stream", " (требуется: y)"},
      {"*cupsFilter: \"application/pdf 0 /usr/lib/cups/filter/foo\"\n*cupsFilter: \"a 0 -\"\n*cupsFilter: \"b 0 foo\"\n",
       "application/octet-stream", " (требуется: foo)"},
      {"*cupsFilter: \"a 0 bad|name\"\n*cupsFilter: \"b 0 -\"\n", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto spec = FilterRules::Parse(PPDWith(c.lines));
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->outputFormat(), c.format);
    EXPECT_EQ(spec->required(), c.required);
  }
}

TEST(ParseChain, NamesAndRefusals) {
  // Blank lines are skipped, surrounding spaces and CR are trimmed, and a path is cut to its last
  // component.
  auto ok = parseChain("\n  /usr/lib/cups/filter/pdftopdf \n\ngstoraster\r\n  \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"pdftopdf", "gstoraster"}));
  auto empty = parseChain("  \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Holds 65 names, f0 to f64, one above the limit. The other two refusals are a name with inner
  // spaces and a name of 129 characters, one too long.
  std::string many;
  for (int i = 0; i < 65; ++i) many += "f" + std::to_string(i) + "\n";
  for (const std::string& bad : {std::string("pdf to ps\n"), std::string(129, 'a'), many}) {
    auto r = parseChain(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "некорректный список фильтров CUPS");
  }
  EXPECT_TRUE(parseChain(std::string(128, 'a')));
  // Cutting at "f64" leaves f0 to f63, exactly the 64 names still allowed.
  EXPECT_TRUE(parseChain(many.substr(0, many.rfind("f64"))));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/filtering-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    input_ = root_ + "/in.pdf";
    // The text is 13 bytes long; the pass-through test below compares the reported size with that
    // number.
    ASSERT_TRUE(base::WriteFileAtomic(input_, "%PDF-1.4 fake"));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, input_;
};

TEST_F(EngineTest, NewCreatesRootRefusesBadLimitAndClearsLeftovers) {
  std::string dir = root_ + "/data/prepared";
  // The directory exists afterwards although the limit was refused, so it is created before the
  // limit is checked.
  EXPECT_EQ(Engine::New(dir, nullptr, 0).error().message(), "filter output limit must be positive");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  // A job directory left by an earlier process, with a nested directory and a document in it. New
  // must remove it with its contents but leave entries without the job prefix alone.
  fs::create_directories(dir + "/.job-abc123/sub");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/.job-abc123/document.data", "secret document"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/keep.txt", "not ours"));
  auto engine = Engine::New(dir, nullptr, 1 << 20);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_FALSE(fs::exists(dir + "/.job-abc123"));
  EXPECT_TRUE(fs::exists(dir + "/keep.txt"));
}

TEST_F(EngineTest, PrinterWithoutPPDPassesTheDocument) {
  auto engine = Engine::New(root_ + "/prepared", nullptr, 1 << 20, WithProgram("/nonexistent/cupsfilter"));
  ASSERT_TRUE(engine);
  queue::Printer printer;
  queue::Job job;
  job.format = "text/plain";
  // Without a PPD id there is nothing to convert: the result points at the caller's own file and
  // keeps the job's format.
  auto p = (*engine)->Prepare(base::Background(), input_, printer, job);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->path, input_);
  EXPECT_EQ(p->format, "text/plain");
  EXPECT_EQ(p->size, 13);
  EXPECT_TRUE(p->chain.empty());
  // The path is the caller's input here, so cleanup must not delete it.
  p->cleanup();
  EXPECT_TRUE(fs::exists(input_));

  // The missing file is noticed even though no filter would read it.
  auto missing = (*engine)->Prepare(base::Background(), root_ + "/gone", printer, job);
  EXPECT_FALSE(missing);
}

TEST_F(EngineTest, ChecksBeforeAnyRun) {
  queue::Printer printer;
  printer.ppd_id = std::string(64, 'a');
  queue::Job job;
  job.format = "application/octet-stream";
  // Both engines would fail on the program; the checks come first.
  auto engine = Engine::New(root_ + "/prepared", nullptr, 1 << 20, RunningAs(65534));
  ASSERT_TRUE(engine);
  // The catalogue is null as well, so this message shows that the format is checked before the
  // catalogue.
  auto raw = (*engine)->Prepare(base::Background(), input_, printer, job);
  EXPECT_EQ(raw.error().message(), "выбранный PPD требует PDF, PostScript или изображение; RAW не отправлен");

  job.format = "application/pdf";
  auto no_catalog = (*engine)->Prepare(base::Background(), input_, printer, job);
  EXPECT_EQ(no_catalog.error().message(), "каталог PPD недоступен");

  // Without run_as the filters would run as the current user. Root is therefore refused before the
  // catalogue is looked at, and any other user gets as far as the missing catalogue.
  auto plain = Engine::New(root_ + "/prepared", nullptr, 1 << 20, WithProgram("/nonexistent/cupsfilter"));
  ASSERT_TRUE(plain);
  auto r = (*plain)->Prepare(base::Background(), input_, printer, job);
  if (::geteuid() == 0) {
    EXPECT_EQ(r.error().message(), "PPD-фильтры нельзя запускать от root; используйте пользователя zivudez");
  } else {
    EXPECT_EQ(r.error().message(), "каталог PPD недоступен");
  }
  // The limit of 1 is valid, so the refusal comes from uid 0.
  EXPECT_FALSE(Engine::New(root_ + "/prepared", nullptr, 1, RunningAs(0)));
}

// A stand-in for cupsfilter whose conversion exits before its output is
// complete: a background child writes the rest `delay` later.
class LateWriterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The filters' user (nobody, when the test runs as root) must reach the
    // script and the input.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ::chmod(input_.c_str(), 0644);
    auto cat = drivers::Open(root_ + "/ppds");
    ASSERT_TRUE(cat) << cat.error().message();
    catalog_ = std::move(*cat);
    std::string ppd = PPDWith("*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 late\"\n");
    // The catalogue finds a PPD by the SHA-256 of its text, with the file named after that id.
    printer_.ppd_id = base::SHA256Hex(ppd);
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/ppds/" + printer_.ppd_id + ".ppd", ppd));
    fs::create_directory(root_ + "/prepared");
    // Execute bits without read bits let the filters' user pass through to a path it was given,
    // but not list the directory.
    fs::permissions(root_ + "/prepared", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override {
    // The catalogue goes first, while the directory it was opened on still exists.
    catalog_.reset();
    EngineTest::TearDown();
  }

  std::unique_ptr<Engine> EngineWithLateWriter(const std::string& delay) {
    std::string program = root_ + "/cupsfilter";
    // Asked for the list, the script names one filter, "late". Otherwise it prints A and exits at
    // once, while the background child still holds the inherited output and adds B after the
    // delay.
    EXPECT_TRUE(base::WriteFileAtomic(program, "#!/bin/sh\n"
                                               "if [ \"$1\" = --list-filters ]; then echo late; exit 0; fi\n"
                                               "printf A\n"
                                               "(sleep " + delay + "; printf B) &\n"));
    ::chmod(program.c_str(), 0755);
    EngineOptions o = WithProgram(program);
    // Root may not run filters, so under root the command is prefixed with setpriv, which drops to
    // uid and gid 65534.
    if (::geteuid() == 0) o.run_as = EngineOptions::RunAs{65534, 65534, {"/usr/bin/setpriv", "--reuid=65534",
                                                                         "--regid=65534", "--clear-groups", "--"}};
    auto engine = Engine::New(root_ + "/prepared", catalog_.get(), 1 << 20, o);
    EXPECT_TRUE(engine) << engine.error().message();
    return engine ? std::move(*engine) : nullptr;
  }

  queue::Job PDFJob() {
    queue::Job job;
    job.id = "job-1";
    job.owner = "alice";
    job.format = "application/pdf";
    return job;
  }

  std::unique_ptr<drivers::Catalog> catalog_;
  queue::Printer printer_;
};

TEST_F(LateWriterTest, OutputFinishedAfterTheFilterExitsIsDelivered) {
  auto engine = EngineWithLateWriter("0.3");
  ASSERT_TRUE(engine);
  auto p = engine->Prepare(base::Background(), input_, printer_, PDFJob());
  ASSERT_TRUE(p) << p.error().message();
  auto out = base::ReadFile(p->path, 1 << 20);
  ASSERT_TRUE(out) << out.error().message();
  // Stopping at the script's exit would give only "A"; "AB" shows that the output was read until
  // the child closed it.
  EXPECT_EQ(*out, "AB");
  EXPECT_EQ(p->size, 2);
  p->cleanup();
}

TEST_F(LateWriterTest, OutputStillOpenASecondAfterTheExitFailsTheJob) {
  auto engine = EngineWithLateWriter("1000");
  ASSERT_TRUE(engine);
  auto started = std::chrono::steady_clock::now();
  auto p = engine->Prepare(base::Background(), input_, printer_, PDFJob());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "ошибка цепочки PPD (требуется: late); документ не отправлен");
  // The lower bound shows that the engine gave the output its second after the exit. The upper one
  // leaves room for a slow machine but is far below the child's 1000 seconds, so the child was not
  // waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(WireFormat, Mapping) {
  EXPECT_EQ(wireFormat("application/vnd.cups-pdf"), "application/pdf");
  EXPECT_EQ(wireFormat("application/vnd.cups-postscript"), "application/postscript");
  // Case is lowered and parameters are dropped. An empty subtype or a space inside the type, as in
  // the next two lines, gives octet-stream.
  EXPECT_EQ(wireFormat("Application/VND.HP-PCL; charset=x"), "application/vnd.hp-pcl");
  EXPECT_EQ(wireFormat("printer/"), "application/octet-stream");
  EXPECT_EQ(wireFormat("bad type/x"), "application/octet-stream");
}

}  // namespace
}  // namespace zivudez::filtering
