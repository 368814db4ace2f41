/*
 * Reports which print filters the host has and downloads Debian packages that supply them. The
 * free functions probe the paths in a FilterHost, while FilterManager runs apt-get download on a
 * background thread, one download at a time. Download returns once the thread has started, and the
 * result is read later through Status. The caller and the thread share busy_ and status_ under
 * mu_. Nothing is installed here: the status text leaves that to the administrator.
 */
#include "internal/drivers/filters.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/base/log.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/process/process.h"

namespace zivudez::drivers {

const std::vector<std::string> kFilterPackages = {
    "cups",          "cups-filters",          "cups-filters-core-drivers", "ghostscript",
    "poppler-utils", "printer-driver-gutenprint", "printer-driver-hpcups", "printer-driver-brlaser",
    "printer-driver-splix", "foomatic-db-engine"};

namespace {

struct Known {
  const char* name;
  const char* description;
};
// InstalledFilters reports in this order. The name must be the executable's exact file name, since
// it is what gets looked up.
constexpr Known kFilters[] = {
    {"cupsfilter", "Построение цепочки преобразования CUPS"},
    {"gs", "Ghostscript · PostScript и PDF"},
    {"pdftops", "Poppler · PDF → PostScript"},
    {"foomatic-rip", "Foomatic · преобразование для legacy-принтеров"},
    {"rastertohp", "Растровый вывод для HP"},
    {"rastertobrlaser", "Растровый вывод для Brother"},
    {"rastertospl", "SpliX · Samsung SPL"},
};

constexpr size_t kMaxOSRelease = 64 * 1024;

// The variables apt-get sees: a fixed search path and locale, and the
// proxy settings an administrator gave the daemon, if any. Nothing else
// of the daemon's environment (its token least of all) reaches it.
std::vector<std::string> AptEnvironment() {
  // noninteractive keeps package tools from asking questions that nobody could answer in a
  // background run.
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                  "LC_ALL=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"};
  // Both spellings are passed on because programs differ in which they read. Unset variables are
  // left out; an empty one is passed as empty.
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

}  // namespace

std::string FilterHost::DefaultSearchPath() {
  const char* path = std::getenv("PATH");
  // An unset PATH gives null, which must not be used to build a string.
  return path ? path : "";
}

std::vector<Filter> InstalledFilters(const FilterHost& host) {
  std::vector<Filter> out;
  for (const Known& k : kFilters) {
    Filter f{k.name, k.description, false};
    // The search path is tried first and filter_dirs only if that fails, as CUPS filters usually
    // live outside PATH.
    f.installed = static_cast<bool>(process::LookPath(k.name, host.search_path));
    for (size_t i = 0; !f.installed && i < host.filter_dirs.size(); ++i) {
      struct stat st {};
      std::string path = host.filter_dirs[i] + "/" + k.name;
      // stat follows symlinks, and any one of the three execute bits is enough.
      f.installed = ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Looks only in filter_dirs, not on the search path, and wants a regular file with an execute bit.
bool TakesRaster(const FilterHost& host) {
  for (const std::string& dir : host.filter_dirs) {
    struct stat st {};
    std::string path = dir + "/rastertopdf";
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
  }
  return false;
}

// The release file alone settles it; otherwise os-release decides, and if that cannot be read the
// answer is no.
bool isALT(const FilterHost& host) {
  struct stat st {};
  if (::stat(host.alt_release.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  auto release = base::ReadFile(host.os_release, kMaxOSRelease);
  if (!release) return false;
  for (const std::string& line : base::Split(*release, '\n')) {
    // Matching from the start of the line keeps out VERSION_ID= and ID_LIKE=. The first ID= line
    // decides.
    if (!base::HasPrefix(line, "ID=")) continue;
    std::string id = line.substr(3);
    // ID="altlinux" and ID=altlinux are equal here. The size check keeps a lone quote from
    // matching itself as both ends.
    if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') && id.back() == id.front())
      id = id.substr(1, id.size() - 2);
    return id == "altlinux";
  }
  return false;
}

std::unique_ptr<FilterManager> NewFilterManager(std::string dir, FilterHost host) {
  return std::unique_ptr<FilterManager>(new FilterManager(std::move(dir), std::move(host)));
}

// The task uses this object, so it has to end before the members go away.
FilterManager::~FilterManager() { Wait(); }

void FilterManager::Wait() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    // The handle is moved out and joined after unlocking: the task takes mu_ to record its result,
    // so joining under the lock would deadlock.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

std::string FilterManager::Status() const {
  std::lock_guard lock(mu_);
  // Empty until the first download starts; from then on the latest progress or result is shown.
  if (!status_.empty()) return status_;
  if (isALT(host_))
    return "ALT Linux: базовые фильтры устанавливаются зависимостями RPM Zivudez. Дополнительные пакеты "
           "устанавливает администратор через apt-get install; загрузка .deb здесь не используется.";
  return "Загрузите пакеты из настроенных репозиториев Debian/Ubuntu. Установка зависимостей выполняется "
         "администратором через apt.";
}

base::Result<std::string> FilterManager::Download(const base::Context& ctx) {
  if (isALT(host_))
    return base::Error::New(
        "ALT Linux: установите нужные RPM-фильтры через apt-get install cups cups-filters ghostscript; эта кнопка "
        "предназначена для .deb Debian/Ubuntu");
  auto apt = process::LookPath("apt-get", host_.search_path);
  if (!apt) return base::Error::New("apt-get не найден; используйте пакетный менеджер вашей Linux-системы");

  std::lock_guard lock(mu_);
  // A second request is answered with a notice, not an error. Failures up to here and just below
  // leave busy_ unset, so a retry is possible.
  if (busy_) return std::string("Пакеты уже загружаются");
  ZV_TRY(base::MakePrivateDir(dir_, /*enforce=*/true));
  std::error_code ec;
  // For example, "/srv/a/../debs/" becomes "/srv/debs/", and the loop below drops the last slash.
  std::string dir = std::filesystem::absolute(dir_, ec).lexically_normal().string();
  if (ec) return base::SysError("abs", dir_, ec.value());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // busy_ was false under the lock, so an earlier task is already past its own locked section and
  // the join below cannot deadlock.
  busy_ = true;
  status_ = "Загрузка .deb-пакетов в фоне…";
  // A previous task has already recorded its result and is returning.
  if (task_.joinable()) task_.join();
  process::Spec spec;
  spec.path = *apt;
  spec.argv = {"apt-get", "download"};
  spec.argv.insert(spec.argv.end(), kFilterPackages.begin(), kFilterPackages.end());
  spec.env = AptEnvironment();
  // apt-get download writes into its working directory, so this is what decides where the packages
  // land.
  spec.dir = dir;
  // ctx, spec and dir are held by value because Download returns while the task is still running.
  task_ = std::jthread([this, ctx, spec = std::move(spec), dir] {
    auto [run_ctx, cancel] = base::WithTimeout(ctx, host_.download_timeout);
    // Stays false unless the run exits successfully, so a failed start and a bad exit report the
    // same failure.
    bool success = false;
    base::log::Contained("filter package download", [&] {
      auto outcome = process::Run(run_ctx, spec);
      success = outcome && outcome->Success();
    });
    cancel();
    // Taken only after the run, so Status answers during a download. busy_ and status_ change
    // together under it.
    std::lock_guard lock(mu_);
    busy_ = false;
    if (success) {
      status_ = "Пакеты загружены в " + dir +
                ". Установите их через apt для разрешения системных зависимостей. Установленные фильтры применяются "
                "автоматически для принтеров с выбранным PPD.";
    } else {
      status_ = "Не удалось скачать пакеты. Проверьте настроенные репозитории apt и доступность сети.";
    }
  });
  return std::string("Загрузка пакетов запущена. Статус доступен в разделе фильтров.");
}

}  // namespace zivudez::drivers
