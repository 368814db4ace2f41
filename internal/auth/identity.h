// Who a caller is: a lower-case directory principal or the built-in
// account "local-admin", the administrator flag, and the caller's directory
// groups as DNs.
#pragma once

#include <string>
#include <vector>

namespace zivudez::auth {

// The built-in administrator that the token stands for.
inline constexpr const char* kLocalAdmin = "local-admin";

struct Identity {
  std::string user;
  bool admin = false;
  std::vector<std::string> groups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("user", self.user);
    v("admin", self.admin);
    v("groups", self.groups);
  }
};

}  // namespace zivudez::auth
