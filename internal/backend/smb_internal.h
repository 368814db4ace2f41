// Pieces shared by the SMB delivery and the SMB connection check: the stored
// account, the private working directory with its authentication file, and
// one run of smbclient.
#pragma once

#include <string>
#include <string_view>

#include "internal/backend/smb.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/url.h"

namespace zivudez::backend {

// The value of settings key "smb:" + printer id, decoded; `secret` holds the
// sealed password's bytes, empty when there is none.
struct SMBService::Stored {
  SMBConfig config;
  std::string secret;
};

namespace smb_internal {

// The system's temporary directory: $TMPDIR, else /tmp.
std::string TempRoot();

// Name prefixes of the service's private directories in TempRoot(): the
// fixed "zivudez-smb-" and "zivudez-smb-check-" followed by a tag of the
// data directory, so that the sweep at start removes only what a daemon of
// the same data directory (which no other daemon may use) left behind.
struct DirPrefixes {
  std::string delivery;
  std::string check;
};
DirPrefixes PrefixesFor(const std::string& data_dir);

// A directory of mode 0700 in the system's temporary directory, named
// `prefix` and a random suffix; removed with its contents when the object
// goes.
class PrivateDir {
 public:
  static base::Result<PrivateDir> Create(std::string_view prefix);
  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir();
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// smbclient's authentication file "auth" in a private directory: the only
// place the clear password is written. Removed by Remove() as soon as the
// last run that needs it has ended, and in any case when the object goes.
class AuthFile {
 public:
  static base::Result<AuthFile> Write(const std::string& dir, const SMBConfig& account, std::string_view password);
  AuthFile(AuthFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  AuthFile& operator=(AuthFile&&) = delete;
  ~AuthFile() { Remove(); }
  void Remove();

 private:
  explicit AuthFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What one smbclient run left: whether it started and exited with status 0,
// and the first 64 KiB of its standard output and error together.
struct ClientRun {
  bool exited_zero = false;
  std::string output;
};

// Runs `program` in `dir` against the printer's share with the forced SMB 3
// encryption options, smbclient's own per-operation time-out `op_timeout`
// (seconds) and the command `command`; killed when `ctx` ends.
ClientRun RunClient(const base::Context& ctx, const std::string& program, const std::string& dir,
                    const net::URL& uri, std::string_view op_timeout, std::string_view command);

// True when `text` contains any of `needles`.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles);

}  // namespace smb_internal
}  // namespace zivudez::backend
