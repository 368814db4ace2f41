/*
 * Turns a job's document into the file to deliver: the input itself, a PDF with its pages
 * repeated, or what cupsfilter made of it with the printer's PPD. Prepare puts the time budget on
 * the context and calls prepare, which parses the PPD's rules, writes the PPD into a new work
 * directory and runs cupsfilter twice with the same arguments, first to list the chain and then to
 * convert. Child processes go through Run::Do, and those that write a file through RunToFile.
 * WorkGuard owns the work directory until the returned Prepared takes it over with its cleanup.
 */
#include "internal/filtering/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stop_token>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/drivers/capabilities.h"
#include "internal/drivers/ppd.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/process/process.h"

namespace zivudez::filtering {

// repeatPDF and prepare look for this sentinel with base::Is, to name the limit in the job's
// message instead of a general failure.
const base::Error ErrOutputLimit = base::Error::Sentinel("filter output limit exceeded");
const base::Error ErrNoCupsfilter =
    base::Error::Sentinel("cupsfilter не установлен; установите CUPS и пакет фильтров");

namespace {

namespace fs = std::filesystem;

// Parse refuses the 65th rule and parseChain the 65th name. A filter list longer than kListLimit
// bytes ends its run with ErrOutputLimit, which prepare reports as a chain that could not be
// built.
constexpr size_t kMaxRules = 64;
constexpr size_t kMaxChain = 64;
constexpr size_t kListLimit = 65536;
constexpr size_t kStderrLimit = 32768;
// Shared by workDirectory, which creates the directories, and Engine::New, which clears old ones:
// with two different values leftovers would stay on disk.
constexpr std::string_view kWorkPrefix = ".job-";
constexpr std::string_view kPDF = "application/pdf";

// A sanitizer's runtime in this process says nothing of qpdf's, which is
// not built with one: the limit applies in every build.
// qpdf reads users' PDFs: its memory is bounded as the watermark worker's is.
constexpr uint64_t kQpdfMemoryBytes = 512ull << 20;

// The formats a PPD printer takes. Plain text is made PDF by the first
// filter of its chain (texttopdf), laid out for the PPD's page size.
constexpr std::string_view kAccepted[] = {"application/pdf", "application/postscript", "image/jpeg", "image/png",
                                          "image/pwg-raster", "text/plain"};

// "/usr/lib/cups/filter/pdftops/" gives "pdftops", a bare "pdftops" is returned as it is, and "/"
// stays "/" because the loop keeps the last character.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

bool TokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they meet the
  // first test, as positive ones the second.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // Without this the loop would accept an empty half, and wireFormat would let "application/"
  // through.
  if (s.empty()) return false;
  for (char c : s)
    if (!TokenChar(c)) return false;
  return true;
}

// Children run with the work directory as their current one, so a relative path must be made
// absolute before it goes into their arguments. If that fails, the path is returned as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

void RemoveTree(const std::string& path) {
  // The error_code form reports failures without throwing them; WorkGuard calls this from its
  // destructor, where an exception would end the process.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The result of one cupsfilter run.
struct RunResult {
  base::Error err;
  uint64_t written = 0;
  std::string output;  // the list run's standard output
};

}  // namespace

// Accepts 1 to 128 ASCII letters, digits and "+-._". A slash, space, comma or Cyrillic letter is
// refused, but "-" alone passes, which is why required tests for it separately.
bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The two CUPS types are matched exactly, before parameters are cut off. Otherwise
// "Image/PWG-Raster; x=1" becomes "image/pwg-raster", and whatever is not token/token becomes
// application/octet-stream; a second slash fails too, since "/" is no token character.
std::string wireFormat(std::string_view type) {
  if (type == "application/vnd.cups-pdf") return "application/pdf";
  if (type == "application/vnd.cups-postscript") return "application/postscript";
  std::string_view media = base::TrimSpace(type.substr(0, type.find(';')));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) return "application/octet-stream";
  if (!IsToken(media.substr(0, slash)) || !IsToken(media.substr(slash + 1))) return "application/octet-stream";
  return base::ToLower(media);
}

