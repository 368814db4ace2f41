// The engine against the real cupsfilter and CUPS filters. Filters refuse
// to run as root, so a root test process hands them to "nobody".
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/drivers/catalog.h"
#include "internal/filtering/engine.h"
#include "tests/support/skip.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"

namespace zivudez::filtering {
namespace {

namespace fs = std::filesystem;

// The tests expect this PPD's PJL lines and its default choices, so they depend on its contents as
// well as its presence.
constexpr const char* kGenericPPD = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// A file that can't be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-page PDF written by hand: enough for pdftopdf.
std::string MinimalPDF() {
  std::string body = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& text) {
    // The offset is taken before the object's header is written, because the xref table needs the
    // byte where "N 0 obj" starts. Numbers follow the order of the calls, and references such as
    // "2 0 R" rely on that order.
    offsets.push_back(body.size());
    body += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
  std::string content = "0 0 m 100 100 l S";
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  size_t xref = body.size();
  // Four objects make the table "0 5": entry 0 is the head of the free list and is counted too.
  body += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter n,
    // a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    body += line;
  }
  body += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
  return body;
}

// Gives each test its own root in /tmp with the input, the catalogue, the filter scripts and the
// engine's work root. Engines are locals of the test bodies and hold a bare pointer to catalog_,
// which is reset only in TearDown, after they are gone.
class CupsfilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Executable()) ZV_CANNOT_RUN("cupsfilter is not installed");
    if (!fs::exists(kGenericPPD)) ZV_CANNOT_RUN(std::string(kGenericPPD) + " is missing (cups-filters)");
    // An array, not a pointer to a literal, because mkdtemp writes the name into it. The directory
    // starts as 0700 and is opened up just below.
    char tmpl[] = "/tmp/filtering-peer-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Filters, the input and the catalogue must be reachable by the
    // unprivileged user; the work directories stay private to it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // Opened on a directory still without PPDs: AddPPD writes them there later, so the tests rely
    // on the catalogue finding files added after Open.
    auto cat = drivers::Open(root_ + "/ppds");
    ASSERT_TRUE(cat) << cat.error().message();
    catalog_ = std::move(*cat);
    input_ = root_ + "/in.pdf";
    Write(input_, MinimalPDF(), 0644);
    // The work root may be passed through, not listed, by the filters' user.
    fs::create_directory(root_ + "/prepared");
    // Must still hold after Engine::New: if this root-owned directory were 0700, the unprivileged
    // user could not reach even the work directory given to it.
    fs::permissions(root_ + "/prepared", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (::geteuid() == 0) {
      struct passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
      // The numeric ids are for handing over files, the setpriv prefix for switching the process,
      // and both must name the same user. The final "--" ends setpriv's options, so that the
      // program and its arguments can follow.
      run_as_ = EngineOptions::RunAs{static_cast<uint32_t>(nobody->pw_uid), static_cast<uint32_t>(nobody->pw_gid),
                                     {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"}};
    }
  }
  void TearDown() override {
    catalog_.reset();
    // root_ is still empty when SetUp stopped before creating it.
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Write(const std::string& path, const std::string& data, int mode) {
    // The temporary stream is closed at the end of the statement, so the data is written before
    // the mode changes. The separate chmod makes the mode independent of the umask.
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }

  // Stores a PPD in the catalogue and returns its id.
  std::string AddPPD(const std::string& ppd) {
    // The id is the hash of the text, so adding the same PPD twice gives the same id and file.
    std::string id = base::SHA256Hex(ppd);
    EXPECT_TRUE(base::WriteFileAtomic(root_ + "/ppds/" + id + ".ppd", ppd));
    return id;
  }

  // The generic PDF PPD with its filter line replaced by `filter_line`.
  std::string GenericWith(const std::string& filter_line) {
    std::string out;
    std::istringstream in(ReadAll(kGenericPPD));
    for (std::string line; std::getline(in, line);) {
      // The prefix matches *cupsFilter2 lines as well, so filter_line becomes the one rule of the
      // PPD while its paper, duplex and colour options remain.
      if (line.rfind("*cupsFilter", 0) == 0) continue;
      out += line + "\n";
    }
    return out + filter_line + "\n";
  }

  // A filter program: a shell script that cupsfilter accepts (root-owned
  // when we are root, not writable by others).
  std::string Filter(const std::string& name, const std::string& script) {
    // The last element of this path is the name that the reported chain and the error messages
    // show.
    std::string path = root_ + "/" + name;
    Write(path, "#!/bin/sh\n" + script + "\n", 0755);
    return path;
  }

  // A failure is recorded here and gives a null pointer, so each test asserts the engine before
  // using it.
  std::unique_ptr<Engine> NewEngine(int64_t limit, base::Duration budget = std::chrono::seconds(90)) {
    EngineOptions opts;
    opts.budget = budget;
    opts.run_as = run_as_;
    auto e = Engine::New(root_ + "/prepared", catalog_.get(), limit, opts);
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
  }

  // Without options the job asks for nothing from the PPD, and its copies are left at the default.
  queue::Job JobFor(queue::PrintOptions options = {}) {
    queue::Job job;
    job.id = "job-1";
    job.owner = "alice";
    job.format = "application/pdf";
    job.options = options;
    return job;
  }

  // Looks for the same prefix as kWorkPrefix in engine.cpp; if that changes and this literal does
  // not, the check passes without seeing anything.
  bool NoWorkDirs() {
    for (const auto& e : fs::directory_iterator(root_ + "/prepared"))
      if (e.path().filename().string().rfind(".job-", 0) == 0) return false;
    return true;
  }

  std::string root_, input_;
  std::unique_ptr<drivers::Catalog> catalog_;
  std::optional<EngineOptions::RunAs> run_as_;
};

TEST_F(CupsfilterTest, GenericPDFPrinterGetsTheJobsOptions) {
  queue::Printer printer;
  printer.ppd_id = AddPPD(ReadAll(kGenericPPD));
  auto engine = NewEngine(512 << 20);
  ASSERT_TRUE(engine);
  // The four values are the follow-me flag, paper, sides and colour. The PJL lines checked below
  // show them translated into the PPD's choices, such as iso_a4_210x297mm into A4.
  auto p = engine->Prepare(base::Background(), input_, printer,
                           JobFor({false, "iso_a4_210x297mm", "two-sided-long-edge", "monochrome"}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->chain, std::vector<std::string>{"pdftopdf"});
  EXPECT_EQ(p->format, "application/octet-stream");  // only a three-field filter line
  std::string out = ReadAll(p->path);
  // The size comes from the bytes counted during the run, not from the file, so the two are
  // compared.
  EXPECT_EQ(p->size, static_cast<int64_t>(out.size()));
  EXPECT_NE(out.find("@PJL SET PAPER=A4"), std::string::npos) << out.substr(0, 800);
  EXPECT_NE(out.find("@PJL SET DUPLEX=ON"), std::string::npos);
  EXPECT_NE(out.find("@PJL SET BINDING=LONGEDGE"), std::string::npos);
  EXPECT_NE(out.find("@PJL SET RENDERMODE=GRAYSCALE"), std::string::npos);
  // The title that prepare builds from the job's id.
  EXPECT_NE(out.find("Zivudez job-1"), std::string::npos);
  EXPECT_NE(out.find("%PDF-"), std::string::npos);
  EXPECT_EQ(fs::path(p->path).filename(), "document.data");
  EXPECT_EQ(fs::status(p->path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::string work = fs::path(p->path).parent_path().string();
  EXPECT_EQ(fs::path(work).filename().string().rfind(".job-", 0), 0u);
  // Until this call the work directory must stay, because the document to deliver lies inside it.
  p->cleanup();
  EXPECT_FALSE(fs::exists(work));
}

// Plain text goes through the printer's own chain, made PDF by its first
// filter on the job's paper, and prints: the page the printer gets shows
// the lines, Cyrillic included.
TEST_F(CupsfilterTest, PlainTextIsMadePDFFirstThroughThePrintersChain) {
  if (::access("/usr/bin/pdftoppm", X_OK) != 0) ZV_CANNOT_RUN("pdftoppm is not installed");
  queue::Printer printer;
  printer.ppd_id = AddPPD(ReadAll(kGenericPPD));
  auto engine = NewEngine(512 << 20);
  ASSERT_TRUE(engine);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"latin", "Quarterly report\n"}, {"cyrillic", "Отчёт за квартал\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = root_ + "/in.txt";
    Write(text, c.text, 0644);
    queue::Job job = JobFor({false, "iso_a4_210x297mm", "", ""});
    job.format = "text/plain";
    auto p = engine->Prepare(base::Background(), text, printer, job);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_FALSE(p->chain.empty());
    // The chain is listed in running order: text is made PDF first, and the printer's own filter
    // comes last.
    EXPECT_EQ(p->chain.front(), "texttopdf");
    EXPECT_EQ(p->chain.back(), "pdftopdf");
    std::string out = ReadAll(p->path);
    p->cleanup();
    EXPECT_NE(out.find("@PJL SET PAPER=A4"), std::string::npos) << out.substr(0, 800);
    // The driver puts PJL lines before the document, and pdftoppm is given only the part from the
    // PDF header on.
    size_t pdf = out.find("%PDF-");
    ASSERT_NE(pdf, std::string::npos);
    // The PDF the printer gets, rendered in grey: the line's ink.
    Write(root_ + "/out.pdf", out.substr(pdf), 0644);
    ASSERT_EQ(std::system(("/usr/bin/pdftoppm -gray -r 50 -singlefile " + root_ + "/out.pdf " + root_ + "/page").c_str()), 0);
    std::string pgm = ReadAll(root_ + "/page.pgm");
    int width = 0, height = 0, maxval = 0, consumed = 0;
    // %n stores the length read but is not counted in the result, so three numbers mean success.
    ASSERT_EQ(std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &width, &height, &maxval, &consumed), 3);
    // A4 at 50 dpi.
    EXPECT_NEAR(width, 413, 2);
    EXPECT_NEAR(height, 585, 2);
    int ink = 0;
    // One whitespace byte separates the header from the pixels, hence the + 1. Without the cast to
    // unsigned char, light pixels could turn negative and count as ink.
    for (size_t i = static_cast<size_t>(consumed) + 1; i < pgm.size(); ++i) ink += static_cast<unsigned char>(pgm[i]) < 128;
    // A blank page has no dark pixels, so this catches text that was lost on the way.
    EXPECT_GT(ink, 40);
  }
  EXPECT_TRUE(NoWorkDirs());
}

// The pages of a PDF (after any PJL of a driver) as qpdf counts them.
int PageCount(const std::string& dir, const std::string& data) {
  // A missing PDF header, a failed start of qpdf and output that is no number all give -1, which
  // matches no expected page count.
  size_t pdf = data.find("%PDF-");
  if (pdf == std::string::npos) return -1;
  const std::string path = dir + "/count.pdf";
  std::ofstream(path, std::ios::binary) << data.substr(pdf);
  std::FILE* out = ::popen(("/usr/bin/qpdf --show-npages " + path + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return -1;
  int pages = -1;
  if (std::fscanf(out, "%d", &pages) != 1) pages = -1;
  ::pclose(out);
  return pages;
}

// Copies of a PDF are its pages repeated, for a printer with or without a
// PPD (whose chain runs for one copy); other formats leave them to the
// delivery.
TEST_F(CupsfilterTest, CopiesOfAPDFAreRepeatedPagesOthersAreLeftToTheDelivery) {
  if (::access("/usr/bin/qpdf", X_OK) != 0) ZV_CANNOT_RUN("qpdf is not installed");
  // Its ppd_id stays empty, which makes the engine skip cupsfilter.
  queue::Printer direct;
  queue::Printer ppd;
  ppd.ppd_id = AddPPD(ReadAll(kGenericPPD));
  const std::string text = root_ + "/in.txt";
  Write(text, "one line\n", 0644);
  auto engine = NewEngine(512 << 20);
  ASSERT_TRUE(engine);
  struct Case {
    const char* name;
    const queue::Printer& printer;
    std::string format;
    int copies;
    int pages;      // of the prepared PDF; 0: not looked at
    int left;       // Prepared::copies
    bool same;      // the spool document itself
  } cases[] = {
      {"PDF, no PPD, one copy", direct, "application/pdf", 0, 1, 1, true},
      {"PDF, no PPD, three copies", direct, "application/pdf", 3, 3, 1, false},
      {"PDF through a PPD, two copies", ppd, "application/pdf", 2, 2, 1, false},
      {"text through a PPD, two copies", ppd, "text/plain", 2, 1, 2, false},
      {"PostScript, no PPD, four copies", direct, "application/postscript", 4, 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue::Job job = JobFor();
    job.format = c.format;
    // The first case passes 0, which the engine raises to 1.
    job.options.copies = c.copies;
    // The PostScript case is given the PDF file too: without a PPD the engine hands the input back
    // without reading it, so only the job's format matters.
    const std::string& source = c.format == "text/plain" ? text : input_;
    auto p = engine->Prepare(base::Background(), source, c.printer, job);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->copies, c.left);
    // The paths are equal only when the engine returned the input itself; repeated or converted
    // documents lie in a work directory.
    EXPECT_EQ(p->path == source, c.same);
    const std::string out = ReadAll(p->path);
    EXPECT_EQ(p->size, static_cast<int64_t>(out.size()));
    if (c.pages > 0) {
      // Text with two copies has one page here and two copies left, which shows that they are not
      // made twice.
      EXPECT_EQ(PageCount(root_, out), c.pages);
    }
    if (p->cleanup) p->cleanup();
  }
  EXPECT_TRUE(NoWorkDirs());

  // What is not a PDF fails its copies with the reason, and leaves nothing.
  Write(root_ + "/bad.pdf", "%PDF-1.7 nothing else", 0644);
  queue::Job job = JobFor();
  job.options.copies = 2;
  // With two copies even a printer without PPD needs qpdf, which finds no pages in this file. For
  // a single copy the engine would pass it on unread.
  auto bad = engine->Prepare(base::Background(), root_ + "/bad.pdf", direct, job);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "не удалось сделать копии PDF; документ не отправлен");
  EXPECT_TRUE(NoWorkDirs());
}

TEST_F(CupsfilterTest, OptionsReachTheFilters) {
  // CUPS calls a filter with job id, user, title, copies and options, so $2, $3 and $5 are what
  // the engine passed as -U, -t and -o. The script ignores the document, and its printed line
  // becomes the result.
  std::string args = Filter("args", "printf 'user=%s title=%s options=%s' \"$2\" \"$3\" \"$5\"");
  queue::Printer printer;
  printer.ppd_id = AddPPD(GenericWith("*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " + args + "\""));
  auto engine = NewEngine(1 << 20);
  ASSERT_TRUE(engine);
  struct Case {
    queue::PrintOptions options;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "user=alice title=Zivudez job-1 options="},
      // Only the follow-me flag: the PPD's defaults spelled out.
      {{true, "", "", ""}, "user=alice title=Zivudez job-1 options=ColorModel=color Duplex=None PageSize=Letter"},
      {{false, "jis_b5_182x257mm", "two-sided-short-edge", ""},
       "user=alice title=Zivudez job-1 options=ColorModel=color Duplex=DuplexTumble PageSize=B5"},
  };
  for (const auto& c : cases) {
    auto p = engine->Prepare(base::Background(), input_, printer, JobFor(c.options));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(ReadAll(p->path), c.want);
    // The PPD names the script by its full path, while the chain carries just its last element.
    EXPECT_EQ(p->chain, std::vector<std::string>{"args"});
    // The rule's application/vnd.cups-pdf is delivered under its plain name.
    EXPECT_EQ(p->format, "application/pdf");
    p->cleanup();
  }
  // The paper is refused when the options are translated, after the work directory was made, so
  // the check below also covers its removal.
  auto refused = engine->Prepare(base::Background(), input_, printer, JobFor({false, "iso_a3_297x420mm", "", ""}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "бумага, дуплекс или цвет не поддерживаются выбранным PPD");
  EXPECT_TRUE(NoWorkDirs());
}

TEST_F(CupsfilterTest, Failures) {
  struct Case {
    const char* name;
    std::string filter_line;
    int64_t limit;
    std::string want;  // "" means success
  };
  // 1048576 is 1 << 20, the limit of these cases: a result of exactly that size passes, and one
  // more byte is refused.
  std::string exact = Filter("exact-out", "head -c 1048576 /dev/zero");
  std::string over = Filter("over-out", "head -c 1048577 /dev/zero");
  std::string empty = Filter("empty-out", "exit 0");
  // Writes output and then fails, so the case shows that a partial result is not delivered.
  std::string failing = Filter("fail-filter", "echo partial; exit 3");
  std::vector<Case> cases = {
      {"missing filter", "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 nosuchfilter\"", 1 << 20,
       "не удалось построить цепочку PPD (требуется: nosuchfilter); проверьте установку драйверов и MIME-фильтров"},
      {"exactly the limit", "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " + exact + "\"", 1 << 20, ""},
      {"one byte over", "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " + over + "\"", 1 << 20,
       "результат фильтрации превышает лимит 1 МиБ; документ не отправлен"},
      {"empty output", "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " + empty + "\"", 1 << 20,
       "фильтры вернули пустой документ; печать заблокирована"},
      {"filter fails", "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " + failing + "\"", 1 << 20,
       "ошибка цепочки PPD (требуется: fail-filter); документ не отправлен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue::Printer printer;
    printer.ppd_id = AddPPD(GenericWith(c.filter_line));
    auto engine = NewEngine(c.limit);
    ASSERT_TRUE(engine);
    auto p = engine->Prepare(base::Background(), input_, printer, JobFor());
    if (c.want.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      // The accepted result is complete, not cut at the cap.
      EXPECT_EQ(p->size, 1048576);
      p->cleanup();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.want);
    }
    // Checked for each case, as the failures come from both the listing and the conversion.
    EXPECT_TRUE(NoWorkDirs());
  }
}

TEST_F(CupsfilterTest, TimeBudget) {
  // exec replaces the shell, so the sleeping process is the filter itself and not a child of it.
  std::string slow = Filter("slow-filter", "echo started; exec sleep 60");
  queue::Printer printer;
  printer.ppd_id = AddPPD(GenericWith("*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " + slow + "\""));
  // Long enough for the listing, which shares this budget: if that ran out of time, the message
  // would be the one about building the chain.
  auto engine = NewEngine(1 << 20, std::chrono::milliseconds(1500));
  ASSERT_TRUE(engine);
  auto start = std::chrono::steady_clock::now();
  auto p = engine->Prepare(base::Background(), input_, printer, JobFor());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "превышено время обработки PPD; документ не отправлен");
  // Far below the filter's 60 seconds, so the run was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(NoWorkDirs());

  // A caller that has given up gets no run at all: the chain cannot be
  // built under an ended context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = engine->Prepare(ctx, input_, printer, JobFor());
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(),
            "не удалось построить цепочку PPD (требуется: slow-filter); проверьте установку драйверов и MIME-фильтров");
}

}  // namespace
}  // namespace zivudez::filtering
