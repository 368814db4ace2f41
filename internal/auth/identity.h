// Who a caller is: a lower-case directory principal or the built-in
// account "local-admin", the administrator flag, and the caller's directory
// groups as DNs; and the interfaces through which the front end asks a
// directory about users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::auth {

// The built-in administrator that the token stands for.
inline constexpr const char* kLocalAdmin = "local-admin";

struct Identity {
  std::string user;
  bool admin = false;
  // The allowed group as configured, then the directory's groups; left out
  // of JSON when empty.
  std::vector<std::string> groups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("user", self.user);
    v("admin", self.admin);
    v("groups", self.groups, base::kOmitEmpty);
  }
};

// Password sign-in.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<Identity> Authenticate(const base::Context& ctx, std::string_view name,
                                              std::string_view password) = 0;
};

// Offered by authenticators that can look a user up without a password;
// callers test for it with dynamic_cast.
class UserResolver {
 public:
  virtual ~UserResolver() = default;
  virtual base::Result<Identity> ResolveUser(const base::Context& ctx, std::string_view name) = 0;
};

// Offered by authenticators that can find a user by mail address.
class MailResolver {
 public:
  virtual ~MailResolver() = default;
  virtual base::Result<Identity> ResolveMail(const base::Context& ctx, std::string_view address) = 0;
};

// Kerberos single sign-on: checks the base64 SPNEGO token of an HTTP
// Negotiate header. `reply` receives the token to send back, when there is
// one, whether or not the check succeeds.
class Negotiator {
 public:
  virtual ~Negotiator() = default;
  virtual base::Result<Identity> AuthenticateToken(const base::Context& ctx, std::string_view token,
                                                   std::string* reply) = 0;
};

}  // namespace zivudez::auth
