// Who is calling: an identity an endpoint established itself, the
// administrator token as a bearer, or a signed session cookie with the
// identity snapshot stored at sign-in; and the ways to sign in, under one
// attempt limiter.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/auth/domain.h"
#include "internal/queue/store.h"
#include "internal/server/server.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/http/servefile.h"
#include "platform/net/url.h"

namespace zivudez::server {

namespace {

constexpr std::string_view kSessionCookie = "zivudez_session";
// A cookie lives eight hours; one minute more is allowed for clock steps.
constexpr int64_t kSessionLifetime = 28800;
constexpr int64_t kSessionSlack = 28860;

constexpr auto kCredentialLifetime = std::chrono::seconds(30);
constexpr size_t kCredentialEntries = 2048;

constexpr std::string_view kBadLogin = "Неверные данные входа или доступ к Zivudez не разрешён";

// The cookie's signed payload, with expires in Unix seconds. Groups are not carried here;
// readIdentity takes them from the stored snapshot.
struct Session {
  std::string user;
  bool admin = false;
  int64_t expires = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("user", self.user);
    v("admin", self.admin);
    v("expires", self.expires);
  }
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The value of the first cookie called `name` over all Cookie headers.
std::optional<std::string> FirstCookie(const http::Header& header, std::string_view name) {
  // The first match wins even if a later cookie of the same name would be valid. A part without
  // '=' is skipped, and only the first '=' splits, so a value may itself contain more of them.
  for (const std::string& line : header.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ';')) {
      std::string_view pair = base::TrimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = base::TrimSpace(pair.substr(eq + 1));
      // The size check keeps a lone quote, which is both front and back, from being taken for a
      // pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

// Hex HMAC keyed by the administrator token. It signs cookies and also forms the credential cache
// keys, so changing Token invalidates both at once.
std::string Server::Signed(std::string_view text) const { return base::HexEncode(base::HMACSHA256(Token, text)); }

// sessionFor writes and readIdentity reads under this key. There is one snapshot per user, so the
// latest sign-in also governs that user's older cookies.
std::string IdentityKey(std::string_view user) { return "identity:" + std::string(user); }

// Folds a store failure into "no caller". Use readIdentity where an outage and a missing sign-in
// need different answers.
std::optional<auth::Identity> Server::identity(const http::Request& req) const {
  base::Result<std::optional<auth::Identity>> who = readIdentity(req);
  if (!who) return std::nullopt;
  return *who;
}

// The first source that yields an identity wins; a bearer that does not match falls through to the
// cookie. An empty optional means not signed in, while an error comes only from reading the store.
base::Result<std::optional<auth::Identity>> Server::readIdentity(const http::Request& req) const {
  // 1. An endpoint that authenticated the caller itself.
  if (auto placed = req.context.ValueAs<auth::Identity>(&identityKey)) return *placed;

  // 2. The administrator token as a bearer.
  std::string authorization = req.header.Get("Authorization");
  // Without the check for an empty Token, a bare "Bearer " would compare equal to it. The 7 is the
  // length of that prefix, space included.
  if (!Token.empty() && base::HasPrefix(authorization, "Bearer ") &&
      base::ConstantTimeEqual(std::string_view(authorization).substr(7), Token)) {
    return auth::Identity{auth::kLocalAdmin, true, {}};
  }

  // 3. The session cookie: payload, a dot, its signature.
  std::optional<std::string> cookie = FirstCookie(req.header, kSessionCookie);
  if (!cookie || Token.empty()) return std::nullopt;
  // Neither base64url nor hex contains a dot, so the first one is the separator, and anything
  // appended to the signature makes the comparison fail.
  size_t dot = cookie->find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view payload = std::string_view(*cookie).substr(0, dot);
  // The signature covers the encoded text and is checked before decoding, so the JSON parser sees
  // only payloads signed with the current token.
  if (!base::ConstantTimeEqual(std::string_view(*cookie).substr(dot + 1), Signed(payload))) return std::nullopt;
  std::string decoded;
  if (!base::Base64URLDecode(payload, &decoded)) return std::nullopt;
  base::Result<base::Json> json = base::ParseJSON(decoded);
  if (!json || !json->is_object()) return std::nullopt;
  Session session;
  if (!base::FromJson(*json, session, false) || session.user.empty()) return std::nullopt;
  int64_t now = NowUnix();
  // With now = 1000000, expiries from 1000001 to 1028860 pass. The upper bound refuses a cookie
  // that claims to live longer than a sign-in could have granted.
  if (session.expires <= now || session.expires > now + kSessionSlack) return std::nullopt;
  bool local_admin = session.user == auth::kLocalAdmin;
  // A directory user's cookie counts only while a directory is configured; the local
  // administrator's does not depend on one.
  if (!local_admin && Domain == nullptr) return std::nullopt;
  auth::Identity who{session.user, session.admin, {}};
  if (local_admin || Store == nullptr) return who;

  // The groups and administrator flag stored at sign-in, while they last.
  // A store that cannot be read says nothing about the credential, which
  // is valid: the caller is told the service is unavailable, not that it
  // is signed out. A snapshot that does not decode is no identity.
  base::Json stored;
  ZV_TRY(Store->Setting(req.context, IdentityKey(session.user), &stored));
  // With no snapshot the cookie speaks for itself: its own administrator flag and no groups.
  if (stored.is_null()) return who;
  identitySnapshot snapshot;
  if (!stored.is_object() || !base::FromJson(stored, snapshot, false)) return std::optional<auth::Identity>();
  // A live snapshot replaces the cookie's claims entirely: a cookie with admin true and a snapshot
  // with admin false give a plain user. Once the snapshot has expired, the cookie's own flag
  // applies again.
  if (snapshot.identity.user == session.user && snapshot.expires > now) return snapshot.identity;
  return who;
}

namespace {

void SetSessionCookie(http::ResponseWriter& w, const http::Request& req, std::string_view value, int64_t expires,
                      int64_t max_age) {
  std::string cookie = fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly", kSessionCookie, value,
                                   http::FormatHTTPDate(expires), max_age);
  // Browsers do not send a Secure cookie back over plain HTTP, so setting it there would make the
  // sign-in ineffective.
  if (req.tls) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  w.header().Add("Set-Cookie", cookie);
}

struct LoginRequest {
  std::string token;
  std::string username;
  std::string password;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("token", self.token);
    v("username", self.username);
    v("password", self.password);
  }
};

base::Json SignedIn(const auth::Identity& who) {
  base::Json out = base::Json::object();
  out["admin"] = who.admin;
  out["user"] = who.user;
  return out;
}

// The port is dropped so that a new connection does not look like a new client. Addresses that
// cannot be split all share the empty key.
std::string ClientHost(const http::Request& req) {
  auto split = net::SplitHostPort(req.remote_address);
  return split ? split->first : "";
}

}  // namespace

// Asking also spends an attempt, so call this once per attempt and before the credentials are
// checked.
bool loginLimiter::allow(const http::Request& req) { return attempts_.Allow(ClientHost(req)); }

// Reported in addition to allow, and only for real refusals: failures also add up across an IPv6
// /64, where successful sign-ins cost nothing.
void loginLimiter::failed(const http::Request& req) { attempts_.Failed(ClientHost(req)); }

// An entry stored at second 0 is found at 29 and missed at 30. Expired entries are left in place
// here; store removes them.
std::optional<auth::Identity> credentialCache::find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= clock_()) return std::nullopt;
  return it->second.identity;
}