base::Result<FilterRules> FilterRules::Parse(std::string_view ppd) {
  FilterRules parsed;
  base::Status bad;
  ZV_TRY(drivers::ForEachLine(ppd, [&](std::string_view line) {
    // The callback can't stop the walk, so after the first error it skips the remaining lines and
    // that error is the one returned.
    if (!bad) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    bool two = key == "*cupsFilter2";
    if (!two && key != "*cupsFilter") return;
    auto fields = drivers::SplitFields(drivers::TrimValue(line.substr(colon + 1)));
    // The four fields are input, output, cost and program, as in "application/pdf
    // application/vnd.cups-pdf 0 pdftopdf"; the older form has no output. The cost is counted here
    // but not kept.
    if (fields.size() != (two ? 4u : 3u)) {
      bad = base::Error::New("некорректное описание cupsFilter в PPD");
      return;
    }
    Rule rule{std::string(fields.front()), two ? std::string(fields[1]) : "", std::string(fields.back())};
    parsed.rules_.push_back(std::move(rule));
    if (parsed.rules_.size() > kMaxRules) bad = base::Error::New("слишком много фильтров в PPD");
  }));
  // The walk's own failure was returned above; this returns what the callback recorded about a
  // rule.
  ZV_TRY(bad);
  return parsed;
}

// Programs "/x/a", "-", "b" and "/y/a" give " (требуется: a, b)": first appearance sets the order
// and repeats are dropped. The leading space lets callers append the text straight to a message.
std::string FilterRules::required() const {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& r : rules_) {
    std::string name(LastElement(r.program));
    if (name == "-" || !safeName(name) || !seen.insert(name).second) continue;
    names.push_back(name);
  }
  if (names.empty()) return "";
  std::string out = " (требуется: ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + ")";
}

// Types are compared after wireFormat, so application/vnd.cups-pdf and application/pdf agree.
// Rules that disagree, or that all lack an output, give application/octet-stream; a PPD without
// rules means PostScript.
std::string FilterRules::outputFormat() const {
  if (rules_.empty()) return "application/postscript";
  std::string answer;
  for (const auto& r : rules_) {
    if (r.output.empty()) continue;
    std::string mapped = wireFormat(r.output);
    if (!answer.empty() && mapped != answer) return "application/octet-stream";
    answer = std::move(mapped);
  }
  return answer.empty() ? "application/octet-stream" : answer;
}

// Paths are cut to their last element and blank lines skipped, so empty text gives an empty chain
// and no error. One bad name refuses the whole list.
base::Result<std::vector<std::string>> parseChain(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(base::TrimSpace(text), '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    std::string_view name = LastElement(line);
    if (!safeName(name) || out.size() == kMaxChain) return base::Error::New("некорректный список фильтров CUPS");
    out.emplace_back(name);
  }
  return out;
}

