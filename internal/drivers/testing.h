// Test fixtures of the catalogue: a local HTTPS server with a test CA, and
// vendor archives built the way the vendors ship them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive/testing.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::drivers::testing {

struct Answer {
  int status = 200;
  std::string location;
  std::string body;
  bool hold = false;  // wait for Release() before sending the body
};

// HTTPS on 127.0.0.1, one connection at a time, answering by request path.
// Its certificate names 127.0.0.1 and `dns_names`.
class HTTPSServer {
 public:
  explicit HTTPSServer(const std::string& dir, std::vector<std::string> dns_names = {});
  ~HTTPSServer();

  const std::string& error() const { return error_; }
  // https://127.0.0.1:<port><path>, or with `host` in place of the address.
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::string PlainURL(std::string_view path) const;
  std::string port() const;
  std::string ca_file() const { return ca_->cert_file(); }
  void Route(const std::string& path, Answer a);
  void Release();
  int requests() const { return requests_; }
  // Requests per path.
  int requests(const std::string& path);

 private:
  void Serve();

  std::string error_;
  std::unique_ptr<peers::TestCA> ca_;
  std::shared_ptr<const net::TLSServerConfig> config_;
  int fd_ = -1;
  std::string address_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Answer> routes_;
  std::map<std::string, int> counts_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// A PPD of `maker` and `model`; `extra` lines follow.
std::string PPDText(std::string_view maker, std::string_view model, std::string_view extra = "");

// Opens (or creates) the catalogue in `dir`, imports an archive holding
// the one PPD `ppd` and returns the PPD's id.
base::Result<std::string> ImportPPD(const std::string& dir, const std::string& ppd);

// A Debian package (dpkg-deb, xz) holding `files` (paths under its root).
base::Result<std::string> Deb(const std::string& work_dir, const std::vector<archive::testing::File>& files);

// The Katusha installer: a ZIP whose "<name>.tar" entry holds packages
// under packages/.
std::string KatushaZip(const std::vector<std::pair<std::string, std::string>>& packages);

// A Sindoh manifest of `archives` (name, bytes) on `host`, each digest
// taken over its bytes.
std::string SindohManifest(const std::string& host, const std::vector<std::pair<std::string, std::string>>& archives);

}  // namespace zivudez::drivers::testing