void credentialCache::store(const std::string& key, const auth::Identity& who) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires <= now; });
  // When the cache is full of live entries the new one is dropped rather than evicting another;
  // that caller is simply checked again next time.
  if (entries_.size() < kCredentialEntries) entries_[key] = cachedCredential{who, now + kCredentialLifetime};
}

// Does not touch the limiter: callers ask allow first and report failed afterwards. The token as
// local-admin's password is settled here without asking the directory.
base::Result<auth::Identity> Server::authCredentials(const base::Context& ctx, std::string_view user,
                                                     std::string_view password) {
  if (user == auth::kLocalAdmin && !Token.empty() && base::ConstantTimeEqual(password, Token)) {
    return auth::Identity{auth::kLocalAdmin, true, {}};
  }
  if (Domain != nullptr) return Domain->Authenticate(ctx, user, password);
  return auth::ErrInvalidLogin;
}

// The cache is consulted before the limiter, so a client that repeats its Basic credentials on
// every request spends one attempt per cache lifetime. A limited caller gets the same error as a
// wrong password.
base::Result<auth::Identity> Server::cachedCredentials(const http::Request& req, std::string_view user,
                                                       std::string_view password) {
  // The zero byte keeps "ab" with "c" apart from "a" with "bc". Hashing keeps the plain password
  // out of the cache.
  std::string key = Signed(std::string(user) + '\0' + std::string(password));
  if (std::optional<auth::Identity> cached = credentials.find(key)) return *cached;
  if (!limiter.allow(req)) return auth::ErrInvalidLogin;
  base::Result<auth::Identity> who = authCredentials(req.context, user, password);
  if (!who) {
    // A directory that did not answer has not refused the caller.
    if (base::Is(who.error(), auth::ErrInvalidLogin)) limiter.failed(req);
    return who;
  }
  credentials.store(key, *who);
  return who;
}

