// The filter inventory on this machine and on made-up hosts, and the
// package download through a stand-in apt-get that records how it ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/drivers/filters.h"
#include "platform/base/files.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::drivers {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text, int mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a missing record fails the comparison
// that uses it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (with a deadline) until `pred` holds.
template <class P>
bool Eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    // The deadline is looked at only after `pred` has failed, so a condition that already holds
    // returns without a sleep, and one that never holds gives up after about a minute.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Only the beginning of the success text: the download directory and the advice on installing
// follow it.
const char* kSuccess = "Пакеты загружены в ";
const char* kFailure = "Не удалось скачать пакеты. Проверьте настроенные репозитории apt и доступность сети.";
const char* kDebianHint =
    "Загрузите пакеты из настроенных репозиториев Debian/Ubuntu. Установка зависимостей выполняется администратором "
    "через apt.";

// Every place a FilterHost looks is moved into a temporary directory, so nothing installed on the
// machine leaks into a test that uses host_. The host is Debian by default: os-release says so and
// the ALT release file is named but not created.
class FiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.search_path = tmp_.File("bin");
    host_.filter_dirs = {tmp_.File("filter")};
    host_.alt_release = tmp_.File("etc/altlinux-release");
    host_.os_release = tmp_.File("etc/os-release");
    Write(host_.os_release, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  }
  // A stand-in apt-get: records its arguments, environment and working
  // directory, waits for the gate file when asked to, and exits `status`.
  void StandIn(int status, bool gated = false) {
    // The working directory is recorded last, so once the cwd file exists the args and env files
    // are complete. Tests wait for that file to know that the process is running.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp_.File("args") + "'\nenv | sort > '" +
                         tmp_.File("env") + "'\npwd > '" + tmp_.File("cwd") + "'\n";
    // A gated run stays alive until the test creates the gate file, or until it is killed.
    if (gated) script += "while [ ! -e '" + tmp_.File("gate") + "' ]; do sleep 0.01; done\n";
    script += "exit " + std::to_string(status) + "\n";
    Write(tmp_.File("bin/apt-get"), script, 0755);
  }

  peers::TempDir tmp_;
  FilterHost host_;
};

TEST_F(FiltersTest, InventoryOfThisMachine) {
  // What Debian's CUPS packages put on this machine counts as installed.
  ZV_REQUIRE_PROGRAM("cupsfilter");
  ZV_REQUIRE_PROGRAM("foomatic-rip");
  // The exit status is not looked at, only that dpkg could be run: the paths it printed decide
  // which filters are expected.
  auto listed = peers::RunProgram({"dpkg", "-L", "cups", "cups-filters", "ghostscript", "poppler-utils"}, "",
                                  std::chrono::seconds(30));
  ASSERT_TRUE(listed);
  // The check goes one way. A filter the packages shipped must be reported as installed; one they
  // did not ship is not judged, since it may have come from elsewhere.
  int shipped_count = 0;
  auto filters = InstalledFilters();
  ASSERT_EQ(filters.size(), 7u);
  const char* order[] = {"cupsfilter", "gs", "pdftops", "foomatic-rip", "rastertohp", "rastertobrlaser", "rastertospl"};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(filters[i].name, order[i]);
    EXPECT_FALSE(filters[i].description.empty());
    std::istringstream lines(listed->output);
    bool shipped = false;
    for (std::string line; std::getline(lines, line);) {
      struct stat st {};
      // stat follows symbolic links, so a listed link counts when its target is a regular file
      // with at least one execute bit.
      if (fs::path(line).filename() == order[i] && ::stat(line.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & 0111))
        shipped = true;
    }
    if (shipped) {
      ++shipped_count;
      EXPECT_TRUE(filters[i].installed);
    }
  }
  // cupsfilter, gs, pdftops, foomatic-rip and rastertohp at least.
  EXPECT_GE(shipped_count, 5);
}

TEST_F(FiltersTest, InventoryLooksAtPathAndFilterDirectories) {
  Write(tmp_.File("bin/gs"), "", 0755);
  // Execute bits for owner and group are enough; the filter need not be executable by others.
  Write(tmp_.File("filter/rastertohp"), "", 0750);
  Write(tmp_.File("filter/pdftops"), "", 0644);  // not executable
  // A directory carries execute bits too, so this entry shows that a matching name and mode do not
  // make a filter.
  fs::create_directories(tmp_.File("filter/foomatic-rip"));
  Write(tmp_.File("real/spl"), "", 0755);
  // The link's target lies outside the searched directories and under another name; the filter is
  // still found through the link.
  fs::create_symlink(tmp_.File("real/spl"), tmp_.File("filter/rastertospl"));
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& f : InstalledFilters(host_)) got.emplace_back(f.name, f.installed);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"cupsfilter", false},
                                                            {"gs", true},
                                                            {"pdftops", false},
                                                            {"foomatic-rip", false},
                                                            {"rastertohp", true},
                                                            {"rastertobrlaser", false},
                                                            {"rastertospl", true}}));
}