base::Result<std::string> Executable() {
  for (const char* candidate : {"/usr/sbin/cupsfilter", "/usr/bin/cupsfilter", "/opt/homebrew/sbin/cupsfilter",
                                "/opt/homebrew/bin/cupsfilter", "/usr/local/sbin/cupsfilter", "/usr/local/bin/cupsfilter"}) {
    struct stat st {};
    // Directories carry execute bits as well, so they are ruled out by type.
    if (::stat(candidate, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return std::string(candidate);
  }
  const char* path = std::getenv("PATH");
  auto found = process::LookPath("cupsfilter", path ? path : "");
  if (found) return found;
  return ErrNoCupsfilter;
}

base::Result<std::unique_ptr<Engine>> Engine::New(std::string dir, const drivers::Catalog* catalog, int64_t limit,
                                                  EngineOptions options) {
  ZV_TRY(base::MakePrivateDir(dir, /*enforce=*/false));
  // The limit is later cast to an unsigned type, where a negative value would become an enormous
  // cap.
  if (limit <= 0) return base::Error::New("filter output limit must be positive");
  // An empty prefix would leave the filters running as the daemon's own user while their files are
  // handed to another one.
  if (options.run_as && (options.run_as->uid == 0 || options.run_as->prefix.empty()))
    return base::Error::New("filters must run as an unprivileged user");
  // Work directories a crashed daemon left behind hold copies of users'
  // documents.
  base::RemoveLeftovers(dir, kWorkPrefix);
  return std::unique_ptr<Engine>(new Engine(std::move(dir), catalog, limit, std::move(options)));
}

base::Result<Prepared> Engine::Prepare(const base::Context& ctx, const std::string& input,
                                       const queue::Printer& printer, const queue::Job& job) const {
  // One deadline covers the copies, the listing and the conversion together: if the first two take
  // 10 of the default 90 seconds, 80 remain for the last.
  auto [prep_ctx, cancel] = base::WithTimeout(ctx, options_.budget);
  base::Result<Prepared> result = prepare(prep_ctx, input, printer, job);
  cancel();
  return result;
}

namespace {

// Copyable on purpose of reuse: prepare copies one and adds an argument for the listing. The
// options pointer is borrowed from the engine and must outlive the run.
struct Run {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  const EngineOptions* options;
  std::optional<uint64_t> address_space_limit{};

  // One cupsfilter run with standard output into `fd` (>= 0, at most
  // `limit` bytes) or into memory.
  RunResult Do(const base::Context& ctx, int fd, uint64_t limit) const {
    process::Spec spec;
    spec.argv.push_back(program);
    if (options->run_as) spec.argv.insert(spec.argv.begin(), options->run_as->prefix.begin(), options->run_as->prefix.end());
    // Taken after the prefix went in front, so with run_as the executable is the prefix's first
    // word and argv reads prefix, program, args.
    spec.path = spec.argv.front();
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    spec.dir = dir;
    spec.stdout_fd = fd;
    spec.stdout_cap = static_cast<size_t>(limit);
    spec.kill_on_stdout_cap = true;
    spec.stderr_cap = kStderrLimit;
    spec.drain_timeout = std::chrono::seconds(1);
    spec.address_space_limit = address_space_limit;
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    auto outcome = process::Run(run_ctx, spec);
    cancel();
    RunResult r;
    if (!outcome) {
      r.err = ctx.Done() ? ctx.Err() : outcome.error();
      return r;
    }
    r.written = outcome->stdout_written;
    r.output = std::move(outcome->captured_stdout);
    // The order matters: a child stopped at the cap or by the context has also not succeeded, so
    // testing its exit status first would hide the real cause.
    if (outcome->stdout_exceeded) {
      r.err = ErrOutputLimit;
    } else if (ctx.Done()) {
      r.err = ctx.Err();
    } else if (!outcome->Success()) {
      r.err = base::Error::New(outcome->Describe());
    }
    return r;
  }
};

}  // namespace

namespace {

// Removes a work directory on every way out but the one that hands it on.
struct WorkGuard {
  // Emptied to hand the directory on; a guard with an empty path removes nothing.
  std::string path;
  ~WorkGuard() {
    if (!path.empty()) RemoveTree(path);
  }
};

// TMPDIR puts the filters' temporary files inside the work directory, so they disappear with it,
// and the C locale keeps the tools' output untranslated.
std::vector<std::string> FilterEnvironment(const std::string& work) {
  const char* path_env = std::getenv("PATH");
  return {"PATH=" + std::string(path_env ? path_env : ""), "LANG=C", "LC_ALL=C", "TMPDIR=" + work,
          "RIP_MAX_CACHE=128m"};
}

// What a run into a file left: the run's own outcome, and the file's close.
struct FileRun {
  // The close is kept apart so that callers can first turn a failed run into its own message and
  // look at the close only after a good run.
  RunResult result;
  base::Status closed;
};

// One run with its standard output into the new file `path` (handed to
// the filters' user, who may read it next), synced and closed.
base::Result<FileRun> RunToFile(const base::Context& ctx, const Run& run, const std::string& path, uint64_t limit,
                                const EngineOptions& options) {
  // O_EXCL and O_NOFOLLOW insist on a file created here, not one or a link already standing at
  // that name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::SysError("open", path, errno);
  if (options.run_as && ::fchown(fd, options.run_as->uid, options.run_as->gid) != 0) {
    base::Status st = base::SysError("chown", path, errno);
    ::close(fd);
    return st.error();
  }
  FileRun out;
  out.result = run.Do(ctx, fd, limit);
  // A run that already failed keeps its first error and skips the sync; the descriptor is closed
  // either way.
  if (!out.result.err && ::fsync(fd) != 0) out.result.err = base::SysError("sync", path, errno);
  if (::close(fd) != 0) out.closed = base::SysError("close", path, errno);
  return out;
}

}  // namespace

base::Result<std::string> Engine::workDirectory() const {
  std::string tmpl = dir_ + "/" + std::string(kWorkPrefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) return base::SysError("mkdir", tmpl, errno);
  std::string work = Absolute(tmpl);
  if (options_.run_as && ::chown(work.c_str(), options_.run_as->uid, options_.run_as->gid) != 0) {
    base::Status st = base::SysError("chown", work, errno);
    // No WorkGuard exists yet at this point, so the directory has to be removed by hand.
    RemoveTree(work);
    return st.error();
  }
  return work;
}

base::Result<int64_t> Engine::repeatPDF(const base::Context& ctx, const std::string& input, int copies,
                                        const std::string& work, const std::string& output) const {
  std::string program = options_.qpdf;
  if (program.empty()) {
    const char* path = std::getenv("PATH");
    auto found = process::LookPath("qpdf", path ? path : "");
    if (!found && ::access("/usr/bin/qpdf", X_OK) == 0) found = std::string("/usr/bin/qpdf");
    if (!found) return base::Error::New("qpdf не установлен; копии PDF не сделаны, документ не отправлен");
    program = *found;
  }
  // One document holding every page `copies` times over, in order: each
  // copy whole before the next (collated), the pages' resources shared.
  Run run{program, {"--warning-exit-0", "--empty", "--pages"}, FilterEnvironment(work), work, &options_};
  run.address_space_limit = kQpdfMemoryBytes;
  const std::string source = Absolute(input);
  // For two copies of /spool/a.pdf the arguments end in "--pages /spool/a.pdf /spool/a.pdf -- -".
  // The last "-" sends the result to standard output, where the size cap counts it.
  for (int i = 0; i < copies; ++i) run.args.push_back(source);
  run.args.insert(run.args.end(), {"--", "-"});
  ZV_ASSIGN(FileRun made, RunToFile(ctx, run, output, static_cast<uint64_t>(limit_), options_));
  if (made.result.err) {
    if (base::Is(made.result.err, ErrOutputLimit))
      return base::Error::New("копии документа превышают лимит " + std::to_string(limit_ / 1048576) +
                              " МиБ; документ не отправлен");
    if (ctx.Done()) return base::Error::New("превышено время подготовки копий; документ не отправлен");
    return base::Error::New("не удалось сделать копии PDF; документ не отправлен");
  }
  ZV_TRY(made.closed);
  return static_cast<int64_t>(made.result.written);
}

base::Result<Prepared> Engine::prepare(const base::Context& ctx, const std::string& input,
                                       const queue::Printer& printer, const queue::Job& job) const {
  // Copies: a PDF gets them here, as repeated pages, whatever the printer;
  // any other format keeps them for the delivery, which asks an IPP
  // printer for them (refused when it cannot) and sends a raw socket
  // printer the document once per copy. A PPD chain is always run for one
  // copy: drivers that leave copies to the printer's hardware drop them.
  const int copies = std::clamp(job.options.copies, 1, queue::kMaxCopies);
  const bool repeat = copies > 1 && job.format == kPDF;
  if (printer.ppd_id.empty()) {
    if (repeat) {
      ZV_ASSIGN(std::string work, workDirectory());
      WorkGuard guard{work};
      const std::string doc_path = work + "/document.data";
      ZV_ASSIGN(int64_t size, repeatPDF(ctx, input, copies, work, doc_path));
      // Disarmed only once the copies exist; from here the cleanup function owns the directory.
      guard.path.clear();
      return Prepared{doc_path, job.format, size, {}, [work] { RemoveTree(work); }, 1};
    }
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) return base::SysError("stat", input, errno);
    // The path is the caller's own document, so the cleanup must do nothing.
    return Prepared{input, job.format, static_cast<int64_t>(st.st_size), {}, [] {}, copies};
  }
  bool accepted = false;
  // The comparison is exact: a format carrying parameters, such as "text/plain; charset=utf-8", is
  // refused.
  for (auto f : kAccepted) accepted = accepted || job.format == f;
  if (!accepted) return base::Error::New("выбранный PPD требует PDF, PostScript или изображение; RAW не отправлен");
  if (::geteuid() == 0 && !options_.run_as)
    return base::Error::New("PPD-фильтры нельзя запускать от root; используйте пользователя zivudez");
  std::string program = options_.program;
  if (program.empty()) {
    ZV_ASSIGN(program, Executable());
  }
  if (!catalog_) return base::Error::New("каталог PPD недоступен");
  ZV_ASSIGN(std::string ppd, catalog_->PPD(printer.ppd_id));
  // Fetched and parsed before a work directory exists, so a missing or malformed PPD leaves
  // nothing to remove.
  ZV_ASSIGN(FilterRules rules, FilterRules::Parse(ppd));

  ZV_ASSIGN(std::string work, workDirectory());
  WorkGuard guard{work};

  std::string ppd_path = work + "/printer.ppd";
  {
    int fd = ::open(ppd_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::SysError("open", ppd_path, errno);
    base::Status st = base::WriteAll(fd, ppd);
    // Each later step looks at st first, so the earliest error is the one reported, while the
    // descriptor is closed in every case.
    if (st && options_.run_as && ::fchown(fd, options_.run_as->uid, options_.run_as->gid) != 0)
      st = base::SysError("chown", ppd_path, errno);
    if (::close(fd) != 0 && st) st = base::SysError("close", ppd_path, errno);
    ZV_TRY(st);
  }
  std::string source = input;
  if (repeat) {
    // Lies in the same work directory, and RunToFile hands it to the filters' user, who has to
    // read it in the next run.
    source = work + "/copies.pdf";
    ZV_TRY(repeatPDF(ctx, input, copies, work, source));
  }

  Run run{program, {}, FilterEnvironment(work), work, &options_};

  std::vector<std::string> options;
  const queue::PrintOptions& o = job.options;
  // Without these options no -o is passed. The follow-me flag alone is enough to ask the PPD for
  // its options.
  if (o.follow_me || !o.media.empty() || !o.sides.empty() || !o.color.empty()) {
    ZV_ASSIGN(drivers::Capabilities caps, drivers::CapabilitiesFor(ppd));
    ZV_ASSIGN(options, caps.CUPSOptions(o));
  }
  // The destination printer/zivudez asks for the printer's own format as the PPD's filters define
  // it. The count stays 1 even for several copies: those are already pages of the source or are
  // returned in Prepared::copies.
  run.args = {"-p", ppd_path, "-i", job.format, "-m", "printer/zivudez", "-e", "-U", job.owner, "-t", "Zivudez " + job.id,
              "-n", "1"};
  for (const auto& opt : options) {
    run.args.push_back("-o");
    run.args.push_back(opt);
  }
  run.args.push_back("--");
  run.args.push_back(Absolute(source));

  std::string required = rules.required();
  // Copied after the arguments are complete, so the listed chain belongs to the same command that
  // converts the document.
  Run list = run;
  list.args.insert(list.args.begin(), "--list-filters");
  RunResult listed = list.Do(ctx, -1, kListLimit);
  // A timeout, an oversized list and a missing filter all end in this one message.
  if (listed.err)
    return base::Error::New("не удалось построить цепочку PPD" + required +
                            "; проверьте установку драйверов и MIME-фильтров");
  ZV_ASSIGN(std::vector<std::string> chain, parseChain(listed.output));

  std::string doc_path = work + "/document.data";
  ZV_ASSIGN(FileRun run_out, RunToFile(ctx, run, doc_path, static_cast<uint64_t>(limit_), options_));
  const RunResult& converted = run_out.result;
  if (converted.err) {
    if (base::Is(converted.err, ErrOutputLimit))
      return base::Error::New("результат фильтрации превышает лимит " + std::to_string(limit_ / 1048576) +
                              " МиБ; документ не отправлен");
    if (ctx.Done()) return base::Error::New("превышено время обработки PPD; документ не отправлен");
    return base::Error::New("ошибка цепочки PPD" + required + "; документ не отправлен");
  }
  ZV_TRY(run_out.closed);
  // A chain may exit with success and still write nothing.
  if (converted.written == 0) return base::Error::New("фильтры вернули пустой документ; печать заблокирована");

  guard.path.clear();
  // Text with two copies leaves here as one converted document and copies 2; a PDF with two holds
  // both and says 1.
  return Prepared{doc_path, rules.outputFormat(), static_cast<int64_t>(converted.written), std::move(chain),
                  [work] { RemoveTree(work); }, repeat ? 1 : copies};
}

}  // namespace zivudez::filtering
