/*
 * Makes throwaway certificates for tests and runs the programs they are tested against. A CA must
 * be created before it can issue: the key and certificate made then sign the later leaves, and a
 * shared serial counter numbers them. Both kinds of certificate take the same path: build
 * unsigned, name the issuer, add extensions, sign, write as PEM. The process half forks a child
 * with piped input and merged output, which is then either run to its end under a deadline or kept
 * as a TLS server until its object is destroyed.
 */
#include "tests/peers/tls_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zivudez::peers {

using base::Error;
using base::Result;
using base::Status;

namespace {

Error SSLError(const std::string& what) {
  // This text stays when OpenSSL has queued no error, so the message is still complete.
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  // ERR_get_error took the oldest entry; dropping the rest keeps them from being blamed for a
  // later failure.
  ERR_clear_error();
  return Error::New("test CA: " + what + ": " + buf);
}

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// The issuer matters for "keyid", which copies the subject key identifier out of the issuer's
// certificate, while "hash" is computed from the key of `cert` itself. A certificate must
// therefore have its public key set before this is called.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// The result is unsigned, has no issuer yet and belongs to the caller. The two times are offsets
// from now in seconds, negative for the past.
Result<X509*> MakeCert(EVP_PKEY* key, const std::string& cn, long serial, long not_before, long not_after) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

// Writes the certificate when `cert` is given and otherwise the key, unencrypted; an existing file
// is overwritten.
Status WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return Error::New("test CA: cannot write " + path);
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) return SSLError("write " + path);
  return base::Ok();
}

}  // namespace

// Owns both OpenSSL objects. The free functions accept null, so a CA abandoned halfway through
// Create is released correctly too.
struct TestCA::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Defined here because destroying the unique_ptr needs the full definition of Keys.
TestCA::~TestCA() = default;

Result<std::unique_ptr<TestCA>> TestCA::Create(const std::string& dir, const std::string& name,
                                               const std::string& file_stem) {
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->dir_ = dir;
  ca->keys_ = std::make_unique<Keys>();
  ca->keys_->key = NewKey();
  if (!ca->keys_->key) return SSLError("key");
  // The CA takes serial 1, so its first leaf gets 2. It is valid from one day ago for 3650 days
  // ahead.
  ZV_ASSIGN(ca->keys_->cert, MakeCert(ca->keys_->key, name, ca->serial_++, -86400, 3650L * 86400));
  X509* cert = ca->keys_->cert;
  // Self-signed: issuer and subject are the same name.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (!AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(cert, cert, NID_subject_key_identifier, "hash")) {
    return SSLError("CA extensions");
  }
  // Signing comes last because the signature covers the names and extensions set above. It returns
  // the signature's length, hence the test for 0.
  if (X509_sign(cert, ca->keys_->key, EVP_sha256()) == 0) return SSLError("sign CA");
  ca->cert_file_ = dir + "/" + file_stem + "-ca.crt";
  ZV_TRY(WritePEM(ca->cert_file_, cert, nullptr));
  return ca;
}

Result<IssuedCert> TestCA::Issue(const std::string& stem, const CertSpec& spec) {
  EVP_PKEY* key = NewKey();
  if (!key) return SSLError("key");
  // The certificate keeps its own reference to the key, so both guards can release theirs on every
  // return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  ZV_ASSIGN(X509 * cert, MakeCert(key, spec.common_name, serial_++, spec.not_before, spec.not_after));
  std::unique_ptr<X509, decltype(&X509_free)> cert_guard(cert, X509_free);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!AddExt(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert, keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(cert, keys_->cert, NID_ext_key_usage, spec.client ? "clientAuth" : "serverAuth") ||
      !AddExt(cert, keys_->cert, NID_authority_key_identifier, "keyid") ||
      (!san.empty() && !AddExt(cert, keys_->cert, NID_subject_alt_name, san))) {
    return SSLError("extensions");
  }
  const EVP_MD* md = EVP_get_digestbyname(spec.digest.c_str());
  if (!md) return Error::New("test CA: unknown digest " + spec.digest);
  if (X509_sign(cert, keys_->key, md) == 0) return SSLError("sign " + stem);

  IssuedCert out;
  out.cert_file = dir_ + "/" + stem + ".crt";
  out.key_file = dir_ + "/" + stem + ".key";
  ZV_TRY(WritePEM(out.cert_file, cert, nullptr));
  ZV_TRY(WritePEM(out.key_file, nullptr, key));
  // A null output pointer asks for the length alone. The second call writes the bytes and advances
  // the pointer it is given, so it gets `p` and not the string's own.
  int len = i2d_X509(cert, nullptr);
  out.der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(cert, &p);
  return out;
}