TEST_F(FiltersTest, DownloadRunsAptGetWithItsOwnEnvironment) {
  ::setenv("ZIVUDEZ_TOKEN", "a-secret-that-apt-must-not-see-0123456789", 1);
  ::setenv("http_proxy", "http://proxy.example:3128", 1);
  // The gate holds apt-get open, so the running state and the refused second request can be
  // observed without a race.
  StandIn(0, /*gated=*/true);
  auto m = NewFilterManager(tmp_.File("data/filters"), host_);
  EXPECT_EQ(m->Status(), kDebianHint);
  auto first = m->Download(base::Background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "Загрузка пакетов запущена. Статус доступен в разделе фильтров.");
  EXPECT_EQ(m->Status(), "Загрузка .deb-пакетов в фоне…");
  ASSERT_TRUE(Eventually([&] { return fs::exists(tmp_.File("cwd")); }));
  // A second request while apt-get runs starts nothing.
  auto second = m->Download(base::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "Пакеты уже загружаются");
  Write(tmp_.File("gate"), "");
  // rfind with position 0 matches at the start only, which makes this a prefix test.
  ASSERT_TRUE(Eventually([&] { return m->Status().rfind(kSuccess, 0) == 0; })) << m->Status();
  ::unsetenv("ZIVUDEZ_TOKEN");
  ::unsetenv("http_proxy");

  std::string dir = tmp_.File("data/filters");
  EXPECT_EQ(m->Status(), kSuccess + dir +
                             ". Установите их через apt для разрешения системных зависимостей. Установленные фильтры "
                             "применяются автоматически для принтеров с выбранным PPD.");
  EXPECT_EQ(Slurp(tmp_.File("args")),
            "download\ncups\ncups-filters\ncups-filters-core-drivers\nghostscript\npoppler-utils\n"
            "printer-driver-gutenprint\nprinter-driver-hpcups\nprinter-driver-brlaser\nprinter-driver-splix\n"
            "foomatic-db-engine\n");
  EXPECT_EQ(Slurp(tmp_.File("cwd")), dir + "\n");
  std::string env = Slurp(tmp_.File("env"));
  EXPECT_EQ(env.find("ZIVUDEZ_TOKEN"), std::string::npos) << env;
  // The proxy setting passes through while the token above does not, so apt-get can reach the
  // network without seeing the program's own secrets.
  EXPECT_NE(env.find("http_proxy=http://proxy.example:3128\n"), std::string::npos) << env;
  // The child gets a fixed system PATH, not host_.search_path, where apt-get itself was found.
  EXPECT_NE(env.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FiltersTest, FailuresAndRefusals) {
  // A failing apt-get and one cut off by the context end in the failure text.
  StandIn(100);
  // One manager goes through a failed run, a cancelled run and a refusal, so each step also shows
  // that the state left by the one before does not block it.
  auto m = NewFilterManager(tmp_.File("filters"), host_);
  ASSERT_TRUE(m->Download(base::Background()));
  ASSERT_TRUE(Eventually([&] { return m->Status() == kFailure; })) << m->Status();
  StandIn(0, /*gated=*/true);
  // The first run left this file behind. Were it kept, the wait below would succeed at once and
  // the cancellation could come before the second process had started.
  fs::remove(tmp_.File("cwd"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This test never creates the gate file, so only the cancellation can end this run.
  ASSERT_TRUE(m->Download(ctx));
  ASSERT_TRUE(Eventually([&] { return fs::exists(tmp_.File("cwd")); }));
  // Wait returns once the cancelled download has recorded its end.
  cancel();
  m->Wait();
  EXPECT_EQ(m->Status(), kFailure);

  // No apt-get on the search path: refused, the status as it was.
  fs::remove(tmp_.File("bin/apt-get"));
  // The search path holds nothing but the temporary bin directory, so an apt-get belonging to the
  // machine is not found either.
  auto none = m->Download(base::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "apt-get не найден; используйте пакетный менеджер вашей Linux-системы");
  EXPECT_EQ(m->Status(), kFailure);

  // ALT Linux, by os-release or by its release file, refuses; a directory
  // of that name does not count.
  StandIn(0);
  const std::string alt_text =
      "ALT Linux: установите нужные RPM-фильтры через apt-get install cups cups-filters ghostscript; эта кнопка "
      "предназначена для .deb Debian/Ubuntu";
  fs::create_directories(host_.alt_release);
  EXPECT_FALSE(isALT(host_));
  fs::remove(host_.alt_release);
  // The ID is quoted here, as os-release allows, and must be recognised all the same.
  Write(host_.os_release, "NAME=\"ALT Workstation\"\nID=\"altlinux\"\n");
  EXPECT_TRUE(isALT(host_));
  // os-release names Debian again, so from here only the release file marks the host as ALT.
  Write(host_.os_release, "ID=debian\n");
  Write(host_.alt_release, "ALT Workstation 10.1\n");
  auto fresh = NewFilterManager(tmp_.File("alt-filters"), host_);
  EXPECT_EQ(fresh->Status().rfind("ALT Linux: базовые фильтры устанавливаются зависимостями RPM Zivudez.", 0), 0u);
  // A working apt-get is back on the search path, so the refusal comes from the ALT check and not
  // from a missing program.
  auto alt = fresh->Download(base::Background());
  ASSERT_FALSE(alt);
  EXPECT_EQ(alt.error().message(), alt_text);
  // The refusal comes before the download directory is made.
  EXPECT_FALSE(fs::exists(tmp_.File("alt-filters")));
}

}  // namespace
}  // namespace zivudez::drivers
