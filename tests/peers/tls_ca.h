// A certificate authority made at test time, and the certificates it
// issues, written as PEM files into a directory of the test's own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "tests/support/free_port.h"
#include "tests/support/skip.h"

namespace zivudez::peers {

struct CertSpec {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names;  // subjectAltName DNS entries
  std::vector<std::string> ips;        // subjectAltName IP entries
  // Validity relative to now, in seconds (negative: in the past).
  long not_before = -3600;
  long not_after = 30L * 24 * 3600;
  // Signature digest: "sha256", "sha384", "sha1", ...
  std::string digest = "sha256";
  bool client = false;  // extendedKeyUsage clientAuth instead of serverAuth
};

// The spec of a server certificate named `common_name`, for the DNS names
// `dns_names` and the addresses `ips`.
inline CertSpec CertFor(std::string common_name, std::vector<std::string> dns_names,
                        std::vector<std::string> ips = {}) {
  CertSpec spec;
  spec.common_name = std::move(common_name);
  spec.dns_names = std::move(dns_names);
  spec.ips = std::move(ips);
  return spec;
}

struct IssuedCert {
  std::string cert_file;  // leaf certificate, PEM
  std::string key_file;   // its private key, PEM (PKCS#8)
  std::string der;        // the leaf in DER
};

class TestCA {
 public:
  // A new self-signed CA (EC P-256) named `name`, written to
  // <dir>/<file_stem>-ca.crt.
  static base::Result<std::unique_ptr<TestCA>> Create(const std::string& dir, const std::string& name,
                                                      const std::string& file_stem = "test");
  ~TestCA();

  const std::string& cert_file() const { return cert_file_; }
  // Issues a certificate signed by this CA into <dir>/<stem>.crt and .key.
  base::Result<IssuedCert> Issue(const std::string& stem, const CertSpec& spec);

 private:
  TestCA() = default;
  struct Keys;
  std::string dir_;
  std::string cert_file_;
  std::unique_ptr<Keys> keys_;
  long serial_ = 1;
};

// A new CA in `dir` (as TestCA::Create makes it, named `ca_name`) and the
// certificate it issued by `spec` as <dir>/<stem>.crt and .key.
struct CAAndCert {
  std::unique_ptr<TestCA> ca;
  IssuedCert cert;
};
base::Result<CAAndCert> NewCAAndCert(const std::string& dir, const std::string& ca_name, const std::string& stem,
                                     const CertSpec& spec);

// A fresh private temporary directory, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// lftp running `script` (lftp -c) with `home` as its home: its settings and
// transfer log stay there rather than in the invoking user's home.
std::vector<std::string> LftpCommand(const std::string& home, const std::string& script);

// A copy of the program at `program` as <dir>/<its name>, mode 0755, for a
// peer that runs it as another user: `dir` is one that account may pass
// through (a test's own temporary directory, mode 0711 or 0755), so the
// copy runs however closed the build's directories are (a clone under a
// 0700 home). "" when it cannot be made.
std::string CopyForOtherUsers(const std::string& program, const std::string& dir);

// The last bytes of a log file, for failure messages.
std::string LogTail(const std::string& path);

// A program run to its end: exit status (or -signal) and the merged
// standard output and error.
struct ProgramRun {
  int status = -1;
  std::string output;
};
// Runs argv (argv[0] looked up on PATH) with standard input from `input`,
// killing it after `limit`.
base::Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, const std::string& input,
                                    std::chrono::milliseconds limit);

// `openssl s_server -www` on 127.0.0.1 with a port of the system's choice,
// stopped by process id when the object goes.
class OpenSSLServer {
 public:
  // Extra arguments follow -cert and -key: {"-tls1_1", "-cipher",
  // "ALL:@SECLEVEL=0"}, say.
  static base::Result<std::unique_ptr<OpenSSLServer>> Start(const std::string& cert_file,
                                                            const std::string& key_file,
                                                            const std::vector<std::string>& extra = {});
  ~OpenSSLServer();
  const std::string& address() const { return address_; }  // "127.0.0.1:port"
  const std::string& port() const { return port_; }

 private:
  OpenSSLServer() = default;
  int pid_ = -1;
  int out_fd_ = -1;
  std::jthread drain_;  // keeps reading the server's output so it never blocks
  std::string address_;
  std::string port_;
};

}  // namespace zivudez::peers
