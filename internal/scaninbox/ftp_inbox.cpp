// FTP inbox sessions: admission by network, sign-in as a destination with
// its attempt window, and the upload-only file system whose one staged file
// becomes a scan when it is closed (or renamed) under a final name.
#include "internal/scaninbox/ftp_inbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"

namespace zivudez::scaninbox {

using base::Error;
using base::Result;
using base::Status;

namespace {

const char kConnectionLimit[] = "connection limit";
const char kNetworkRefused[] = "network not allowed";
const char kWelcome[] = "Zivudez scan inbox";
// One message for every refused sign-in, whether the password, the protocol or the attempt window
// is at fault, so the reply does not tell the client which it was.
const char kBadCredentials[] = "invalid scan destination credentials";
const char kProtP[] = "PROT P required";
const char kOnePending[] = "one pending upload per connection";
const char kNoCapacity[] = "upload capacity reached";
const char kSizeLimit[] = "document size limit";
const char kInterrupted[] = "upload interrupted";
const char kRejected[] = "scan rejected: check recipient, size, format and antivirus";

constexpr int64_t kMiB = 1048576;
constexpr size_t kMaxFTPName = 256;

bool IsMappedV4(const std::array<unsigned char, 16>& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), prefix, sizeof prefix) == 0;
}

// An IPv4-mapped address is written in dotted form, so one IPv4 host gets the same text, and so
// the same attempt window, on an IPv4 or a dual-stack listener.
std::string IPText(const std::array<unsigned char, 16>& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsMappedV4(ip)) {
    ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  }
  return text;
}

}  // namespace

// `parsed` turns true once the network itself is well formed, so a caller can tell a malformed
// CIDR from a good one that does not hold `ip`; both return false.
bool cidrContains(std::string_view cidr, const std::array<unsigned char, 16>& ip, bool* parsed) {
  if (parsed) *parsed = false;
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string host(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  // Three digits at most keep `bits` below 1000, so the sum cannot overflow before the range
  // checks.
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  std::array<unsigned char, 16> net{};
  bool v4 = false;
  unsigned char four[4];
  if (::inet_pton(AF_INET, host.c_str(), four) == 1) {
    if (bits > 32) return false;
    v4 = true;
    net[10] = net[11] = 0xFF;
    std::memcpy(net.data() + 12, four, 4);
    bits += 96;
  } else if (::inet_pton(AF_INET6, host.c_str(), net.data()) == 1) {
    if (bits > 128) return false;
  } else {
    return false;
  }
  if (parsed) *parsed = true;
  // IPv4 peers, IPv4-mapped ones included, lie only in IPv4 networks.
  if (v4 != IsMappedV4(ip)) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

Result<std::string> cleanName(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set of refused characters; a plain literal would
  // end before it. The size is measured with a leading slash still on.
  if (name.find_first_of(std::string_view("\\\r\n\0", 4)) != std::string_view::npos || name.size() > kMaxFTPName ||
      name.find("/../") != std::string_view::npos || name == "..")
    return ftp::ErrPermission;
  // One slash goes, no more: "/scan.pdf" becomes "scan.pdf", while "//scan.pdf" keeps a slash and
  // is refused below.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return ftp::ErrPermission;
  return std::string(name);
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t climbs = 0;  // leading ".." of a relative path
  // `<=` gives an empty path, or one ending in a slash, a last empty element, which is skipped;
  // `start` then stands at size + 1 and the loop ends.
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      // A ".." takes back the latest kept element. With none left it is dropped under a root and
      // counted in a relative path: "/a/../.." gives "/", "../a/.." gives "..".
      parts.pop_back();
    } else if (!rooted) {
      ++climbs;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < climbs; ++i) out += i == 0 ? ".." : "/..";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

bool temporary(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return base::HasPrefix(lower, ".") || base::HasSuffix(lower, ".tmp") || base::HasSuffix(lower, ".part") ||
         base::HasSuffix(lower, ".partial");
}

// ---- sessions ----

Result<std::string> ftpRuntime::ClientConnected(ftp::ClientContext& cc) {
  std::lock_guard lock(mu_);
  // `clients_` holds connections still waiting for their sign-in too, so this is the wider limit;
  // the one on signed-in sessions is applied in AuthUser.
  if (closing_ || clients_.size() >= kMaxFTPConnections) return Error::New(kConnectionLimit);
  // An empty list admits everybody. With a list, a peer whose address cannot be read matches
  // nothing and is refused.
  bool admitted = cfg_.allowed_networks.empty();
  if (!admitted) {
    if (auto ip = peerIP(cc.RemoteAddress())) {
      for (const auto& n : cfg_.allowed_networks) {
        if (cidrContains(n, *ip)) {
          admitted = true;
          break;
        }
      }
    }
  }
  if (!admitted) return Error::New(kNetworkRefused);
  auto client = std::make_shared<ftpClient>();
  client->cc = &cc;
  clients_[cc.ID()] = std::move(client);
  ++wg_;
  return std::string(kWelcome);
}

void ftpRuntime::ClientDisconnected(ftp::ClientContext& cc) {
  std::shared_ptr<ftpClient> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(cc.ID());
    // A connection refused in ClientConnected has no entry and was not counted, so `wg_` must stay
    // as it is.
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  // Done without `mu_`, since cleanup waits for the session lock, which a commit holds for as long
  // as it runs. The count drops afterwards, so whoever waits for it finds the staged file gone.
  if (client->fs) client->fs->cleanup();
  std::lock_guard lock(mu_);
  --wg_;
  cv_.notify_all();
}

Result<std::shared_ptr<ftp::FileSystem>> ftpRuntime::AuthUser(ftp::ClientContext& cc, std::string_view user,
                                                             std::string_view password) {
  std::string protocol;
  if (cc.HasTLSForControl()) {
    ZV_TRY(cc.RequireTLS());
    protocol = kFTPS;
  } else {
    if (!cfg_.allow_plain_ftp) return Error::New(kBadCredentials);
    protocol = kFTP;
  }
  // Counted before anything else is looked at, so that a refusal for any
  // reason costs the client an attempt like a wrong password.
  auto ip = peerIP(cc.RemoteAddress());
  const std::string host = ip ? IPText(*ip) : "";
  const bool allowed = attempts_.Allow(host);
  std::shared_ptr<ftpClient> client;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(cc.ID()); it != clients_.end()) client = it->second;
  }
  // An exhausted window refuses before the password is checked, so even the right one fails until
  // the window has passed.
  if (!allowed || !client) return Error::New(kBadCredentials);
  if (!owner_->Authenticate(ctx_, user, password, protocol)) {
    attempts_.Failed(host);
    return Error::New(kBadCredentials);
  }

  auto fs = std::make_shared<uploadFS>(this, &cc, std::string(user), std::string(password), protocol);
  std::shared_ptr<uploadFS> previous;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(cc.ID());
    // The password was checked without the lock, and the connection may have ended or the server
    // begun to close meanwhile. A file system stored now would miss its cleanup.
    if (closing_ || it == clients_.end() || it->second != client) return Error::New(kBadCredentials);
    // A session signing in again keeps the place it has and is not held against the limit.
    if (!client->fs) {
      const auto signed_in = std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c.second->fs; });
      if (static_cast<size_t>(signed_in) >= kMaxFTPSessions) return Error::New(kConnectionLimit);
    }
    previous = std::exchange(client->fs, fs);
  }
  // The former file system may hold a staged upload and its slot; both are given up here, outside
  // `mu_` as in ClientDisconnected.
  if (previous) previous->cleanup();
  return std::shared_ptr<ftp::FileSystem>(fs);
}

