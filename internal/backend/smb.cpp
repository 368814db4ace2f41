/*
 * Stores a sealed SMB account for a printer and delivers prepared documents by running the
 * external smbclient program. Configure checks an account, seals its password and saves it as JSON
 * in the settings store; Config reads it back without the password. Deliver loads and unseals it,
 * fills a private temporary directory with a credential file and a copy of the document, then runs
 * the client twice there, first to test the connection and then to print. NewSMB must come first,
 * since it loads the sealing key and clears directories left by an earlier run.
 */
#include "internal/backend/smb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/backend/backend.h"
#include "internal/backend/smb_internal.h"
#include "internal/queue/store.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/seal.h"
#include "platform/base/strings.h"
#include "platform/process/process.h"

namespace zivudez::backend {

// Cause of the errors built by Invalid, so a caller can tell rejected input from a storage or
// sealing error.
const base::Error ErrInvalidSMBConfig = base::Error::Sentinel("invalid SMB settings");

using base::Error;

namespace {

// Counted in bytes for a single field: 4096 passes, 4097 is refused.
constexpr size_t kMaxField = 4096;
constexpr size_t kOutputCap = 64 * 1024;

const Error ErrBadKey = Error::New("SMB key must be a private regular 32-byte file");

Error Invalid(const char* text) { return Error::WithCause(text, ErrInvalidSMBConfig); }

// The JSON form of the stored account: the sealed password in standard
// base64 with padding, null when there is none.
struct StoredJSON {
  SMBConfig config;
  std::optional<std::string> secret;

  // Self may be const or not, so one field list can serve both loading and saving.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("config", self.config);
    v("secret", self.secret);
  }
};

// Compares lengths before and after trimming: " bob" goes from 4 to 3 and counts, while an empty
// string stays at 0 and does not.
bool EdgeSpace(std::string_view s) { return base::TrimUnicodeSpace(s).size() != s.size(); }

// Empty passes, because Configure decides later whether a value is required. Line breaks must be
// refused: AuthFile::Write puts one setting on a line, so a break inside a value would start
// another setting.
bool FieldOK(std::string_view s) {
  return s.size() <= kMaxField && !base::HasLineBreakOrNul(s) &&
         !EdgeSpace(s);
}

// load and Configure must build the same key; printer "7" is stored under "smb:7".
std::string SettingKey(const std::string& printer_id) { return "smb:" + printer_id; }

queue::DeliveryResult Result(std::string_view state, std::string detail) {
  return queue::DeliveryResult{std::string(state), std::move(detail), ""};
}
queue::DeliveryResult Failed(std::string detail) { return Result(queue::kFailed, std::move(detail)); }

// Copies `path` into a new private file `dir`/document.prn.
enum class CopyFailure { kNone, kOpen, kWrite };
// kOpen means the source could not be opened; a target that cannot be created, a read error and a
// write error all give kWrite. The caller owns `dir` and removes a partial copy along with it.
CopyFailure CopyDocument(const std::string& path, const std::string& dir) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CopyFailure::kOpen;
  const std::string target = dir + "/document.prn";
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = out >= 0;
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so the copy tries again instead of
    // failing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = base::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))).has_value();
  }
  ::close(in);
  // Some file systems report a failed write only at close, so a close error also makes the copy
  // fail.
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok ? CopyFailure::kNone : CopyFailure::kWrite;
}

}  // namespace

namespace smb_internal {

// An empty TMPDIR counts as unset. PrivateDir::Create and the cleanup in NewSMB both use this
// root, so leftovers are looked for where new directories are made.
std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Ties the directory names to one data directory, so that cleanup leaves those of another instance
// alone. The path is made canonical first, so "/d/x" and "/d/./x" give the same tag. The tag is 12
// hex digits and "check-" is not hex, so the delivery prefix cannot match a check directory.
DirPrefixes PrefixesFor(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir, ec), ec);
  const std::string tag = base::SHA256Hex(ec ? data_dir : canonical.string()).substr(0, 12);
  return DirPrefixes{"zivudez-smb-" + tag + "-", "zivudez-smb-check-" + tag + "-"};
}

base::Result<PrivateDir> PrivateDir::Create(std::string_view prefix) {
  std::string tmpl = TempRoot() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real name. The directory is
  // created with access for its owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::SysError("mkdtemp", tmpl, errno);
  return PrivateDir(std::move(tmpl));
}

