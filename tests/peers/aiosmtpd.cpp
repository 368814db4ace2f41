/*
 * Runs an aiosmtpd server as a child process for tests, from a Python script written into a
 * private temporary directory, and reads back from files there what the server was sent. Start
 * checks the interpreter and the package, picks a port, spawns the script and waits for READY in
 * its log. The script appends commands to wire.log and writes one file per message; the reading
 * methods open those files afresh on each call, so the directory is the state the two processes
 * share.
 */
#include "tests/peers/aiosmtpd.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/peers/clamd.h"

namespace zivudez::peers {

namespace {

// Absolute because Spawn hands it to access and execve, and neither searches PATH.
constexpr const char* kPython = "/usr/bin/python3";

// The server: a Controller on the given port, an SMTP subclass that logs
// each command before handling it, a handler that keeps each message, and
// an authenticator for one account that refuses everything else (a refusal
// must be "handled=False", or the client is left waiting).
constexpr const char* kScript = R"PY(
import os, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

mode, port, cert, key, user, password, out = sys.argv[1:8]
port = int(port)
wire = open(os.path.join(out, "wire.log"), "a", buffering=1)
count = [0]
lock = threading.Lock()

class LoggingSMTP(SMTP):
    pass

def logged(name):
    original = getattr(SMTP, "smtp_" + name)
    async def method(self, arg):
        wire.write(name + ((" " + arg) if arg else "") + "\n")
        return await original(self, arg)
    return method

for name in ("EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT", "RSET", "NOOP"):
    setattr(LoggingSMTP, "smtp_" + name, logged(name))

class Keep:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            count[0] += 1
            name = os.path.join(out, "msg-%04d.eml" % count[0])
        with open(name + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(name + ".tmp", name)
        return "250 2.0.0 OK queued"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = user != "" and getattr(auth_data, "login", None) == user.encode() and \
        getattr(auth_data, "password", None) == password.encode()
    return AuthResult(success=True) if ok else AuthResult(success=False, handled=False)

class Server(Controller):
    def factory(self):
        return LoggingSMTP(self.handler, **self.SMTP_kwargs)

kwargs = dict(hostname="127.0.0.1", port=port, server_hostname="localhost", enable_SMTPUTF8=True,
              decode_data=False)
if user:
    kwargs["authenticator"] = authenticator
if mode != "plain":
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
if mode == "starttls":
    kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)
elif mode == "tls":
    # Implicit TLS does not count as TLS for AUTH in this version.
    kwargs.update(ssl_context=context, auth_require_tls=False)
else:
    kwargs.update(auth_require_tls=False)
controller = Server(Keep(), **kwargs)
controller.start()
print("READY", flush=True)
threading.Event().wait()
)PY";

// A file that cannot be opened reads as an empty string, so callers may poll before the server has
// created it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

std::unique_ptr<Aiosmtpd> Aiosmtpd::Start(const AiosmtpdOptions& options, std::string* why) {
  if (::access(kPython, X_OK) != 0) {
    *why = std::string(kPython) + " is not installed";
    return nullptr;
  }
  // Plain new because make_unique cannot reach the private constructor. From here on, each early
  // return destroys the object, which stops a daemon already started and drops the directory.
  std::unique_ptr<Aiosmtpd> s(new Aiosmtpd());
  s->dir_ = std::make_unique<TempDir>();
  if (s->dir_->path().empty()) {
    *why = "cannot make a temporary directory";
    return nullptr;
  }
  const std::string script = s->dir_->File("server.py");
  std::ofstream(script) << kScript;
  const std::string log = s->dir_->File("server.log");
  // The check that aiosmtpd is there, so a missing package says so.
  auto probe = RunProgram({kPython, "-c", "import aiosmtpd"}, "", std::chrono::seconds(20));
  if (!probe || probe->status != 0) {
    *why = "python3-aiosmtpd is not installed";
    return nullptr;
  }
  const char* mode = options.mode == AiosmtpdOptions::kStartTLS     ? "starttls"
                     : options.mode == AiosmtpdOptions::kImplicitTLS ? "tls"
                                                                     : "plain";
  // The controller connects to its own port when it starts, so it is given
  // a free port rather than 0.
  s->port_ = FreeLoopbackPort();
  // The order must match the script's sys.argv[1:8]. Empty options are still passed to hold their
  // places; an empty username leaves the server without an authenticator.
  s->daemon_ = Daemon::Spawn({kPython, script, mode, std::to_string(s->port_), options.cert_file, options.key_file,
                              options.username, options.password, s->dir_->path()},
                             log, why);
  if (!s->daemon_) return nullptr;
  // The script prints READY after controller.start() returns, so the port already accepts
  // connections when this succeeds.
  if (!WaitReady(*s->daemon_, [&] { return ReadText(log).find("READY") != std::string::npos; },
                 std::chrono::seconds(30), log, why))
    return nullptr;
  return s;
}

// Stops the server while its directory still exists, since members are destroyed after this body.
// It is defined here because Daemon is an incomplete type in the header.
Aiosmtpd::~Aiosmtpd() {
  if (daemon_) daemon_->Stop();
}

// The log is line buffered and written before a command is handled, so a command whose reply the
// client has seen is already listed.
std::vector<std::string> Aiosmtpd::Commands() const {
  std::vector<std::string> out;
  std::istringstream in(ReadText(dir_->File("wire.log")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> Aiosmtpd::Messages() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_->path(), ec)) {
    const std::string name = e.path().filename().string();
    // Both ends of the name are tested: msg-0001.eml.tmp is a message still being written, and the
    // script renames it once it is complete.
    if (name.rfind("msg-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".eml") names.push_back(name);
  }
  // Directory order is unspecified. The zero-padded number makes name order equal arrival order up
  // to msg-9999.eml.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(ReadText(dir_->File(n)));
  return out;
}

// Counts before looking at the clock, so n of 0 returns at once and even a zero limit gets one
// look.
bool Aiosmtpd::WaitMessages(size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Messages().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zivudez::peers
