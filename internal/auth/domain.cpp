/*
 * Turns a login, a mail address or a Kerberos name into an Identity by binding to the directory
 * and searching it. Load parses the JSON file and passes it to New, which validates it and reads
 * the CA and password files once, so later operations work from stored state. Sign-in binds as the
 * user, while the lookups bind as the service account in DirectoryIdentity. Both dial through
 * Connect and end in Resolve, whose filter admits only enabled accounts in the allowed group and
 * whose result must itself pass Principal.
 */
#include "internal/auth/domain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/casefold.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/ldap/dn.h"
#include "platform/ldap/filter.h"

namespace zivudez::auth {

using base::Error;
using base::Result;

const Error ErrInvalidLogin = Error::Sentinel("неверное имя, пароль или нет доступа к Zivudez");
const Error ErrDirectoryUnreachable = Error::Sentinel("контроллер домена недоступен или сертификат не прошёл проверку");
const Error ErrStartTLS = Error::Sentinel("StartTLS домена не установлен");

bool DirectoryUnavailable(const Error& err) { return base::Is(err, ErrDirectoryUnreachable) || base::Is(err, ErrStartTLS); }

namespace {

// Active Directory's matching rules: a bit set in a flags attribute, and
// membership through any chain of nested groups.
constexpr const char* kBitAnd = "1.2.840.113556.1.4.803";
constexpr const char* kInChain = "1.2.840.113556.1.4.1941";
// userAccountControl: the account is disabled.
constexpr int kAccountDisabled = 2;
// Server-side time limit of every search, in seconds.
constexpr int kSearchTimeLimit = 8;
// The limit is inclusive: 4096 bytes still reach the bind, 4097 are refused before any connection
// is made.
constexpr size_t kMaxPassword = 4096;
constexpr size_t kMaxMailAddress = 254;
constexpr size_t kMaxCAFile = 1 << 20;

// What a failed bind or search on `conn` tells the caller: everything the
// directory answered is the one generic refusal; a session lost before the
// answer is an unreachable directory, whatever the account.
Error Refusal(const ldap::Conn& conn, const Error& failed) {
  // Only the kind of the failure survives a lost session. In the other branch the directory's own
  // result code and text are dropped, so a caller can't tell a wrong password from a missing
  // account.
  return conn.lost() ? ErrDirectoryUnreachable.WithKind(failed.kind()) : ErrInvalidLogin;
}

// Plain ASCII ranges, independent of the locale: bytes of Cyrillic letters never match.
bool AlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z0-9-]+$
bool ValidDomainName(std::string_view d) {
  if (d.empty() || !AlphaNum(d[0])) return false;
  for (char c : d)
    if (!AlphaNum(c) && c != '.' && c != '-') return false;
  // At least one dot is needed, with something after the last one. "corp.lan" has it at 4 and 5 <
  // 8 passes; "corp." fails because 5 < 5 is false.
  const size_t dot = d.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < d.size();
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$
bool ValidLocalPart(std::string_view s) {
  if (s.empty() || s.size() > 128 || !AlphaNum(s[0])) return false;
  for (char c : s)
    if (!AlphaNum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// A search that never dereferences aliases, with the server-side time limit.
ldap::SearchRequest Query(std::string base, ldap::Scope scope, int size_limit, std::string filter,
                          std::vector<std::string> attributes) {
  ldap::SearchRequest q;
  q.base = std::move(base);
  q.scope = scope;
  q.deref = ldap::DerefAliases::kNever;
  q.size_limit = size_limit;
  q.time_limit_seconds = kSearchTimeLimit;
  q.filter = std::move(filter);
  q.attributes = std::move(attributes);
  return q;
}

// Up to `max` bytes from the start of the file; what follows is never read.
Result<std::string> ReadHead(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::SysError("open", path, errno);
  // The buffer starts at full size and is cut to the bytes actually read, so an empty file gives
  // an empty string, not an error.
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return base::SysError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

Result<std::unique_ptr<Domain>> Load(const std::string& path, DomainOptions options) {
  ZV_ASSIGN(std::string head, ReadHead(path, kMaxConfigRead));
  auto json = base::ReadOneJSON(head, kMaxConfigRead);
  if (!json) {
    if (base::Is(json.error(), base::ErrNotOneJSON)) return Error::New("expected one domain config object");
    return std::move(json).error();
  }
  // Valid JSON of another shape, such as an array, stops here before any field is mapped.
  if (!json->is_object()) return base::ErrInvalidJSON;
  Config config;
  ZV_TRY(base::FromJson(*json, config, /*strict=*/true));
  return Domain::New(std::move(config), std::move(options));
}

Result<std::unique_ptr<Domain>> Domain::New(Config config, DomainOptions options) {
  std::unique_ptr<Domain> d(new Domain());
  auto endpoint = ldap::ParseEndpoint(config.url);
  if (!endpoint) return Error::New("domain URL must be ldaps://host:636 or ldap://host:389 (mandatory StartTLS)");
  d->endpoint_ = std::move(*endpoint);
  if (!ValidDomainName(config.domain)) return Error::New("domain DNS name required");
  for (const std::string* dn : {&config.base_dn, &config.allowed_group_dn}) {
    if (dn->empty()) return Error::New("base_dn and allowed_group_dn required");
    if (auto parsed = ldap::ParseDN(*dn); !parsed) return Error::Wrap("invalid DN", parsed.error());
  }
  if (!config.admin_group_dn.empty()) {
    if (auto parsed = ldap::ParseDN(config.admin_group_dn); !parsed) return std::move(parsed).error();
  }

  // The certificate is matched against the host written in the URL, for LDAPS and StartTLS alike.
  d->tls_.server_name = d->endpoint_.host;
  if (!config.ca_file.empty()) {
    ZV_ASSIGN(std::string pem, base::ReadFile(config.ca_file, kMaxCAFile));
    if (net::CountPEMCertificates(pem) == 0) return Error::New("CA file contains no certificate");
    d->tls_.ca_pem = std::move(pem);
  }

  if (config.kerberos) {
    ZV_TRY(ValidateKerberosConfig(config));
    // The top-level service account wins and the Kerberos section only fills gaps. After this the
    // rest of the class reads the top-level fields alone.
    if (config.directory_bind_dn.empty()) config.directory_bind_dn = config.kerberos->directory_bind_dn;
    if (config.directory_password_file.empty()) config.directory_password_file = config.kerberos->directory_password_file;
  }

  if (!config.directory_bind_dn.empty() || !config.directory_password_file.empty()) {
    if (!ldap::ParseDN(config.directory_bind_dn)) return Error::New("invalid directory bind DN");
    ZV_ASSIGN(std::string password, PrivateFile(config.directory_password_file, kMaxPasswordFile));
    // Strips one line ending, and the order matters: "secret\r\n" becomes "secret\r", then
    // "secret". Other trailing spaces stay part of the password.
    if (base::HasSuffix(password, "\n")) password.pop_back();
    if (base::HasSuffix(password, "\r")) password.pop_back();
    if (password.empty()) return Error::New("empty directory service password");
    d->directory_password_ = std::move(password);
  }
  // Moved last, because the checks above still read config.
  d->config_ = std::move(config);
  d->options_ = std::move(options);
  return d;
}

Result<std::string> Domain::Principal(std::string_view raw) const {
  std::string name(base::TrimUnicodeSpace(raw));
  // "ZIVTEST\Alice" splits at 7: the prefix must equal the configured NetBIOS name in any letter
  // case, and "Alice" goes on. A second backslash is refused.
  if (const size_t slash = name.find('\\'); slash != std::string::npos) {
    if (name.find('\\', slash + 1) != std::string::npos || config_.netbios.empty() ||
        !base::UnicodeEqualFold(std::string_view(name).substr(0, slash), config_.netbios))
      return ErrInvalidLogin;
    name = name.substr(slash + 1);
  }
  if (name.find('@') == std::string::npos) name += "@" + config_.domain;
  const size_t at = name.find('@');
  if (name.find('@', at + 1) != std::string::npos) return ErrInvalidLogin;
  if (!base::EqualFold(std::string_view(name).substr(at + 1), config_.domain)) return ErrInvalidLogin;
  if (!ValidLocalPart(std::string_view(name).substr(0, at))) return ErrInvalidLogin;
  return base::ToLower(name);
}

Result<std::unique_ptr<ldap::Conn>> Domain::Connect(const base::Context& ctx) const {
  ldap::DialOptions dial;
  dial.connect_timeout = options_.connect_timeout;
  dial.tls = tls_;
  dial.resolver = options_.resolver;
  dial.conn.request_timeout = options_.request_timeout;
  auto conn = ldap::Dial(ctx, endpoint_, dial);
  // Tested before the dial's result, so a caller that cancelled gets its own context error instead
  // of an unreachable directory.
  if (ctx.Done()) return ctx.Err();
  // The texts are the users'; the kind of the cause stays for diagnostics.
  if (!conn) return ErrDirectoryUnreachable.WithKind(conn.error().kind());
  // For ldap the connection is returned only after StartTLS succeeds, so no bind can send a
  // password over plain text.
  if (!endpoint_.ldaps) {
    if (auto st = (*conn)->StartTLS(tls_); !st) {
      (*conn)->Close();
      if (ctx.Done()) return ctx.Err();
      return ErrStartTLS.WithKind(st.error().kind());
    }
  }
  if (ctx.Done()) return ctx.Err();
  return std::move(*conn);
}

Result<Identity> Domain::Resolve(ldap::Conn& conn, const std::string& clause, std::string_view expected) const {
  // A limit of 2 is enough to notice an ambiguous match, which is refused like no match. The bit
  // rule drops disabled accounts: 514 has bit 2 set and is excluded, 512 passes.
  const ldap::SearchRequest user =
      Query(config_.base_dn, ldap::Scope::kWholeSubtree, 2,
            "(&(objectClass=user)(!(userAccountControl:" + std::string(kBitAnd) + ":=" + std::to_string(kAccountDisabled) +
                "))" + clause + "(memberOf:" + kInChain + ":=" + ldap::EscapeFilter(config_.allowed_group_dn) + "))",
            {"userPrincipalName"});
  auto found = conn.Search(user);
  if (!found) return Refusal(conn, found.error());
  if (found->size() != 1) return ErrInvalidLogin;
  const ldap::Entry& entry = (*found)[0];
  const auto* upn = entry.Values("userPrincipalName");
  // An entry without the attribute gives an empty name, which becomes "@domain" and fails on its
  // empty local part.
  auto principal = Principal(upn && !upn->empty() ? (*upn)[0] : std::string());
  if (!principal) return ErrInvalidLogin;
  // Sign-in passes the principal it bound as, so the entry found must be that same user. Lookups
  // pass "" and skip this.
  if (!expected.empty() && *principal != expected) return ErrInvalidLogin;

  Identity identity;
  identity.user = std::move(*principal);
  if (!config_.admin_group_dn.empty()) {
    // Searches the user's own entry only: one hit if the filter matches, none otherwise. "1.1"
    // asks for no attributes. A failed search fails the whole call instead of quietly returning a
    // non-administrator.
    const ldap::SearchRequest admin =
        Query(entry.dn, ldap::Scope::kBaseObject, 1,
              "(memberOf:" + std::string(kInChain) + ":=" + ldap::EscapeFilter(config_.admin_group_dn) + ")", {"1.1"});
    auto hit = conn.Search(admin);
    if (!hit) return Refusal(conn, hit.error());
    identity.admin = hit->size() == 1;
  }
  const ldap::SearchRequest groups =
      Query(config_.base_dn, ldap::Scope::kWholeSubtree, 1024,
            "(&(objectClass=group)(member:" + std::string(kInChain) + ":=" + ldap::EscapeFilter(entry.dn) + "))", {"1.1"});
  auto member_of = conn.Search(groups);
  if (!member_of) return Refusal(conn, member_of.error());
  // The allowed group comes first, spelt as configured. The same group can appear again below in
  // the directory's spelling.
  identity.groups.push_back(config_.allowed_group_dn);
  for (auto& g : *member_of) identity.groups.push_back(std::move(g.dn));
  return identity;
}

Result<Identity> Domain::Authenticate(const base::Context& ctx, std::string_view name, std::string_view password) {
  auto principal = Principal(name);
  // An empty password must not reach the server: LDAP treats a simple bind with a name and no
  // password as unauthenticated, and a server may report it as a success.
  if (!principal || password.empty() || password.size() > kMaxPassword) return ErrInvalidLogin;
  ZV_ASSIGN(std::unique_ptr<ldap::Conn> conn, Connect(ctx));
  if (auto bound = conn->Bind(*principal, password); !bound) return Refusal(*conn, bound.error());
  // The searches run on the connection bound as the user, so they see what that user may read.
  return Resolve(*conn, "(userPrincipalName=" + ldap::EscapeFilter(*principal) + ")", *principal);
}

Result<Identity> Domain::DirectoryIdentity(const base::Context& ctx, const std::string& clause) const {
  if (!HasServiceAccount()) return ErrInvalidLogin;
  ZV_ASSIGN(std::unique_ptr<ldap::Conn> conn, Connect(ctx));
  if (auto bound = conn->Bind(config_.directory_bind_dn, directory_password_); !bound)
    return Refusal(*conn, bound.error());
  return Resolve(*conn, clause, "");
}

Result<Identity> Domain::ResolveUser(const base::Context& ctx, std::string_view name) {
  ZV_ASSIGN(std::string principal, Principal(name));
  return DirectoryIdentity(ctx, "(userPrincipalName=" + ldap::EscapeFilter(principal) + ")");
}

Result<Identity> Domain::ResolveMail(const base::Context& ctx, std::string_view address) {
  // The address is not normalised by Principal; it goes into the filter as given, escaped.
  if (address.size() > kMaxMailAddress || address.find('@') == std::string_view::npos ||
      base::HasLineBreakOrNul(address))
    return ErrInvalidLogin;
  return DirectoryIdentity(ctx, "(mail=" + ldap::EscapeFilter(address) + ")");
}

Result<Identity> Domain::ResolveKerberos(const base::Context& ctx, std::string_view client_name, std::string_view realm) {
  // The realm is compared exactly, letter case included.
  if (!config_.kerberos || realm != config_.kerberos->realm) return ErrInvalidLogin;
  ZV_ASSIGN(std::string principal, Principal(client_name));
  const std::string_view whole = principal;
  const std::string account(whole.substr(0, whole.find('@')));
  return DirectoryIdentity(ctx, "(sAMAccountName=" + ldap::EscapeFilter(account) + ")");
}

}  // namespace zivudez::auth