PrivateDir::~PrivateDir() {
  // An empty path means there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Writes the "name = value" lines that smbclient reads through -A, which keeps the password off
// the command line. O_EXCL makes an existing file an error rather than reusing it with its old
// permissions.
base::Result<AuthFile> AuthFile::Write(const std::string& dir, const SMBConfig& account, std::string_view password) {
  const std::string path = dir + "/auth";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::SysError("create", path, errno);
  AuthFile file(path);
  std::string text = "username = " + account.username + "\ndomain = " + account.domain + "\npassword = ";
  text.append(password);
  text += "\n";
  base::Status written = base::WriteAll(fd, text);
  std::fill(text.begin(), text.end(), '\0');
  // A close error is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && written) written = base::SysError("close", path, errno);
  if (!written) return written.error();
  return file;
}

void AuthFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  // Clearing the path turns a second call into a no-op.
  path_.clear();
}

ClientRun RunClient(const base::Context& ctx, const std::string& program, const std::string& dir,
                    const net::URL& uri, std::string_view op_timeout, std::string_view command) {
  process::Spec spec;
  spec.path = program;
  spec.argv = {program,
               "//" + uri.Hostname() + uri.path,
               "-A",
               "auth",
               "--use-kerberos=off",
               "--client-protection=encrypt",
               "--option=client min protocol=SMB3_00",
               "--option=client max protocol=SMB3",
               "--option=client ntlmv2 auth=yes",
               "-t",
               std::string(op_timeout),
               "-c",
               std::string(command)};
  // The C locale keeps messages untranslated, since Deliver searches them for fixed words.
  spec.env = {"LANG=C", "LC_ALL=C", "HOME=" + dir, "TMPDIR=" + dir};
  spec.dir = dir;
  spec.stdout_cap = kOutputCap;
  // Error text has to land in the captured output, the only text Deliver examines.
  spec.stderr_to_stdout = true;
  ClientRun run;
  base::Result<process::Outcome> outcome = process::Run(ctx, spec);
  if (!outcome) return run;
  run.exited_zero = outcome->Success();
  run.output = std::move(outcome->captured_stdout);
  return run;
}

// Case-sensitive: "Error" does not match "error".
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace smb_internal

using smb_internal::AuthFile;
using smb_internal::PrivateDir;

base::Result<std::unique_ptr<SMBService>> NewSMB(const std::string& data_dir, queue::Store* store,
                                                 SMBOptions options) {
  base::Result<std::string> key = base::LoadOrCreateKey(data_dir + "/smb.key");
  if (!key) {
    // Both kinds of unusable key file become one message; other errors pass through unchanged.
    if (key.error().Is(base::ErrKeyNotPrivate) || key.error().Is(base::ErrKeyInvalid)) return ErrBadKey;
    return key.error();
  }
  ZV_ASSIGN(base::Sealer sealer, base::Sealer::FromKey(std::move(*key)));
  // A daemon killed during a delivery or a check leaves its directory, with
  // the clear-text credential file in it.
  smb_internal::DirPrefixes prefixes = smb_internal::PrefixesFor(data_dir);
  // Must run before the prefixes are moved into the service below.
  base::RemoveLeftovers(smb_internal::TempRoot(), prefixes.delivery, /*owner_only=*/true);
  base::RemoveLeftovers(smb_internal::TempRoot(), prefixes.check, /*owner_only=*/true);
  return std::unique_ptr<SMBService>(
      new SMBService(store, std::move(sealer), std::move(options), std::move(prefixes.delivery), std::move(prefixes.check)));
}

