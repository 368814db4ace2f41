/*
 * Runs a private snmpd from a generated configuration and returns it once it has answered a
 * hand-encoded SNMP request. Start writes the optional script once, then for each attempt picks a
 * port, writes the configuration, spawns the daemon and probes it with Answers. Configuration,
 * state, pid file and log share one temporary directory, which has to outlast the daemon.
 * PassPersistRows builds a script text that fits the pass_script option.
 */
#include "tests/peers/snmpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace zivudez::peers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kEnv = "/usr/bin/env";

// The inner block closes the stream before the mode is set. chmod gives exactly `mode`, whatever
// the umask left on a newly created file.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// A v2c Get of sysUpTime.0 with `community` to `address`; true when any
// datagram comes back within 200 ms.
bool Answers(const std::string& address, int port, const std::string& community) {
  // The message is built from the inside out because each BER header holds the length of what
  // follows it. The explicit length 10 keeps the final zero byte, at which a plain C string would
  // end.
  const std::string oid("\x06\x08\x2b\x06\x01\x02\x01\x01\x03\x00", 10);
  // The 2 added to the length is the NULL value 05 00 after the OID: 10 + 2 = 12, so the whole
  // binding takes 14 bytes.
  const std::string binding = std::string("\x30") + static_cast<char>(oid.size() + 2) + oid + std::string("\x05\x00", 2);
  const std::string list = std::string("\x30") + static_cast<char>(binding.size()) + binding;
  const std::string pdu_body = std::string("\x02\x01\x01\x02\x01\x00\x02\x01\x00", 9) + list;
  const std::string pdu = std::string("\xa0") + static_cast<char>(pdu_body.size()) + pdu_body;
  const std::string body = std::string("\x02\x01\x01\x04", 4) + static_cast<char>(community.size()) + community + pdu;
  // One length byte in this short form reaches 127. With "public" the body is 4 + 1 + 6 + 27 = 38
  // bytes and the message 40; the body stays within 127 for a community of up to 95 characters.
  const std::string message = std::string("\x30") + static_cast<char>(body.size()) + body;

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  // connect on a UDP socket sends nothing, but it limits recv to this peer and lets a closed port
  // show up as a socket error. poll then returns early and recv fails, so the probe need not use
  // its full 200 ms.
  bool ok = ::inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
            ::send(fd, message.data(), message.size(), 0) == static_cast<ssize_t>(message.size());
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    ok = ::poll(&p, 1, 200) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return ok;
}

std::string Config(const SnmpdOptions& o, int port, const std::string& dir) {
  std::string addresses;
  for (const std::string& a : o.addresses) {
    if (!addresses.empty()) addresses += ",";
    addresses += "udp:" + a + ":" + std::to_string(port);
  }
  std::string conf = "agentAddress " + addresses + "\n";
  conf += "rocommunity " + o.community + " 127.0.0.0/8\n";
  if (!o.user.empty()) {
    conf += "createUser " + o.user + " SHA-256 \"" + o.auth_passphrase + "\" AES \"" + o.priv_passphrase + "\"\n";
    // "priv" makes snmpd refuse this user's requests unless they are both authenticated and
    // encrypted.
    conf += "rouser " + o.user + " priv\n";
  }
  for (const SnmpdObject& obj : o.objects) conf += "override " + obj.oid + " " + obj.type + " " + obj.value + "\n";
  if (!o.pass_script.empty()) conf += "pass_persist " + o.pass_oid + " " + dir + "/pass\n";
  return conf;
}

}  // namespace

