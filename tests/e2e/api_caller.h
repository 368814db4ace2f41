// What a whole-program test needs to call the daemon's API: the port from
// its listening line, and a session cookie signed as sign-in signs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/context.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"

namespace zivudez::e2e {

// The port of `address=host:port` in the listening line, or -1.
inline int ListeningPort(const std::string& output) {
  size_t line = output.find("msg=\"Zivudez listening\" address=");
  if (line == std::string::npos) return -1;
  size_t end = output.find(' ', line + 33);
  size_t colon = output.rfind(':', end);
  return std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

// A session cookie for `user` under the administrator token `token`, good
// for `expires_in` seconds from now (negative: expired). The built-in
// account "local-admin" without the administrator flag is an ordinary user
// that needs no directory.
inline std::string SessionCookie(const std::string& token, const std::string& user, bool admin,
                                 int64_t expires_in = 3600) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::Json j = base::Json::object();
  j["user"] = user;
  j["admin"] = admin;
  j["expires"] = now + expires_in;
  std::string payload = base::Base64URLEncode(base::EncodeJSONCompact(j));
  return "zivudez_session=" + payload + "." + base::HexEncode(base::HMACSHA256(token, payload));
}

// One API call: `auth` is the Authorization header ("Bearer ...") or, when
// it starts with "zivudez_session=", the Cookie. A call that could not be
// made fails the test and answers status 0.
inline httpclient::Response CallAPI(httpclient::Client& client, const std::string& url, const std::string& method,
                                    const std::string& auth, std::string body = "", const std::string& type = "",
                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  if (auth.rfind("zivudez_session=", 0) == 0) {
    req.headers.Add("Cookie", auth);
  } else if (!auth.empty()) {
    req.headers.Add("Authorization", auth);
  }
  if (!type.empty()) req.headers.Add("Content-Type", type);
  if (method == "PUT" || method == "POST") req.body = std::move(body);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto resp = client.Do(ctx, req);
  cancel();
  EXPECT_TRUE(resp) << method << " " << url << ": " << resp.error().message();
  return resp ? *resp : httpclient::Response{};
}

}  // namespace zivudez::e2e
