// Test support: a driver that stores uploads in a directory, and a server
// on 127.0.0.1 that runs it. Shared by the engine's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ftp/ftp.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"

namespace zivudez::ftp::testing {

// Uploads go to <dir>/<name>. One user, "device" with password "secret".
// Names with a directory part, appends, restarts and retrievals are refused
// as the scan inbox refuses them; a TLS session must store under PROT P
// ("PROT P required").
class TestDriver final : public Driver {
 public:
  explicit TestDriver(std::string dir) : dir_(std::move(dir)) {}

  void SetSettings(const Settings& s) {
    std::lock_guard lock(mu_);
    settings_ = s;
  }
  // A null configuration makes GetTLSConfig fail, which the engine answers as TLS not being
  // offered.
  void SetTLS(std::shared_ptr<const net::TLSServerConfig> tls) {
    std::lock_guard lock(mu_);
    tls_ = std::move(tls);
  }
  // Whether Close syncs the file to disk (the default).
  void SetSync(bool sync) {
    std::lock_guard lock(mu_);
    sync_ = sync;
  }
  // Runs inside every Write (a test may hold uploads there).
  void SetWriteHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    write_hook_ = std::move(hook);
  }

  // Runs at the start of every AuthUser (a test may throw there).
  void SetAuthHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    auth_hook_ = std::move(hook);
  }

  base::Result<Settings> GetSettings() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  base::Result<std::shared_ptr<const net::TLSServerConfig>> GetTLSConfig() override {
    std::lock_guard lock(mu_);
    if (!tls_) return base::Error::New("TLS unavailable");
    return tls_;
  }
  // A non-empty text refuses every new connection with it.
  void SetRefusal(std::string text) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(text);
  }

  // At most `limit` sessions admitted at once; more are refused with
  // "connection limit" (0: no limit).
  void SetAdmissionLimit(size_t limit) {
    std::lock_guard lock(mu_);
    admission_limit_ = limit;
  }

  // Refused connections are counted too, since ClientDisconnected also comes for them and the two
  // counters must meet. The limit check and the insert share one lock, so two sessions cannot both
  // take the last place: with a limit of 2, a third session is refused until ClientDisconnected
  // erases one of the two IDs. A text from SetRefusal wins over the limit.
  base::Result<std::string> ClientConnected(ClientContext& cc) override {
    std::string refusal;
    Note([&] {
      ++connected_;
      refusal = refusal_;
      if (refusal.empty() && admission_limit_ > 0 && admitted_.size() >= admission_limit_) {
        refusal = "connection limit";
      }
      if (refusal.empty()) admitted_.insert(cc.ID());
    });
    if (!refusal.empty()) return base::Error::New(refusal);
    return std::string("test inbox");
  }
  void ClientDisconnected(ClientContext& cc) override {
    Note([&] {
      ++disconnected_;
      // A refused session was never inserted; erasing its ID then does nothing.
      admitted_.erase(cc.ID());
    });
  }
  base::Result<std::shared_ptr<FileSystem>> AuthUser(ClientContext& cc, std::string_view user,
                                                     std::string_view password) override {
    std::function<void()> hook;
    {
      // The hook is copied under the lock but run without it, so it may block or call the driver's
      // setters while other sessions go on.
      std::lock_guard lock(mu_);
      hook = auth_hook_;
    }
    if (hook) hook();
    if (user != "device" || password != "secret") return base::Error::New("invalid test credentials");
    // A session that chose TLS is held to PROT P even where the settings leave TLS optional; a
    // plain session passes untouched.
    if (cc.HasTLSForControl()) {
      if (auto st = cc.RequireTLS(); !st) return st.error();
    }
    Note([&] { ++signed_in_; });
    // The file system refers to the driver and the client context without owning them, so it must
    // not be used once ClientDisconnected has returned.
    return std::shared_ptr<FileSystem>(std::make_shared<FS>(*this, cc));
  }

  // Waits up to `limit` for `pred` over the counters.
  bool WaitFor(const std::function<bool(const TestDriver&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held. It may read the plain counters below, which take no lock,
    // but must not call TransferErrors or a setter, which would lock mu_ again on the same thread.
    // After a timeout the result is whatever the predicate says then.
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  int connected() const { return connected_; }
  int disconnected() const { return disconnected_; }
  int signed_in() const { return signed_in_; }
  int writes() const { return writes_; }
  const std::vector<std::string>& transfer_errors() const { return transfer_errors_; }
  int closed() const { return closed_; }
  // Returns a copy made under the lock, for tests that look while session threads may still be
  // adding errors.
  std::vector<std::string> TransferErrors() {
    std::lock_guard lock(mu_);
    return transfer_errors_;
  }

 private:
  // Changes the shared state under mu_ and wakes WaitFor to test its predicate again; without the
  // notify a waiter could sleep until its limit. The function passed in must not lock mu_ or call
  // Note.
  void Note(const std::function<void()>& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  // A single name in the directory, or permission denied.
  static base::Result<std::string> Clean(std::string_view name) {
    // Just one leading slash is dropped: "/a.pdf" gives "a.pdf", while "//a.pdf" keeps a slash and
    // is refused, as are "in/a.pdf" and "/" alone.
    if (!name.empty() && name[0] == '/') name.remove_prefix(1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      return ErrPermission;
    }
    return std::string(name);
  }

  class Upload final : public Transfer {
   public:
    // Takes ownership of the descriptor; the path is kept so that Close can delete a failed
    // upload.
    Upload(TestDriver& d, int fd, std::string path) : d_(d), fd_(fd), path_(std::move(path)) {}
    ~Upload() override {
      if (fd_ >= 0) ::close(fd_);
    }
    base::Result<size_t> Write(const char* data, size_t n) override {
      std::function<void()> hook;
      {
        std::lock_guard lock(d_.mu_);
        hook = d_.write_hook_;
        // Counted before the hook runs, so a test can wait for writes() to rise and know that an
        // upload has reached the hook.
        ++d_.writes_;
        d_.cv_.notify_all();
      }
      if (hook) hook();
      ssize_t put = ::write(fd_, data, n);
      if (put < 0) return base::Error::New("write failed");
      return static_cast<size_t>(put);
    }
    void TransferError(const base::Error& err) override {
      // Only marks the upload; the file is removed in Close, which follows.
      failed_ = true;
      d_.Note([&] { d_.transfer_errors_.push_back(err.message()); });
    }
    base::Status Close() override {
      // Note locks mu_ itself, so this call must end before the lock below is taken. The count
      // rises before the file is synced or removed, so closed() alone does not show that the
      // directory is in its final state.
      d_.Note([&] { ++d_.closed_; });
      bool sync;
      {
        std::lock_guard lock(d_.mu_);
        sync = d_.sync_;
      }
      bool synced = !sync || ::fsync(fd_) == 0;
      ::close(fd_);
      // Keeps the destructor from closing a descriptor number that may by then belong to another
      // file.
      fd_ = -1;
      // A failed transfer or a failed sync leaves no partial file behind, and the error becomes
      // the client's reply.
      if (failed_ || !synced) {
        ::unlink(path_.c_str());
        return base::Error::New("upload interrupted");
      }
      return base::Ok();
    }

   private:
    TestDriver& d_;
    int fd_;
    std::string path_;
    bool failed_ = false;
  };

  class FS final : public FileSystem {
   public:
    FS(TestDriver& d, ClientContext& cc) : d_(d), cc_(cc) {}
    base::Result<std::shared_ptr<Transfer>> OpenWrite(std::string_view name, bool append, int64_t offset) override {
      // Every refusal comes before the open below, because O_TRUNC would already have emptied an
      // existing file of that name.
      if (append || offset != 0) return ErrPermission;
      ZV_ASSIGN(std::string clean, Clean(name));
      if (cc_.HasTLSForControl() && !cc_.HasTLSForTransfers()) return base::Error::New("PROT P required");
      std::string path = d_.dir_ + "/" + clean;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return base::Error::New("cannot create the file");
      return std::shared_ptr<Transfer>(std::make_shared<Upload>(d_, fd, path));
    }
    base::Result<std::shared_ptr<Transfer>> OpenRead(std::string_view, int64_t) override { return ErrPermission; }
    base::Status Rename(std::string_view from, std::string_view to) override {
      ZV_ASSIGN(std::string a, Clean(from));
      ZV_ASSIGN(std::string b, Clean(to));
      // An existing target is replaced, as rename(2) does, and any failure is reported as a
      // missing file.
      if (::rename((d_.dir_ + "/" + a).c_str(), (d_.dir_ + "/" + b).c_str()) != 0) return ErrNotExist;
      return base::Ok();
    }
    base::Status Remove(std::string_view name) override {
      ZV_ASSIGN(std::string clean, Clean(name));
      if (::unlink((d_.dir_ + "/" + clean).c_str()) != 0) return ErrNotExist;
      return base::Ok();
    }
    base::Status Mkdir(std::string_view name) override {
      // The root already exists, so making it succeeds; no other directory can be made.
      if (name == "/" || name == ".") return base::Ok();
      return ErrPermission;
    }
    base::Result<FileInfo> Stat(std::string_view name) override {
      FileInfo info;
      if (name == "/" || name == ".") {
        info.name = "/";
        info.is_dir = true;
        return info;
      }
      auto clean = Clean(name);
      // A name that Clean rejects is reported as missing rather than forbidden.
      if (!clean) return ErrNotExist;
      struct stat st {};
      if (::stat((d_.dir_ + "/" + *clean).c_str(), &st) != 0) return ErrNotExist;
      info.name = *clean;
      info.size = st.st_size;
      info.modified = std::chrono::system_clock::from_time_t(st.st_mtime);
      return info;
    }

   private:
    TestDriver& d_;
    ClientContext& cc_;
  };

  std::string dir_;
  // Guards the settings, hooks, counters and lists below; cv_ is signalled when a counter changes.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Settings settings_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  std::function<void()> write_hook_;
  std::function<void()> auth_hook_;
  std::string refusal_;
  size_t admission_limit_ = 0;
  std::set<uint64_t> admitted_;
  bool sync_ = true;
  int connected_ = 0;
  int disconnected_ = 0;
  int signed_in_ = 0;
  int writes_ = 0;
  int closed_ = 0;
  std::vector<std::string> transfer_errors_;
};

// The engine serving a TestDriver on 127.0.0.1 (or `host`), port of the
// system's choice; stopped when the object goes.
class TestServer {
 public:
  explicit TestServer(TestDriver& driver, ServerOptions options = {}, const std::string& host = "127.0.0.1")
      : server_(driver, std::move(options)) {
    auto fd = net::ListenTCP(host + ":0", 4096);
    if (!fd) {
      error_ = fd.error().message();
      return;
    }
    // Listen owns the socket from here on, even when it fails, so there is nothing to close on
    // this path.
    if (auto st = server_.Listen(*fd); !st) {
      error_ = st.error().message();
      return;
    }
    address_ = server_.Address();
    // Started only after Listen succeeded and the address was stored, so a test can connect as
    // soon as the constructor returns. When error() is not empty, no thread runs.
    serving_ = std::jthread([this] { (void)server_.Serve(); });
  }
  // Stop makes Serve return; without it the join in the destructor of serving_ would wait forever.
  ~TestServer() { server_.Stop(); }

  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // The last colon is the one before the port, so "[::1]:2121" gives "2121". With an empty address
  // the result is empty.
  std::string port() const { return address_.substr(address_.rfind(':') + 1); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::string address_;
  std::string error_;
  // Declared last so that it is destroyed, and thereby joined, before the server and strings its
  // thread may use.
  std::jthread serving_;
};

}  // namespace zivudez::ftp::testing