// ---- the upload-only file system ----

uploadFS::~uploadFS() = default;

Result<std::shared_ptr<ftp::Transfer>> uploadFS::OpenWrite(std::string_view name, bool append, int64_t offset) {
  if (append || offset != 0) return ftp::ErrPermission;
  ZV_ASSIGN(std::string title, cleanName(name));
  if (protocol_ == kFTPS && !cc_->HasTLSForTransfers()) return Error::New(kProtP);
  // The credentials are checked again at every store, so a destination disabled during a session
  // takes no further file, and the size limit is the current one.
  ZV_ASSIGN(Destination dest, runtime_->owner()->Authenticate(runtime_->ctx(), id_, token_, protocol_));

  std::lock_guard lock(mu_);
  // A finished upload under a temporary name still counts as staged: the next store has to wait
  // until it is renamed or deleted.
  if (closed_ || staged_) return Error::New(kOnePending);
  Slots& slots = runtime_->owner()->slots();
  // From here on the slot is owed back: by the failure branch below, or later by discardLocked.
  if (!slots.TryTake()) return Error::New(kNoCapacity);
  auto suffix = base::RandomHex(12);
  std::string path = runtime_->owner()->dir() + "/.ftp-" + (suffix ? *suffix : "");
  // O_EXCL makes the open fail rather than reuse an existing file, and mode 0600 keeps the
  // document to the server's own user.
  int fd = suffix ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  if (fd < 0) {
    slots.Give();
    if (!suffix) return suffix.error();
    return base::SysError("create", path, errno);
  }
  auto up = std::make_shared<upload>();
  up->fd = fd;
  up->path = std::move(path);
  // The upload and the file system now hold each other; discardLocked breaks the cycle by
  // resetting `staged_`.
  up->fs = shared_from_this();
  up->title = std::move(title);
  up->limit = dest.max_mib * kMiB;
  staged_ = up;
  return std::shared_ptr<ftp::Transfer>(up);
}

Result<std::shared_ptr<ftp::Transfer>> uploadFS::OpenRead(std::string_view, int64_t) { return ftp::ErrPermission; }

Status uploadFS::Rename(std::string_view from, std::string_view to) {
  ZV_ASSIGN(std::string old_name, cleanName(from));
  ZV_ASSIGN(std::string new_name, cleanName(to));
  if (temporary(new_name)) return ftp::ErrPermission;
  std::lock_guard lock(mu_);
  if (closed_ || !staged_ || !staged_->complete || staged_->title != old_name) return ftp::ErrNotExist;
  // A second hold on the upload: commitLocked resets `staged_`, which could otherwise free the
  // object it is still working on.
  auto up = staged_;
  up->title = std::move(new_name);
  return commitLocked(*up);
}