std::string SMBService::searchPath() const {
  if (!options_.search_path.empty()) return options_.search_path;
  const char* path = std::getenv("PATH");
  return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The returned secret is still sealed, and is empty when none is stored. Bad base64 is an error,
// so damage is not mistaken for a missing password.
base::Result<SMBService::Stored> SMBService::load(const base::Context& ctx, const std::string& printer_id) {
  StoredJSON json;
  ZV_TRY(store_->Setting(ctx, SettingKey(printer_id), &json));
  Stored stored;
  stored.config = std::move(json.config);
  stored.config.password.clear();
  if (json.secret) {
    std::optional<std::string> secret;
    if (std::string decoded; base::Base64Decode(*json.secret, &decoded)) secret = std::move(decoded);
    if (!secret) return Error::New("stored SMB secret is not valid base64");
    stored.secret = std::move(*secret);
  }
  return stored;
}

base::Result<SMBConfig> SMBService::Config(const base::Context& ctx, const std::string& printer_id) {
  ZV_ASSIGN(Stored stored, load(ctx, printer_id));
  // Derived from the sealed secret on each read, whatever the stored flag says.
  stored.config.password_set = !stored.secret.empty();
  return stored.config;
}

base::Result<SMBConfig> SMBService::Configure(const base::Context& ctx, const std::string& printer_id,
                                              SMBConfig config) {
  // Held from load to SetSetting, so two concurrent calls cannot both build on the same old
  // secret.
  std::lock_guard lock(mu_);
  for (const std::string* field : {&config.domain, &config.username, &config.password})
    if (!FieldOK(*field)) return Invalid("SMB fields cannot contain newlines or leading/trailing whitespace");
  for (const std::string* field : {&config.username, &config.domain})
    if (field->find_first_of("\\/%") != std::string::npos) return Invalid("specify domain and username separately");

  ZV_ASSIGN(Stored stored, load(ctx, printer_id));
  std::string secret = std::move(stored.secret);
  // A kept password belongs to one account. Changing the user from "a" to "b" with an empty
  // password drops the secret, while saving "a" again with an empty password keeps it.
  if (config.domain != stored.config.domain || config.username != stored.config.username) secret.clear();
  if (!config.password.empty()) {
    // Deliver passes the same printer id to Open, so the two calls must change together.
    ZV_ASSIGN(secret, sealer_.Seal(config.password, printer_id));
  }
  // Cleared before `config` is copied into the JSON and returned, so neither carries the clear
  // text.
  config.password.clear();
  config.password_set = !secret.empty();
  if (config.enabled && (config.username.empty() || secret.empty()))
    return Invalid("SMB username and password are required");

  StoredJSON json{config, std::nullopt};
  if (!secret.empty()) json.secret = base::Base64Encode(secret);
  ZV_TRY(store_->SetSetting(ctx, SettingKey(printer_id), json));
  return config;
}

// Failures before the print command return kFailed, because the document has not been sent. Once
// that command has run, a failure gives kUnknown, since the printer may already have the job and a
// resend could print it twice.
queue::DeliveryResult SMBService::Deliver(const base::Context& ctx, const std::string& path,
                                          const queue::Printer& printer, const queue::Job& job) {
  if (!Validate(printer)) return Failed("invalid SMB printer configuration");
  base::Result<net::URL> uri = net::ParseURL(printer.uri);
  if (!uri || uri->scheme != "smb") return Failed("invalid SMB scheme");
  base::Result<Stored> stored = load(ctx, printer.id);
  if (!stored) return Failed("cannot read SMB configuration");
  if (!stored->config.enabled || stored->secret.empty())
    return Failed("SMB credentials are not configured or delivery is disabled");
  if (stored->secret.size() < base::kSealNonceSize) return Failed("invalid SMB credential");
  base::Result<std::string> password = sealer_.Open(stored->secret, printer.id);
  if (!password) return Failed("cannot decrypt SMB credential");
  base::Result<std::string> program = process::LookPath("smbclient", searchPath());
  if (!program) return Failed("smbclient is not installed on the Zivudez server");

  base::Result<PrivateDir> dir = PrivateDir::Create(delivery_prefix_);
  if (!dir) return Failed("cannot prepare SMB transfer");
  base::Result<AuthFile> auth = AuthFile::Write(dir->path(), stored->config, *password);
  std::fill(password->begin(), password->end(), '\0');
  if (!auth) return Failed("cannot prepare SMB credential file");
  // The copy has a fixed name, so the print command needs no quoting of the original path.
  switch (CopyDocument(path, dir->path())) {
    case CopyFailure::kOpen:
      return Failed("cannot open prepared document");
    case CopyFailure::kWrite:
      return Failed("cannot prepare SMB document");
    case CopyFailure::kNone:
      break;
  }

  // One deadline covers the check, the event record and the print together, so a slow check leaves
  // less time to print.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, options_.delivery_timeout);
  auto succeeded = [](const smb_internal::ClientRun& run) {
    // A zero exit status is not enough; output naming an error also counts as failure.
    return run.exited_zero && !smb_internal::ContainsAny(run.output, {"NT_STATUS_", "Error", "failed"});
  };
  smb_internal::ClientRun check = smb_internal::RunClient(run_ctx, *program, dir->path(), *uri, "20", "quit");
  if (!succeeded(check)) {
    cancel();
    return Failed("SMB connection/authentication failed; require SMB3 encryption and verify credentials");
  }
  // Recorded before printing, so a document is not sent without an audit entry.
  if (!store_->RecordEvent(run_ctx, job.id,
                           "SMB delivery starting; encrypted SMB3; remote service account; physical printing "
                           "unconfirmed")) {
    cancel();
    return Failed("cannot audit SMB delivery; document not sent");
  }
  smb_internal::ClientRun print =
      smb_internal::RunClient(run_ctx, *program, dir->path(), *uri, "20", "print document.prn");
  // Both client runs read this file, so it can go only after the second one.
  auth->Remove();
  cancel();
  if (!succeeded(print))
    return Result(queue::kUnknown, "SMB delivery result is uncertain; check the remote queue before resubmitting");
  return Result(queue::kSubmitted,
                "SMB server acknowledged transfer; remote processing and physical printing are not confirmed");
}

}  // namespace zivudez::backend
