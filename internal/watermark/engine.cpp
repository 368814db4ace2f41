#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/watermark/protocol.h"
#include "internal/watermark/stamp.h"
#include "internal/watermark/watermark.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/process/process.h"

// Sanitizer builds cannot run under an address-space limit: their shadow
// memory alone reserves terabytes of addresses.
#if defined(__SANITIZE_ADDRESS__)
#define ZIVUDEZ_WATERMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define ZIVUDEZ_WATERMARK_SANITIZED 1
#endif
#endif

namespace zivudez::watermark {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;

constexpr std::string_view kPDF = "application/pdf";
constexpr std::string_view kJobPrefix = ".job-";

#ifndef ZIVUDEZ_WATERMARK_SANITIZED
// The worker's memory ceiling, imposed as the child's address-space limit
// before it runs a single instruction of its own. A sanitizer's runtime
// cannot run under it.
constexpr uint64_t kWorkerMemoryBytes = 512ull << 20;
#endif

const char kPDFOnly[] = "обязательный watermark поддерживает только PDF; документ не отправлен";
const char kStampFailed[] = "не удалось нанести обязательный watermark; документ не отправлен";
const char kWorkerFailed[] = "обработка watermark не завершилась; документ не отправлен";
const char kBadResult[] = "некорректный результат watermark; документ не отправлен";
const char kBadPath[] = "некорректный путь watermark";

Prepared Unchanged(const std::string& document) { return Prepared{document, [] {}}; }

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Removes leftovers of earlier runs: job directories of a daemon that
// crashed or was killed while a worker ran.
Status RemoveLeftovers(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return base::SysError("open", directory, errno);
  std::vector<std::string> leftovers;
  while (dirent* entry = ::readdir(dir)) {
    if (base::HasPrefix(entry->d_name, kJobPrefix)) leftovers.push_back(directory + "/" + entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& path : leftovers) {
    std::error_code ec;
    fs::remove_all(path, ec);  // never follows symbolic links
    if (ec) return base::SysError("remove", path, ec.value());
  }
  return base::Ok();
}

// PDF libraries keep process-wide state; one stamping at a time.
std::mutex& StampingLock() {
  static std::mutex lock;
  return lock;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return "";
  return abs.lexically_normal().string();
}

// The environment of the worker: the search path and temporary directory of
// the daemon, and nothing else of it.
std::vector<std::string> WorkerEnvironment() {
  const char* path = std::getenv("PATH");
  const char* tmpdir = std::getenv("TMPDIR");
  return {std::string("PATH=") + (path ? path : ""),
          std::string("TMPDIR=") + (tmpdir && *tmpdir ? tmpdir : "/tmp")};
}

// Removes a job directory unless the stamping succeeded.
class JobDirectory {
 public:
  explicit JobDirectory(std::string path) : path_(std::move(path)) {}
  JobDirectory(const JobDirectory&) = delete;
  JobDirectory& operator=(const JobDirectory&) = delete;
  ~JobDirectory() {
    if (!path_.empty()) RemoveTree(path_);
  }
  const std::string& path() const { return path_; }
  std::string Release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

// The worker's stamped file, accepted only when it is a regular file
// directly inside the job directory.
bool InJobDirectory(const std::string& path, const std::string& job_dir) {
  if (path.empty()) return false;
  fs::path file(AbsolutePath(path));
  if (file.empty() || file.parent_path() != fs::path(job_dir)) return false;
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Engine> Engine::New(std::string directory) {
  if (directory.empty()) return Error::New("watermark: no work directory");
  std::string abs = AbsolutePath(directory);
  if (abs.empty()) return Error::New("watermark: cannot resolve directory " + base::Quote(directory));
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  ZV_TRY(base::MakePrivateDir(abs));
  ZV_TRY(RemoveLeftovers(abs));
  return Engine(std::move(abs));
}

Result<Prepared> Engine::PrepareIsolated(const base::Context& ctx, const std::string& document, const Config& config,
                                         const queue::Job& job) const {
  if (!config.enabled) return Unchanged(document);
  if (job.format != kPDF) return Error::New(kPDFOnly);

  ZV_ASSIGN(std::string suffix, base::RandomHex(8));
  std::string dir_path = directory_ + "/" + std::string(kJobPrefix) + suffix;
  if (::mkdir(dir_path.c_str(), 0700) != 0) return base::SysError("mkdir", dir_path, errno);
  JobDirectory job_dir(dir_path);

  std::string executable = worker_;
  if (executable.empty()) {
    ZV_ASSIGN(executable, process::SelfExecutable());
  }

  workerInput order{job_dir.path(), config, job, AbsolutePath(document)};
  process::Spec spec;
  spec.path = executable;
  spec.argv = {executable, std::string(kWorkerArgument)};
  spec.env = WorkerEnvironment();
  spec.dir = job_dir.path();
  spec.stdin_bytes = base::EncodeJSON(base::ToJson(order));
  spec.stdout_cap = kMaxResultBytes;
  spec.kill_on_stdout_cap = true;
  spec.stderr_cap = 0;  // the null device
#ifndef ZIVUDEZ_WATERMARK_SANITIZED
  spec.address_space_limit = kWorkerMemoryBytes;
#endif

  Result<process::Outcome> outcome = process::Run(ctx, spec);
  if (outcome && outcome->stdout_exceeded) return Error::New(kBadResult);
  if (!outcome || !outcome->Success()) return Error::New(kWorkerFailed);

  Result<base::Json> parsed = base::ReadOneJSON(outcome->captured_stdout, kMaxResultBytes);
  workerResult result;
  if (!parsed || !parsed->is_object() || !parsed->contains("Path") || !parsed->contains("Error") ||
      !(*parsed)["Path"].is_string() || !(*parsed)["Error"].is_string() ||
      !base::FromJson(*parsed, result, /*strict=*/true)) {
    return Error::New(kBadResult);
  }
  if (!result.error.empty()) return Error::New(result.error);
  if (!InJobDirectory(result.path, job_dir.path())) return Error::New(kBadPath);

  std::string kept = job_dir.Release();
  return Prepared{AbsolutePath(result.path), [kept] { RemoveTree(kept); }};
}

Result<Prepared> Engine::Prepare(const base::Context& ctx, const std::string& document, const Config& config,
                                 const queue::Job& job) const {
  if (!config.enabled) return Unchanged(document);
  if (job.format != kPDF) return Error::New(kPDFOnly);
  ZV_TRY(Validate(config));
  if (ctx.Done()) return ctx.Err();

  std::lock_guard<std::mutex> hold(StampingLock());
  // Nothing to configure per work directory: the font is compiled in and
  // handed to cairo as a FreeType face made from memory, so neither library
  // reads a configuration file or a font directory, and neither opens any
  // network connection.
  StampSettings settings;
  settings.text = ExpandText(config.text, job.owner, job.id, base::Now());
  settings.font_size = config.font_size;
  settings.angle = config.angle;
  settings.opacity = std::round(config.opacity * 1000) / 1000;

  ZV_ASSIGN(std::string suffix, base::RandomHex(8));
  std::string output = directory_ + "/.marked-" + suffix + ".pdf";
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("create", output, errno);
  ::close(fd);

  if (!StampFile(document, output, settings)) {
    ::unlink(output.c_str());
    return Error::New(kStampFailed);
  }
  if (ctx.Done()) {
    ::unlink(output.c_str());
    return ctx.Err();
  }
  return Prepared{output, [output] { ::unlink(output.c_str()); }};
}

}  // namespace zivudez::watermark
