// The daemon's frame: options, the checks that refuse an unsafe
// configuration, the data-directory lock, the job store, the listener, the
// main server, signals and the ordered shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::daemon {

struct Options {
  std::string samba_config;
  std::string public_url;
  std::string domain_config;
  std::string postgres_dsn_file;
  std::string data;
  std::string listen;
  std::string tls_cert;
  std::string tls_key;
  int64_t workers = 4;
  int64_t filter_output_mib = 512;
  bool preload_ppds = true;
  bool version = false;
};

// The administrator token, read once at start and removed from the
// environment so that no child program inherits it.
struct Token {
  std::string value;
  bool set = false;
};
Token TakeToken();

// The whole daemon; returns when it has shut down. `args` excludes the
// program name. Exits the process itself for -h (0) and a malformed command
// line (2).
base::Status Run(const std::vector<std::string>& args, const Token& token, const std::string& self_exe);

}  // namespace zivudez::daemon
