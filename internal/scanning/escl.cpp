// Browser scans: Start records a scan and starts its worker; the worker
// pulls the pages from the scanner over eSCL (perform), vets the result and
// records it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/scanning/scanning.h"
#include "platform/archive/zip_writer.h"
#include "platform/base/log.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/httpclient/client.h"

namespace zivudez::scanning {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

// Turns a scan request into a stored document. Start checks the options, refuses a scanner already
// in use, records the job as processing and returns while a thread of its own does the rest. That
// thread creates a job on the scanner, pulls page after page into a working directory until none
// is left, and moves the single page, or a ZIP of several, to the job's final path. An antivirus
// check follows, and the row is updated to completed or failed. Start claims a scanner in active_
// under mu_ before the thread begins, and finishWorker is the thread's last step.
constexpr size_t kMaxPages = 99;
// A rejected or redirected answer's body, read and dropped.
constexpr size_t kMaxReplyBody = 64 << 10;
// A fresh context of its own bounds the final DELETE and the result's update.
constexpr auto kCleanupLimit = std::chrono::seconds(5);

// Also covers a lost answer to the POST, where the scanner may already have started; hence the
// advice to look at the device before trying again.
const char kPostFailed[] = "не удалось создать задание на сканере; проверьте устройство перед повтором";
const char kBadJobAddress[] = "сканер вернул недопустимый адрес задания";
const char kPageFailed[] = "прервана загрузка сканирования; проверьте устройство";

// Ends a body the engine does not read; the status is kept beside it.
const Error kBodyClosed = Error::New("body closed");

std::string PageName(size_t n, std::string_view ext = "") {
  char buf[32];
  // Zero padding keeps names in page order when sorted: page 7 is "page-007", ahead of "page-010".
  std::snprintf(buf, sizeof buf, "page-%03zu", n);
  return std::string(buf) + std::string(ext);
}

// path.Clean of a slash-separated path: no ".", "..", doubled or trailing
// slashes.
std::string CleanPath(std::string_view p) {
  // Decides what a ".." with nothing left to remove does: it vanishes in a rooted path and is kept
  // in a relative one. "/../a//b/" becomes "/a/b", while "../a" stays as it is.
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that the segment after the last slash is looked at too, even when
  // empty; i then passes the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // Leading, trailing and doubled slashes all show up as empty segments and are dropped here
    // together with ".".
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string TrimSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  // A path of just "/" becomes empty, so appending "/ScanJobs" does not double the slash.
  return p;
}

bool HasDotSegment(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // Only a whole segment counts: "a/../b" is caught, "a..b" is not.
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

// The URL as the client sends it: the scheme in lower case.
std::string Address(net::URL url) {
  url.scheme = base::ToLower(url.scheme);
  return url.String();
}

// Removes the working directory and everything in it.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    // The path is set only after the directory was made, so an early exit removes nothing. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Status CloseChecked(const std::string& path) {
    int f = fd;
    // Cleared before closing, so the destructor cannot close the same number again, even if this
    // close fails. The result is checked because some file systems report a failed write only
    // here.
    fd = -1;
    if (::close(f) != 0) return base::SysError("close", path, errno);
    return base::Ok();
  }
};

Status SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::SysError("sync", path, errno);
  return base::Ok();
}

}  // namespace

std::string DocumentExtension(std::string_view type) {
  if (type == "application/pdf") return ".pdf";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/png") return ".png";
  if (type == "application/zip") return ".zip";
  return "";
}

std::string scanSettings(const Options& o) {
  // The region is given in 1/300 inch whatever the resolution: 2480 by 3508 units is about 210 by
  // 297 mm, an A4 sheet. Source and format go into the XML unescaped, which holds because Start
  // admits only fixed values for both.
  const std::string res = std::to_string(o.resolution);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:escl=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
         "<pwg:Version>2.0</pwg:Version>"
         "<scan:Intent>Document</scan:Intent>"
         "<pwg:ScanRegions><pwg:ScanRegion>"
         "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
         "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
         "<pwg:Width>2480</pwg:Width><pwg:Height>3508</pwg:Height>"
         "</pwg:ScanRegion></pwg:ScanRegions>"
         "<pwg:InputSource>" +
         o.source +
         "</pwg:InputSource>"
         "<scan:ColorMode>RGB24</scan:ColorMode>"
         "<pwg:DocumentFormat>" +
         o.format +
         "</pwg:DocumentFormat>"
         "<scan:XResolution>" +
         res + "</scan:XResolution><scan:YResolution>" + res +
         "</scan:YResolution>"
         "</scan:ScanSettings>";
}