Status uploadFS::Remove(std::string_view name) {
  ZV_ASSIGN(std::string clean, cleanName(name));
  std::lock_guard lock(mu_);
  if (!staged_ || !staged_->complete || staged_->title != clean) return ftp::ErrNotExist;
  auto up = staged_;
  discardLocked(*up);
  return base::Ok();
}

// Paths that come down to the root, such as "/x/..", succeed because that directory exists; all
// others are refused.
Status uploadFS::Mkdir(std::string_view name) {
  const std::string path = cleanPath(name);
  if (path == "/" || path == ".") return base::Ok();
  return ftp::ErrPermission;
}

Result<ftp::FileInfo> uploadFS::Stat(std::string_view name) {
  if (name == "/" || name == ".") {
    ftp::FileInfo root;
    root.name = "/";
    root.is_dir = true;
    return root;
  }
  auto clean = cleanName(name);
  if (!clean) return ftp::ErrNotExist;
  std::lock_guard lock(mu_);
  if (!staged_ || !staged_->complete || staged_->title != *clean) return ftp::ErrNotExist;
  // The staging file under the name the client gave it.
  struct stat st{};
  if (::stat(staged_->path.c_str(), &st) != 0) return base::SysError("stat", staged_->path, errno);
  ftp::FileInfo info;
  info.name = staged_->title;
  info.size = st.st_size;
  info.modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

void uploadFS::cleanup() {
  std::lock_guard lock(mu_);
  // Set under the session lock, so a store, write or close that comes later sees it and is
  // refused.
  closed_ = true;
  if (staged_) {
    auto up = staged_;
    up->failed = true;
    discardLocked(*up);
  }
}

Status uploadFS::commitLocked(upload& up) {
  // The descriptor used for writing was closed in Close, so the file is opened afresh and read
  // from its start.
  int fd = ::open(up.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = base::SysError("open", up.path, errno);
    discardLocked(up);
    return err;
  }
  queue::Reader reader = [fd](void* buf, size_t n) -> Result<size_t> {
    while (true) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::SysError("read", "staged upload", errno);
    }
  };
  auto job = runtime_->owner()->Receive(runtime_->ctx(), id_, token_, protocol_, up.title, reader);
  ::close(fd);
  // The staged file goes whether or not the scan was taken, so after a refusal the client has to
  // send the document again.
  discardLocked(up);
  if (!job) return Error::New(kRejected);
  return base::Ok();
}

void uploadFS::discardLocked(upload& up) {
  // Several paths may end the same upload, for instance cleanup and then Close. The flag lets the
  // first one through alone, so the slot is given back once.
  if (up.released) return;
  up.released = true;
  if (up.fd >= 0) {
    ::close(up.fd);
    up.fd = -1;
  }
  ::unlink(up.path.c_str());
  if (staged_.get() == &up) staged_.reset();
  runtime_->owner()->slots().Give();
}

// ---- one stored file ----

Result<size_t> upload::Write(const char* data, size_t n) {
  std::lock_guard lock(fs->mu_);
  // Checked under the lock that discardLocked runs under, so no write reaches a descriptor already
  // closed and perhaps reused.
  if (failed || complete || released || fs->closed_) return ftp::ErrPermission;
  // A file of exactly `limit` bytes passes. The block that would cross it is not written at all,
  // and the upload stays failed.
  if (size + static_cast<int64_t>(n) > limit) {
    failed = true;
    return Error::New(kSizeLimit);
  }
  Status written = base::WriteAll(fd, std::string_view(data, n));
  if (!written) {
    failed = true;
    return written.error();
  }
  size += static_cast<int64_t>(n);
  return n;
}

void upload::TransferError(const Error&) {
  std::lock_guard lock(fs->mu_);
  // Marks the upload and no more; the file and its slot are released when Close follows.
  failed = true;
}

Status upload::Close() {
  // Keeps the file system alive past a discard, which drops its hold on us.
  std::shared_ptr<uploadFS> owner = fs;
  // Declared after `owner`, so the lock is released before the last hold on its mutex can go.
  std::lock_guard lock(owner->mu_);
  if (complete) return base::Ok();
  if (released || failed || owner->closed_) {
    owner->discardLocked(*this);
    return Error::New(kInterrupted);
  }
  Status synced = ::fsync(fd) == 0 ? base::Ok() : Status(base::SysError("fsync", path, errno));
  // `fd` is cleared first, so a discard after a failure does not close the same number twice. The
  // file is closed even when fsync failed, and the first error is the one reported.
  const int closing = std::exchange(fd, -1);
  if (::close(closing) != 0 && synced) synced = base::SysError("close", path, errno);
  if (!synced) {
    owner->discardLocked(*this);
    return synced;
  }
  complete = true;
  // A final name is filed at once, and its outcome becomes the reply to the store. A temporary one
  // stays staged for Rename or Remove.
  if (!temporary(title)) return owner->commitLocked(*this);
  return base::Ok();
}

}  // namespace zivudez::scaninbox