// On false the 500 answer has already been written, so the caller must just return. The snapshot
// is stored before the cookie is set, so a failed write leaves no cookie behind. The local
// administrator needs no snapshot because readIdentity never looks for one.
bool Server::sessionFor(http::ResponseWriter& w, const http::Request& req, const std::string& user, bool admin,
                        const std::vector<std::string>& groups) {
  int64_t expires = NowUnix() + kSessionLifetime;
  if (user != auth::kLocalAdmin) {
    identitySnapshot snapshot{auth::Identity{user, admin, groups}, expires};
    if (Store == nullptr || !Store->SetSetting(req.context, IdentityKey(user), snapshot)) {
      http::Error(w, "cannot persist domain identity", 500);
      return false;
    }
  }
  std::string payload = base::Base64URLEncode(base::EncodeJSONCompact(base::ToJson(Session{user, admin, expires})));
  SetSessionCookie(w, req, payload + "." + Signed(payload), expires, kSessionLifetime);
  return true;
}

std::string Server::challengeField() const {
  return SSO != nullptr ? "Negotiate" : R"(Basic realm="Zivudez", charset="UTF-8")";
}

void Server::challenge(http::ResponseWriter& w) const { w.header().Set("WWW-Authenticate", challengeField()); }

std::optional<auth::Identity> Server::negotiate(http::ResponseWriter& w, const http::Request& req) {
  if (SSO == nullptr || !req.tls) return std::nullopt;
  std::string authorization = req.header.Get("Authorization");
  size_t space = authorization.find(' ');
  // The scheme is matched without regard to case, so "NEGOTIATE x" works as well.
  if (space == std::string::npos || !base::EqualFold(authorization.substr(0, space), "Negotiate")) {
    return std::nullopt;
  }
  std::string reply;
  base::Result<auth::Identity> who = SSO->AuthenticateToken(req.context, authorization.substr(space + 1), &reply);
  // The acceptor's reply is sent on refusal too; loginSSO sees the header and does not overwrite
  // it with a bare challenge.
  if (!reply.empty()) w.header().Set("WWW-Authenticate", "Negotiate " + reply);
  if (!who) return std::nullopt;
  return *who;
}

void Server::login(http::Request& req, http::ResponseWriter& w) {
  // Checked before the body is read, so a malformed request also costs an attempt.
  if (!limiter.allow(req)) {
    w.header().Set("Retry-After", "60");
    return http::Error(w, "слишком много попыток входа", 429);
  }
  LoginRequest body;
  if (!decode(w, req, &body)) return;
  // Starts out refused; a token that does not match leaves it so.
  base::Result<auth::Identity> who = auth::ErrInvalidLogin;
  if (!body.token.empty()) {
    // Only the token is checked: a mistyped token never reaches the
    // directory as a password.
    if (!Token.empty() && base::ConstantTimeEqual(body.token, Token)) who = auth::Identity{auth::kLocalAdmin, true, {}};
  } else {
    who = authCredentials(req.context, body.username, body.password);
  }
  if (!who) {
    if (base::Is(who.error(), auth::ErrInvalidLogin)) limiter.failed(req);
    return http::Error(w, kBadLogin, 401);
  }
  if (!sessionFor(w, req, who->user, who->admin, who->groups)) return;
  respond(w, SignedIn(*who));
}

// Not counted by the limiter, unlike login.
void Server::loginSSO(http::Request& req, http::ResponseWriter& w) {
  std::optional<auth::Identity> who = negotiate(w, req);
  if (!who) {
    if (!w.header().Has("WWW-Authenticate")) challenge(w);
    return http::Error(w, "Windows Kerberos authentication required", 401);
  }
  if (!sessionFor(w, req, who->user, who->admin, who->groups)) return;
  respond(w, SignedIn(*who));
}

void Server::currentSession(http::Request& req, http::ResponseWriter& w) {
  std::optional<auth::Identity> who = identity(req);
  if (!who) return http::Error(w, "unauthorized", 401);
  base::Json answer = base::ToJson(*who);
  answer["pages"] = consolePages(*who);
  respond(w, answer);
}

// Only the browser's cookie is cleared, by a zero Max-Age and an expiry at the epoch. The stored
// snapshot stays, since the user's other sessions still read it.
void Server::logout(http::Request& req, http::ResponseWriter& w) {
  SetSessionCookie(w, req, "", 0, 0);
  base::Json out = base::Json::object();
  out["ok"] = true;
  respond(w, out);
}

}  // namespace zivudez::server
