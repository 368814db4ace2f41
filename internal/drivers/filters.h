// The CUPS filter programs a PPD filter chain needs, and the fetching of
// the Debian packages that provide them (never installed here: the
// administrator installs them with the system's package manager).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::drivers {

// One program of the inventory.
struct Filter {
  std::string name;
  std::string description;
  bool installed = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("description", self.description);
    v("installed", self.installed);
  }
};

// Where the inventory and the downloads look on this host. The defaults
// are the real system's; tests point them at directories of their own.
struct FilterHost {
  // The search path for the filters and apt-get; the default is the
  // process's PATH.
  std::string search_path = DefaultSearchPath();
  std::vector<std::string> filter_dirs = {"/usr/lib/cups/filter", "/usr/lib64/cups/filter",
                                          "/usr/libexec/cups/filter", "/usr/sbin"};
  std::string alt_release = "/etc/altlinux-release";
  std::string os_release = "/etc/os-release";
  base::Duration download_timeout = std::chrono::minutes(5);

  static std::string DefaultSearchPath();
};

// The seven filters in their fixed order, each looked up now.
std::vector<Filter> InstalledFilters(const FilterHost& host = {});

// Whether the filter chain can take a PWG raster document: the filter that
// turns raster into PDF is installed.
bool TakesRaster(const FilterHost& host = {});

// True on ALT Linux: its release file exists and is no directory, or
// os-release names it.
bool isALT(const FilterHost& host);

// The packages apt-get fetches, in order.
extern const std::vector<std::string> kFilterPackages;

class FilterManager {
 public:
  ~FilterManager();  // waits for a running download; cancel its context first
  FilterManager(const FilterManager&) = delete;
  FilterManager& operator=(const FilterManager&) = delete;

  // The last download's state, or the host's hint before any.
  std::string Status() const;
  // Starts `apt-get download` of the filter packages in the background
  // under `ctx`; the message says what happened. A download while one runs
  // starts nothing and is no error.
  base::Result<std::string> Download(const base::Context& ctx);
  // Waits for a running download to return; cancel its context first.
  void Wait();

 private:
  friend std::unique_ptr<FilterManager> NewFilterManager(std::string dir, FilterHost host);
  FilterManager(std::string dir, FilterHost host) : dir_(std::move(dir)), host_(std::move(host)) {}

  mutable std::mutex mu_;  // guards status_, busy_ and task_
  const std::string dir_;
  const FilterHost host_;
  std::string status_;
  bool busy_ = false;
  std::jthread task_;
};

// A manager downloading into `dir` (created at the first download).
std::unique_ptr<FilterManager> NewFilterManager(std::string dir, FilterHost host = {});

}  // namespace zivudez::drivers