std::unique_ptr<Snmpd> Snmpd::Start(std::string* why, const SnmpdOptions& options) {
  if (::access(kSnmpd, X_OK) != 0) {
    *why = std::string(kSnmpd) + " is not installed (Debian package snmpd)";
    return nullptr;
  }
  // The readiness probe uses addresses.front(), which needs a non-empty list.
  if (options.addresses.empty() || options.addresses.size() > 128) {
    *why = "one snmpd serves 1 to 128 addresses";
    return nullptr;
  }
  std::unique_ptr<Snmpd> s(new Snmpd());
  s->dir_ = std::make_unique<TempDir>();
  const std::string dir = s->dir_->path();
  // The script needs its execute bit because snmpd runs it by path. It does not depend on the
  // port, so it is written once, outside the retry loop.
  if (!options.pass_script.empty() && !WriteFile(dir + "/pass", options.pass_script, 0700)) {
    *why = "cannot write the pass_persist script";
    return nullptr;
  }
  const std::string log = dir + "/snmpd.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A free TCP port is very likely free for UDP too; snmpd exits when not.
    s->port_ = FreeLoopbackPort();
    if (!WriteFile(dir + "/snmpd.conf", Config(options, s->port_, dir), 0600)) {
      *why = "cannot write snmpd.conf";
      return nullptr;
    }
    // -f keeps snmpd in the foreground, so the spawned process remains the daemon itself. -C with
    // -c reads only the generated configuration, and the persistent directory keeps state out of
    // the system's own.
    s->daemon_ = Daemon::Spawn({kEnv, "SNMP_PERSISTENT_DIR=" + dir + "/state", kSnmpd, "-f", "-Lo", "-C", "-c",
                                dir + "/snmpd.conf", "-M", "/dev/null", "-p", dir + "/snmpd.pid"},
                               log, why);
    // A failed spawn ends the search at once; only a daemon that started but did not become ready
    // leads to another port.
    if (!s->daemon_) return nullptr;
    if (WaitReady(*s->daemon_, [&] { return Answers(options.addresses.front(), s->port_, options.community); }, 30s, log, why)) return s;
    s->daemon_.reset();
  }
  *why = "snmpd: " + *why;
  return nullptr;
}

// The daemon goes first, while the directory with its files still exists.
Snmpd::~Snmpd() { daemon_.reset(); }

std::string Snmpd::Log() const { return LogTail(dir_->path() + "/snmpd.log"); }

// OIDs are compared as lists of integers, so row 10 follows row 9. With three rows, GETNEXT on the
// root gives root.1, on root.2 gives root.3, and on root.3 gives NONE. With `repeat` a plain GET
// also gets root.1, whatever it asked for.
std::string PassPersistRows(const std::string& root, int rows, bool repeat) {
  // The script flushes after each command because Python buffers output to a pipe, and snmpd would
  // otherwise wait for the answer. A "set" reads its two further lines even though it refuses, so
  // that they are not taken for the next commands.
  return "#!/usr/bin/python3\n"
         "import sys\n"
         "ROOT = '" + root + "'\n"
         "ROWS = " + std::to_string(rows) + "\n"
         "REPEAT = " + (repeat ? "True" : "False") + "\n"
         "def key(oid):\n"
         "    return [int(p) for p in oid.strip('.').split('.') if p]\n"
         "def answer(oid):\n"
         "    print(oid); print('integer'); print('1')\n"
         "rootkey = key(ROOT)\n"
         "while True:\n"
         "    line = sys.stdin.readline()\n"
         "    if not line:\n"
         "        break\n"
         "    cmd = line.strip()\n"
         "    if cmd == 'PING':\n"
         "        print('PONG')\n"
         "    elif cmd in ('get', 'getnext'):\n"
         "        oid = sys.stdin.readline().strip()\n"
         "        k = key(oid)\n"
         "        if REPEAT:\n"
         "            answer(ROOT + '.1')\n"
         "        elif cmd == 'get':\n"
         "            if k[:-1] == rootkey and 1 <= k[-1] <= ROWS:\n"
         "                answer(oid)\n"
         "            else:\n"
         "                print('NONE')\n"
         "        else:\n"
         "            nxt = None\n"
         "            if k < rootkey:\n"
         "                nxt = 1\n"
         "            elif k[:len(rootkey)] == rootkey:\n"
         "                rest = k[len(rootkey):]\n"
         "                nxt = 1 if not rest else rest[0] + 1\n"
         "            if nxt is not None and nxt <= ROWS:\n"
         "                answer(ROOT + '.' + str(nxt))\n"
         "            else:\n"
         "                print('NONE')\n"
         "    elif cmd == 'set':\n"
         "        sys.stdin.readline(); sys.stdin.readline(); print('not-writable')\n"
         "    sys.stdout.flush()\n";
}

}  // namespace zivudez::peers