// Finds where to fetch and delete the job from the scanner's Location header, accepting only an
// address on the same scanner below its ScanJobs path. For a scanner at /eSCL,
// "/eSCL/ScanJobs/12/" gives /eSCL/ScanJobs/12; an address on another host is refused.
Result<net::URL> jobAddress(const net::URL& scanner, std::string_view location) {
  const Error bad = Error::New(kBadJobAddress);
  if (location.empty()) return bad;
  // A "?" or "#" with nothing after it is still a query or fragment.
  if (location.find_first_of("?#") != std::string_view::npos) return bad;
  auto ref = net::ParseURL(location);
  if (!ref) return bad;
  // Resolution drops dot segments, so they are looked for in the path as
  // the scanner wrote it.
  if (HasDotSegment(ref->path) || HasDotSegment(ref->EscapedPath())) return bad;
  net::URL post = scanner;
  post.path = TrimSlashes(scanner.path) + "/ScanJobs";
  // The raw form belonged to the scanner's old path and would not match the one just set.
  post.raw_path.clear();
  // The base has no trailing slash, so a relative "ScanJobs/12" resolves below it, while a bare
  // "12" replaces the last segment, giving /eSCL/12, and fails the prefix test below.
  net::URL job = post.ResolveReference(*ref);
  if (!base::EqualFold(job.scheme, scanner.scheme) || job.host != scanner.host) return bad;
  if (job.user.has_value() || !job.raw_query.empty() || job.force_query || !job.fragment.empty()) return bad;
  if (!job.opaque.empty() || !job.raw_path.empty()) return bad;
  // Refuses doubled slashes inside the path: "/eSCL/ScanJobs//12" cleans to something else.
  // Trailing slashes are tolerated, being trimmed on both sides.
  if (CleanPath(job.path) != TrimSlashes(job.path)) return bad;
  job.path = TrimSlashes(job.path);
  // Something must follow ScanJobs/: the job's own segment.
  const std::string prefix = post.path + "/";
  if (!base::HasPrefix(job.path, prefix) || job.path.size() == prefix.size()) return bad;
  return job;
}

