// Programs of the build trust only the system bundle. A whole-program test
// that needs them to trust its own CA runs them in a private mount
// namespace where a bundle of the test's own is bound over that file.
#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/daemon_process.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::e2e {

inline constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// In a GoogleTest body or SetUp: ends the test by the skip rule when a
// mount namespace cannot be made (not root).
#define ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE() ZV_REQUIRE_ROOT("a private mount namespace")

// Writes to `path` the certificates of `files` one after another; the
// system bundle may be among them.
inline void WriteBundle(const std::string& path, const std::vector<std::string>& files) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& f : files) {
    std::ifstream in(f);
    out << in.rdbuf() << "\n";
  }
}

// A test CA, its certificate for localhost and 127.0.0.1, and a bundle
// to stand for the system's (see StartTrusting).
struct TestTrust {
  std::unique_ptr<peers::TestCA> ca;
  peers::IssuedCert cert;
  std::string bundle;
};

// Makes in `dir` the CA `ca_name`, its certificate <stem>.crt and .key, and
// bundle.crt holding the certificates of `also_trusted` (kSystemBundle, say)
// and then the CA's.
inline base::Result<TestTrust> MakeTestTrust(const std::string& dir, const std::string& ca_name,
                                             const std::string& stem,
                                             std::vector<std::string> also_trusted = {}) {
  ZV_ASSIGN(peers::CAAndCert made,
            peers::NewCAAndCert(dir, ca_name, stem, peers::CertFor("localhost", {"localhost"}, {"127.0.0.1"})));
  also_trusted.push_back(made.ca->cert_file());
  TestTrust out{std::move(made.ca), std::move(made.cert), dir + "/bundle.crt"};
  WriteBundle(out.bundle, also_trusted);
  return out;
}

// The command line that runs `argv` (program first) with `bundle` standing
// for the system bundle: unshare's path first, then its arguments.
inline std::vector<std::string> TrustingCommand(const std::string& bundle, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                                      std::string("mount --bind \"$0\" ") + kSystemBundle + " && exec \"$@\"",
                                      bundle};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Starts `program` with `args` and exactly `env` as `p`; with a `bundle`,
// as TrustingCommand runs it.
inline bool StartTrusting(ChildProcess& p, const std::string& bundle, const std::string& program,
                          const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (bundle.empty()) return p.Start(program, args, env);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> command = TrustingCommand(bundle, argv);
  return p.Start(command.front(), {command.begin() + 1, command.end()}, env);
}

}  // namespace zivudez::e2e