Result<CAAndCert> NewCAAndCert(const std::string& dir, const std::string& ca_name, const std::string& stem,
                               const CertSpec& spec) {
  CAAndCert out;
  ZV_ASSIGN(out.ca, TestCA::Create(dir, ca_name));
  ZV_ASSIGN(out.cert, out.ca->Issue(stem, spec));
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zivudez-test-XXXXXX";
  // mkdtemp fills in the X's in place. On failure the path stays empty, which the destructor takes
  // as nothing to remove.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error code, a failed removal is ignored instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zivudez::peers

namespace zivudez::peers {

namespace {

struct Spawned {
  int pid = -1;
  int in_fd = -1;   // write end of the child's standard input
  int out_fd = -1;  // read end of its merged output
};

// On success the caller must close both descriptors and reap the pid. An empty argv throws from
// at().
Result<Spawned> Spawn(const std::vector<std::string>& argv) {
  std::string path = FindProgram(argv.at(0));
  if (path.empty()) return Error::New(argv[0] + ": not installed");
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other programs; the copies dup2 makes in the child
  // lack the flag and survive its exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::New("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Error::New("pipe failed");
  }
  // Built before the fork, since allocating in the child of a threaded process could deadlock. The
  // pointers borrow from argv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child leads a process group of its own, so its descendants can be killed with it. A failed
  // exec shows up as exit status 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setpgid(0, 0);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Error::New("fork failed");
  }
  return Spawned{pid, in[1], out[0]};
}

// An exit gives its status and a signal its negated number: SIGKILL yields -9.
int WaitExit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> LftpCommand(const std::string& home, const std::string& script) {
  // env drops the XDG variables first, as they would take precedence over directories under HOME.
  return {"env",           "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", "-u",
          "XDG_CACHE_HOME", "HOME=" + home, "lftp", "-c", script};
}

std::string CopyForOtherUsers(const std::string& program, const std::string& dir) {
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  // The copy's permissions otherwise follow the source file, which may shut other users out.
  if (ec || ::chmod(copy.c_str(), 0755) != 0) return "";
  return copy;
}

std::string LogTail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Keeps the last 2000 bytes; a file that cannot be opened gives an empty string.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::milliseconds limit) {
  ZV_ASSIGN(Spawned child, Spawn(argv));
  std::string_view pending = input;
  // With nothing to send, closing at once lets the child see end of input.
  if (pending.empty()) {
    ::close(child.in_fd);
    child.in_fd = -1;
  }
  ProgramRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The whole group is killed, once; the loop then goes on to collect output still in the pipe.
    if (left.count() <= 0 && !killed) {
      ::kill(-child.pid, SIGKILL);
      killed = true;
    }
    // poll skips a negative descriptor and reports no events for it, so a closed input needs no
    // special case.
    struct pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.in_fd, POLLOUT, 0}};
    int rc = ::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (fds[1].revents) {
      ssize_t n = ::write(child.in_fd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if (n < 0 || pending.empty()) {
        ::close(child.in_fd);
        child.in_fd = -1;
      }
    }
    if (fds[0].revents) {
      char buf[4096];
      ssize_t n = ::read(child.out_fd, buf, sizeof buf);
      // End of output comes when the last holder of the pipe's write end has closed it.
      if (n <= 0) break;
      run.output.append(buf, static_cast<size_t>(n));
    }
    // A process that left the group may still hold the pipe open, so one silent second after the
    // kill ends the wait.
    if (rc == 0 && killed) break;
  }
  if (child.in_fd >= 0) ::close(child.in_fd);
  ::close(child.out_fd);
  run.status = WaitExit(child.pid);
  // A timeout is an error whatever the exit status, and carries the output so far.
  if (killed) return Error::New(argv[0] + ": still running after the time limit; output: " + run.output);
  return run;
}

Result<std::unique_ptr<OpenSSLServer>> OpenSSLServer::Start(const std::string& cert_file, const std::string& key_file,
                                                            const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_file,
                                   "-key",    key_file,   "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ZV_ASSIGN(Spawned child, Spawn(argv));
  ::close(child.in_fd);
  // The object takes over the pid and descriptor before anything can fail, so the error returns
  // below stop and reap the server through its destructor.
  std::unique_ptr<OpenSSLServer> server(new OpenSSLServer());
  server->pid_ = child.pid;
  server->out_fd_ = child.out_fd;

  // Read until the "ACCEPT 127.0.0.1:<port>" line.
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    size_t at = output.find("ACCEPT ");
    size_t eol = at == std::string::npos ? std::string::npos : output.find('\n', at);
    if (eol != std::string::npos) {
      server->address_ = output.substr(at + 7, eol - at - 7);
      server->port_ = server->address_.substr(server->address_.rfind(':') + 1);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd pfd = {child.out_fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      return Error::New("openssl s_server did not start: " + output);
    }
    char buf[1024];
    ssize_t n = ::read(child.out_fd, buf, sizeof buf);
    if (n <= 0) return Error::New("openssl s_server exited: " + output);
    output.append(buf, static_cast<size_t>(n));
  }
  int fd = child.out_fd;
  // Started once the address is known, so two readers never compete for the output. It captures
  // the descriptor by value and ends when a read returns no data.
  server->drain_ = std::jthread([fd] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  return server;
}

OpenSSLServer::~OpenSSLServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
  if (drain_.joinable()) drain_.join();  // the pipe has ended with the server
  // Closed after the join, so the thread cannot read from a descriptor number that has been
  // reused.
  if (out_fd_ >= 0) ::close(out_fd_);
}

}  // namespace zivudez::peers
