// Who is calling: an identity an endpoint established itself, the
// administrator token as a bearer, or a signed session cookie with the
// identity snapshot stored at sign-in.
#include <chrono>
#include <cstdint>

#include "internal/queue/store.h"
#include "internal/server/server.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"

namespace zivudez::server {

namespace {

constexpr std::string_view kSessionCookie = "zivudez_session";
// A cookie lives eight hours; one minute more is allowed for clock steps.
constexpr int64_t kSessionSlack = 28860;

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

struct IdentitySnapshot {
  auth::Identity identity;
  int64_t expires = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("identity", self.identity);
    v("expires", self.expires);
  }
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The value of the first cookie called `name` over all Cookie headers.
std::optional<std::string> FirstCookie(const http::Header& header, std::string_view name) {
  for (const std::string& line : header.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ';')) {
      std::string_view pair = base::TrimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = base::TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Server::Signed(std::string_view text) const { return base::HexEncode(base::HMACSHA256(Token, text)); }

std::optional<auth::Identity> Server::identity(const http::Request& req) const {
  // 1. An endpoint that authenticated the caller itself.
  if (auto placed = req.context.ValueAs<auth::Identity>(&identityKey)) return *placed;

  // 2. The administrator token as a bearer.
  std::string authorization = req.header.Get("Authorization");
  if (!Token.empty() && base::HasPrefix(authorization, "Bearer ") &&
      base::ConstantTimeEqual(std::string_view(authorization).substr(7), Token)) {
    return auth::Identity{auth::kLocalAdmin, true, {}};
  }

  // 3. The session cookie: payload, a dot, its signature.
  std::optional<std::string> cookie = FirstCookie(req.header, kSessionCookie);
  if (!cookie || Token.empty()) return std::nullopt;
  size_t dot = cookie->find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view payload = std::string_view(*cookie).substr(0, dot);
  if (!base::ConstantTimeEqual(std::string_view(*cookie).substr(dot + 1), Signed(payload))) return std::nullopt;
  std::string decoded;
  if (!base::Base64URLDecode(payload, &decoded)) return std::nullopt;
  base::Result<base::Json> json = base::ParseJSON(decoded);
  if (!json || !json->is_object()) return std::nullopt;
  Session session;
  if (!base::FromJson(*json, session, false) || session.user.empty()) return std::nullopt;
  int64_t now = NowUnix();
  if (session.expires <= now || session.expires > now + kSessionSlack) return std::nullopt;
  bool local_admin = session.user == auth::kLocalAdmin;
  if (!local_admin && Domain == nullptr) return std::nullopt;
  auth::Identity who{session.user, session.admin, {}};
  if (local_admin || Store == nullptr) return who;

  // The groups and administrator flag stored at sign-in, while they last.
  IdentitySnapshot snapshot;
  if (!Store->Setting(req.context, "identity:" + session.user, &snapshot)) return std::nullopt;
  if (snapshot.identity.user == session.user && snapshot.expires > now) return snapshot.identity;
  return who;
}

}  // namespace zivudez::server
