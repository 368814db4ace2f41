/*
 * Runs rsyslogd as a child process that turns received syslog messages into lines of a file tests
 * can read. Start checks what is installed, writes the configuration into a temporary directory
 * and hands over to Launch, which spawns the daemon and waits for its port. Tests then send to
 * Endpoint and poll the output file through WaitLines. Restart goes through Launch again, so
 * configuration, port and collected lines carry over.
 */
#include "tests/peers/rsyslog.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/peers/clamd.h"

namespace zivudez::peers {

namespace {

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, so Lines returns nothing before the first message
  // has created it.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Rsyslog> Rsyslog::Start(const RsyslogOptions& options, std::string* why) {
  if (::access(kRsyslogd, X_OK) != 0) {
    *why = "rsyslog is not installed";
    return nullptr;
  }
  if (options.tls && ::access("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so", R_OK) != 0) {
    *why = "rsyslog-openssl is not installed";
    return nullptr;
  }
  std::unique_ptr<Rsyslog> r(new Rsyslog());
  r->options_ = options;
  r->dir_ = std::make_unique<TempDir>();
  // Chosen once and written into the configuration, so Endpoint stays valid across Restart.
  r->port_ = FreeLoopbackPort();
  std::ostringstream conf;
  // The parenthesis stays open because the TLS settings belong to the same global() statement; it
  // is closed after the branch.
  conf << "global(workDirectory=\"" << r->dir_->path() << "\" maxMessageSize=\"256k\"";
  if (options.tls) {
    conf << " DefaultNetstreamDriverCAFile=\"" << options.ca_file << "\" DefaultNetstreamDriverCertFile=\""
         << options.cert_file << "\" DefaultNetstreamDriverKeyFile=\"" << options.key_file << "\"";
  }
  conf << ")\n";
  conf << "template(name=\"fields\" type=\"string\" string=\"PRI=%pri% VER=%protocol-version% "
          "TS=%timereported:::date-rfc3339% HOST=%hostname% APP=%app-name% PROCID=%procid% MSGID=%msgid% "
          "SD=%structured-data% MSG=%msg%\\n\")\n";
  conf << "ruleset(name=\"siem\") { action(type=\"omfile\" file=\"" << r->dir_->File("messages.log")
       << "\" template=\"fields\") }\n";
  if (options.tls) {
    conf << "module(load=\"imtcp\" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" "
            "StreamDriver.AuthMode=\"anon\")\n"
         << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << r->port_ << "\" ruleset=\"siem\")\n";
  } else {
    conf << "module(load=\"imptcp\")\n"
         << "input(type=\"imptcp\" address=\"127.0.0.1\" port=\"" << r->port_
         << "\" SupportOctetCountedFraming=\"on\" ruleset=\"siem\")\n";
  }
  // The temporary stream is flushed and closed at the end of this statement, before Launch lets
  // rsyslogd read the file.
  std::ofstream(r->dir_->File("rsyslog.conf")) << conf.str();
  // On failure r is destroyed here, which stops a daemon that was spawned but never became ready.
  if (!r->Launch(why)) return nullptr;
  return r;
}

bool Rsyslog::Launch(std::string* why) {
  const std::string log = dir_->File("rsyslogd.out");
  daemon_ = Daemon::Spawn({kRsyslogd, "-n", "-f", dir_->File("rsyslog.conf"), "-i", dir_->File("rsyslogd.pid")}, log,
                          why);
  if (!daemon_) return false;
  return WaitReady(*daemon_, [this] { return Accepts(port_); }, std::chrono::seconds(30), log, why);
}

Rsyslog::~Rsyslog() { Stop(); }

std::string Rsyslog::Endpoint() const {
  return (options_.tls ? "tls://localhost:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> Rsyslog::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir_->File("messages.log")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The file is read before the clock is checked, so even a zero limit gets one look. With a limit
// of 50 ms, reads fall at roughly 0, 20, 40 and 60 ms, and the last one ends the wait if lines are
// still short.
bool Rsyslog::WaitLines(size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Lines().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // omfile gives no signal to wait on; the file is looked at again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Rsyslog::Stop() {
  if (daemon_) daemon_->Stop();
  // Dropping the handle makes a second call harmless, as when the destructor follows an explicit
  // Stop. The directory is kept, so Lines and Log still work.
  daemon_.reset();
}

bool Rsyslog::Restart(std::string* why) {
  Stop();
  return Launch(why);
}

std::string Rsyslog::Log() const { return LogTail(dir_->File("rsyslogd.out")); }

}  // namespace zivudez::peers
