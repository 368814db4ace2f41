// What a whole-program test needs to call the daemon's API: the port from
// its listening line, and a session cookie signed as sign-in signs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/ids.h"
#include "platform/base/json.h"

namespace zivudez::e2e {

// The port of `address=host:port` in the listening line, or -1.
inline int ListeningPort(const std::string& output) {
  size_t line = output.find("msg=\"Zivudez listening\" address=");
  if (line == std::string::npos) return -1;
  size_t end = output.find(' ', line + 33);
  size_t colon = output.rfind(':', end);
  return std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

// A session cookie for `user` under the administrator token `token`. The
// built-in account "local-admin" without the administrator flag is an
// ordinary user that needs no directory.
inline std::string SessionCookie(const std::string& token, const std::string& user, bool admin) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::Json j = base::Json::object();
  j["user"] = user;
  j["admin"] = admin;
  j["expires"] = now + 3600;
  std::string payload = base::Base64URLEncode(base::EncodeJSONCompact(j));
  return "zivudez_session=" + payload + "." + base::HexEncode(base::HMACSHA256(token, payload));
}

}  // namespace zivudez::e2e
