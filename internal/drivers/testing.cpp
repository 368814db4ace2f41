/*
 * Provides a small HTTPS server on the loopback address and builders for the PPDs, packages,
 * archives and manifests that tests feed to the imports. The server's constructor issues a
 * certificate, binds a port and starts a thread in Serve, which answers one connection at a time
 * from the answers set with Route. Test and server threads share the routes, the counts and the
 * release flag under mu_. Held bodies wait for Release, which the destructor also calls before it
 * joins the thread.
 */
#include "internal/drivers/testing.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/drivers/catalog.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/net/dial.h"

namespace zivudez::drivers::testing {

namespace at = archive::testing;

// A failed step leaves its message in error_ and starts no thread, so callers check the error
// before using the server.
HTTPSServer::HTTPSServer(const std::string& dir, std::vector<std::string> dns_names) {
  auto ca = peers::TestCA::Create(dir, "Sync Test CA");
  if (!ca) {
    error_ = ca.error().message();
    return;
  }
  ca_ = std::move(*ca);
  peers::CertSpec spec;
  spec.ips = {"127.0.0.1"};
  spec.dns_names = std::move(dns_names);
  auto leaf = ca_->Issue("server", spec);
  if (!leaf) {
    error_ = leaf.error().message();
    return;
  }
  auto config = net::TLSServerConfig::Load(leaf->cert_file, leaf->key_file);
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen one
  // is read back into address_ below.
  auto fd = net::ListenTCP("127.0.0.1:0");
  if (!config || !fd) {
    error_ = "server set-up failed";
    return;
  }
  config_ = *config;
  fd_ = *fd;
  address_ = net::SocketAddress(fd_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, because Serve reads the socket, the TLS configuration and the context without a
  // lock.
  thread_ = std::jthread([this] { Serve(); });
}

HTTPSServer::~HTTPSServer() {
  // The order matters. Cancelling does not notify cv_, so Release must wake a held answer or the
  // join would never return. The socket is closed only after the join, since Serve still accepts
  // on it until then.
  Release();
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string HTTPSServer::port() const { return address_.substr(address_.rfind(':') + 1); }

std::string HTTPSServer::URL(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + port() + std::string(path);
}

std::string HTTPSServer::PlainURL(std::string_view path) const { return "http://" + address_ + std::string(path); }

void HTTPSServer::Route(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(a);
}

void HTTPSServer::Release() {
  std::lock_guard lock(mu_);
  // Nothing sets this back, so after one release later held answers go out without waiting.
  released_ = true;
  cv_.notify_all();
}

int HTTPSServer::requests(const std::string& path) {
  std::lock_guard lock(mu_);
  // A path not requested yet is entered with a count of 0.
  return counts_[path];
}

void HTTPSServer::Serve() {
  while (!ctx_.Done()) {
    auto raw = net::Accept(fd_, ctx_);
    // A failed accept or handshake only ends this round. A client that rejects the certificate
    // must not stop the server for the next one.
    if (!raw) continue;
    auto tls = net::TLSServerHandshake(*config_, std::move(*raw), ctx_, base::Clock::now() + std::chrono::seconds(10));
    if (!tls) continue;
    auto& s = **tls;
    s.SetContext(ctx_);
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the headers, or stops at 64 KiB or when the client
    // sends no more. A request body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = s.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      head.append(buf, *n);
    }
    ++requests_;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    // For "GET /master HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters from
    // position 4.
    std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    {
      std::unique_lock lock(mu_);
      ++counts_[path];
      auto it = routes_.find(path);
      // The answer is copied under the lock, so a test may replace the route while this one is
      // being sent.
      a = it == routes_.end() ? Answer{404, "", "not here"} : it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    out += "\r\n";
    (void)s.WriteAll(out);
    // The headers are already out, so a held client is in the middle of its download. The wait
    // gives up mu_, which lets Route and Release proceed.
    if (a.hold) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ || ctx_.Done(); });
    }
    (void)s.WriteAll(a.body);
    (void)s.CloseWrite();
    s.Close();
  }
}

// An empty maker or model leaves its line out altogether, for tests of PPDs that lack it. Values
// are not escaped, so they must not contain a double quote.
std::string PPDText(std::string_view maker, std::string_view model, std::string_view extra) {
  std::string s = "*PPD-Adobe: \"4.3\"\n";
  if (!maker.empty()) s += "*Manufacturer: \"" + std::string(maker) + "\"\n";
  if (!model.empty()) s += "*NickName: \"" + std::string(model) + "\"\n";
  s += extra;
  return s;
}

base::Result<std::string> ImportPPD(const std::string& dir, const std::string& ppd) {
  ZV_ASSIGN(auto catalog, Open(dir));
  const std::string bytes = at::Gzip(at::Tar({{"one.ppd", ppd}}));
  archive::MemoryReader archive(bytes);
  ZV_TRY(catalog->Import(archive));
  // The digest is that of the plain PPD text, not of the archive it was packed in.
  return base::SHA256Hex(ppd);
}

base::Result<std::string> Deb(const std::string& work_dir, const std::vector<at::File>& files) {
  namespace fs = std::filesystem;
  // The random part keeps several packages built in one `work_dir` apart.
  std::string root = work_dir + "/deb-root-" + base::RandomHex(6).value();
  fs::create_directories(root + "/DEBIAN");
  std::ofstream(root + "/DEBIAN/control") << "Package: katusha-test\nVersion: 2.1-1\nArchitecture: amd64\n"
                                             "Maintainer: Test <test@example.org>\nDescription: test driver\n";
  for (const auto& f : files) {
    // Names must be relative: joining an absolute path would discard `root` and write outside the
    // package tree.
    fs::path p = fs::path(root) / f.name;
    if (f.type == at::File::Type::kDirectory) {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << f.data;
  }
  std::string out = root + ".deb";
  // Root ownership is recorded in the package without the test having to run as root.
  auto run = peers::RunProgram({"dpkg-deb", "-Zxz", "--root-owner-group", "--build", root, out}, "",
                               std::chrono::seconds(60));
  // Removed before the result is checked, so a failed build leaves no tree behind either.
  fs::remove_all(root);
  if (!run) return run.error();
  if (run->status != 0) return base::Error::New("dpkg-deb: " + run->output);
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  return bytes;
}

// The packages sit in a tar inside the zip, next to an unrelated file, so an import has to unpack
// two layers to reach them.
std::string KatushaZip(const std::vector<std::pair<std::string, std::string>>& packages) {
  std::vector<at::File> tar_files;
  for (const auto& [name, bytes] : packages) tar_files.emplace_back(name, bytes);
  return at::Zip({at::File("README.txt", "installer"), at::File("Katusha-Universal-Driver.tar", at::Tar(tar_files))});
}

std::string SindohManifest(const std::string& host, const std::vector<std::pair<std::string, std::string>>& archives) {
  base::Json list = base::Json::array();
  for (const auto& [name, bytes] : archives) {
    base::Json e = base::Json::object();
    e["name"] = name;
    // The https address and this path prefix are what validateSindohManifest demands. The name
    // goes in unescaped, so it must already be fit for a URL.
    e["url"] = "https://" + host + "/hubfs/site/driver/" + name;
    e["sha256"] = base::SHA256Hex(bytes);
    list.push_back(e);
  }
  return base::EncodeJSONCompact(list);
}

}  // namespace zivudez::drivers::testing