Result<scanning::Job> Service::Start(const Context& ctx, const Options& options) {
  ZV_ASSIGN(Scanner scanner, Get(ctx, options.scanner_id));
  if (scanner.uri.empty()) return Invalid("это назначение только для приёма файлов с МФУ");
  if (options.source != "Platen" && options.source != "Feeder") return Invalid("источник: Platen или Feeder");
  if (options.resolution != 150 && options.resolution != 300 && options.resolution != 600)
    return Invalid("разрешение: 150, 300 или 600 dpi");
  if (options.format != "image/jpeg" && options.format != "application/pdf")
    return Invalid("формат: image/jpeg или application/pdf");

  // Held from the busy check until the scanner is in active_, so two simultaneous requests for one
  // scanner cannot both pass.
  std::lock_guard lock(mu_);
  if (busy(scanner.id)) return queue::ErrConflict;
  scanning::Job job;
  job.owner = options.owner.empty() ? std::string(kLocalAdmin) : options.owner;
  job.id = queue::ID();
  job.scanner_id = scanner.id;
  job.title = scanner.name + " · сканирование";
  job.source = kSourceBrowser;
  job.state = kProcessing;
  job.format = options.format;
  job.created_at = base::FormatTime(base::Now());
  // The row must exist before the thread starts, since the worker only updates it. If the insert
  // fails, no scanner has been claimed and no thread started.
  ZV_TRY(insert(ctx, job));

  // Threads of scans that ended are joined here, so they never pile up.
  std::erase_if(threads_, [](workerThread& t) {
    // The flag is set after work has returned, finishWorker included, so joining here under mu_
    // does not wait for a thread that could still need the lock.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  active_.emplace(scanner.id);
  ++workers_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread owns copies of scanner, job and options, as the caller's may be gone once Start
  // returns. The flag is shared between the thread and its list entry.
  threads_.push_back({std::thread([this, w = scanWork{scanner, job, options}, done]() mutable {
                        work(std::move(w));
                        done->store(true);
                      }),
                      done});
  return job;
}

void Service::work(scanWork w) {
  const std::string scanner_id = w.scanner.id;
  const std::string id = w.job.id;
  // Bounds the whole scan, while limits.exchange bounds a single request to the scanner. It
  // derives from background_ and so ends with that too.
  auto [budget, cancel] = base::WithTimeout(background_, limits.budget);
  performed result;
  // A scan that throws fails like any other; the scanner is freed below.
  bool contained = base::log::Contained("scan", [&] {
    result = perform(budget, w);
    // The antivirus is not bound by the scan's budget.
    if (result.status)
      if (auto st = CheckDocument(background_, Path(id)); !st) result.status = st;
  });
  cancel();
  // An exception may have left the result half filled, so it is replaced as a whole.
  if (!contained) result = performed{"", 0, base::Error::New("internal error during the scan")};
  const std::string state(result.status ? kCompleted : kFailed);
  const std::string detail = result.status ? "" : result.status.error().message();
  // Not derived from the budget: when the budget has run out, that failure must still be written.
  auto [update, stop] = base::WithTimeout(base::Background(), kCleanupLimit);
  auto st = db_->ExecContext(update, "UPDATE scans SET state=?,detail=?,format=?,size=? WHERE id=?",
                             {state, detail, result.type, result.size, id});
  stop();
  if (!st) std::fprintf(stderr, "persist scan result: %s\n", st.error().message().c_str());
  // Comes after the update, so the scanner is not freed for a new scan before this one's result
  // has been sent to the database.
  finishWorker(scanner_id);
}

performed Service::perform(const Context& ctx, const scanWork& w) {
  performed out;
  // Keeps whatever type and size are already in out, so a failure after the pages were pulled
  // still reports them.
  auto failed = [&out](Error err) {
    out.status = err;
    return out;
  };

  httpclient::Options client_options;
  client_options.timeout = limits.exchange;
  client_options.no_reuse = true;
  client_options.max_body = kMaxReplyBody;
  client_options.ca_files = limits.ca_files;
  httpclient::Client client(client_options);

  auto scanner = net::ParseURL(w.scanner.uri);
  if (!scanner) return failed(Error::New(kPostFailed));
  net::URL post = *scanner;
  post.path = TrimSlashes(scanner->path) + "/ScanJobs";
  post.raw_path.clear();

  httpclient::Request create;
  create.method = "POST";
  create.url = Address(post);
  create.headers.Set("Content-Type", "text/xml");
  create.body = scanSettings(w.options);
  auto created = client.Do(ctx, std::move(create));
  if (!created) return failed(Error::New(kPostFailed));
  if (created->status != 201) return failed(Error::New(fmt::format("сканер отклонил параметры: HTTP {}", created->status)));
  auto job = jobAddress(*scanner, created->headers.Get("Location"));
  if (!job) return failed(job.error());

  // The scanner's job is deleted on every way out, after the working
  // directory is gone.
  struct Deleter {
    httpclient::Client& client;
    std::string url;
    ~Deleter() {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kCleanupLimit);
      httpclient::Request del;
      del.method = "DELETE";
      del.url = url;
      (void)client.Do(ctx, std::move(del));
      cancel();
    }
  } deleter{client, Address(*job)};

  // Declared after deleter and therefore destroyed before it: the pages are removed without
  // waiting for the scanner to answer the DELETE.
  WorkDir workdir;
  // Made inside dir_, so the final rename stays within one file system and is atomic.
  std::string tmpl = dir_ + "/.scan-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return failed(base::SysError("mkdir", tmpl, errno));
  workdir.path = tmpl;

  net::URL next = *job;
  next.path += "/NextDocument";
  const std::string next_url = Address(next);

  std::vector<std::string> pages;
  std::string first_type;
  int64_t total = 0;
  // The bound admits one request beyond the limit: after 99 pages the scanner must still get the
  // chance to answer 404. If a hundredth page comes instead, the loop ends with 100 and the check
  // below refuses the scan.
  while (pages.size() <= kMaxPages) {
    const std::string page_path = workdir.path + "/" + PageName(pages.size() + 1);
    Fd file;
    int status = 0;
    int64_t copied = 0;
    Error sink_error;
    bool sink_failed = false;
    httpclient::Request get;
    get.url = next_url;
    get.on_body = [&](const httpclient::Response& head, std::string_view chunk) -> Status {
      // Kept outside the callback because a body ended from here makes Do fail, and its result
      // then carries no status.
      status = head.status;
      if (status != 200) return kBodyClosed;
      // The file is created on the first piece of a 200 answer only. A 503 thus leaves none
      // behind, and the retry can use the same page name despite O_EXCL.
      if (file.fd < 0) {
        file.fd = ::open(page_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file.fd < 0) {
          sink_failed = true;
          sink_error = base::SysError("open", page_path, errno);
          return sink_error;
        }
      }
      // Checked before writing and across the whole scan: earlier pages, this page so far and the
      // new piece. Exactly kMaxScanBytes still passes.
      if (total + copied + static_cast<int64_t>(chunk.size()) > kMaxScanBytes) {
        sink_failed = true;
        sink_error = queue::ErrTooLarge;
        return sink_error;
      }
      if (auto st = base::WriteAll(file.fd, chunk); !st) {
        sink_failed = true;
        sink_error = st.error();
        return sink_error;
      }
      copied += static_cast<int64_t>(chunk.size());
      return base::Ok();
    };
    auto got = client.Do(ctx, std::move(get));
    // Looked at first, because Do fails as well in this case and would hide the real cause, such
    // as a full disk.
    if (sink_failed) return failed(sink_error);
    if (!got) {
      // No status means no piece of a body arrived before the failure. Any status but 0 and 200
      // here comes from the callback ending the body on purpose and is judged further down.
      if (status == 0) return failed(Error::New(kPageFailed));
      // A body cut off while it was copied: the budget's end, or a
      // transfer failure.
      if (status == 200) return failed(ctx.Done() ? ctx.Err() : Error::New(kPageFailed));
    } else {
      // An answer without a body may never have reached the callback, so the status is taken from
      // the response.
      status = got->status;
    }
    // The normal end of a feeder scan; if it is the first answer, the empty page list is refused
    // after the loop.
    if (status == 404) break;
    if (status == 503) {
      // The scanner is not ready with the page yet. The number of retries has no limit of its own;
      // the scan's budget ends the waiting.
      if (auto err = base::SleepFor(ctx, limits.busy_wait); err) return failed(err);
      continue;
    }
    if (status != 200) return failed(Error::New(fmt::format("загрузка сканирования: HTTP {}", status)));
    if (file.fd < 0) {
      // An empty page: its file exists all the same.
      file.fd = ::open(page_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (file.fd < 0) return failed(base::SysError("open", page_path, errno));
    }
    // Synced because a single page is not copied again: this very file becomes the stored
    // document.
    if (auto st = SyncFd(file.fd, page_path); !st) return failed(st.error());
    if (auto st = file.CloseChecked(page_path); !st) return failed(st.error());
    total += copied;
    // Works from the file alone, so neither the scanner's Content-Type nor the requested format
    // decides the stored type.
    auto type = detect(page_path);
    if (!type) return failed(type.error());
    if (pages.empty()) {
      first_type = *type;
    } else if (*type != first_type) {
      // One type has to hold for all pages, as it gives every ZIP entry its extension.
      return failed(Error::New("сканер изменил формат между страницами"));
    }
    pages.push_back(page_path);
    // The glass holds one sheet, so there is no next page to ask for; a feeder is asked until it
    // answers 404.
    if (w.options.source == "Platen") break;
  }

  if (pages.empty()) return failed(Error::New("сканер не вернул документы"));
  if (pages.size() > kMaxPages) return failed(Error::New("превышен лимит 99 страниц; разбейте документ на части"));
  const std::string target = Path(w.job.id);
  std::string result = pages[0];
  out.type = first_type;
  out.size = total;
  if (pages.size() > 1) {
    result = workdir.path + "/pages.zip";
    Fd zip;
    zip.fd = ::open(result.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (zip.fd < 0) return failed(base::SysError("open", result, errno));
    archive::ZipWriter writer(zip.fd);
    Status added = base::Ok();
    for (size_t i = 0; i < pages.size() && added; ++i) {
      added = writer.AddFile(PageName(i + 1, DocumentExtension(first_type)), pages[i]);
    }
    // Called even after a failed page, but the page's error is reported first since it is the
    // cause.
    Status closed = writer.Close();
    if (!added) return failed(added.error());
    if (!closed) return failed(closed.error());
    // Only after the writer is closed, because closing writes the archive's directory at the end
    // of the file.
    if (auto st = SyncFd(zip.fd, result); !st) return failed(st.error());
    struct stat st {};
    if (::fstat(zip.fd, &st) != 0) return failed(base::SysError("stat", result, errno));
    if (auto c = zip.CloseChecked(result); !c) return failed(c.error());
    out.type = "application/zip";
    // The archive's own size replaces the sum of the pages, since headers and directory change it.
    out.size = st.st_size;
  }
  // Moves the finished file out of the working directory in one step, so the final path never
  // shows a partial document; the remaining pages go with the directory.
  if (::rename(result.c_str(), target.c_str()) != 0) {
    out.status = base::SysError("rename", target, errno);
    return out;
  }
  // Makes the new name itself survive a crash. If this fails the scan counts as failed, although
  // the file is already at its final path.
  if (auto st = syncDir(dir_); !st) out.status = st;
  return out;
}

}  // namespace zivudez::scanning
