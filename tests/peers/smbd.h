// A private Samba server for tests. Port 445 is fixed, so the server runs
// in a network namespace of its own, made by the fixture with "ip netns";
// a test thread enters the namespace to reach it on 127.0.0.1 (programs it
// starts, smbclient among them, inherit the namespace). State, lock, cache,
// pid and password files live in the fixture's temporary directory; the
// one printable share, SMB3-encrypted, copies each spooled job into an
// output directory. Stopped by process id when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

// The identity of a network namespace: its file in the namespace file
// system, as /proc/PID/ns/net shows it for each process inside.
struct NetNamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Processes inside the namespace, other than this test process.
std::vector<pid_t> ProcessesIn(const NetNamespaceId& id);

// Ends every process inside the namespace (other than this one): SIGTERM,
// then SIGKILL to whatever is still there a few seconds later.
void EndProcessesIn(const NetNamespaceId& id);

// A network namespace with its loopback interface up. When the object goes,
// every process still inside it is ended and the namespace deleted.
class NetNamespace {
 public:
  static base::Result<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  const std::string& name() const { return name_; }
  const NetNamespaceId& id() const { return id_; }

  // While it lives, the calling thread is inside the namespace.
  class Inside {
   public:
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    friend class NetNamespace;
    explicit Inside(int home) : home_(home) {}
    int home_;
  };
  base::Result<std::unique_ptr<Inside>> Enter() const;

 private:
  NetNamespace() = default;
  std::string name_;
  NetNamespaceId id_;
};

struct SmbdOptions {
  bool encrypt = true;  // "server smb encrypt = required", else off
  // The share's print command in smb.conf syntax (%s the spool file); empty:
  // copy the job into the output directory and remove the spool file.
  std::string print_command;
  // The account the share works as ("force user"), so that the print
  // command runs as it; empty: the signed-in user. The fixture's
  // directory is then open for others to pass through.
  std::string force_user;
};

class Smbd {
 public:
  // Starts smbd inside `ns` and waits until it accepts on 127.0.0.1:445.
  static base::Result<std::unique_ptr<Smbd>> Start(const NetNamespace& ns, const SmbdOptions& options = {});
  // Stops smbd, then everything else in the namespace: smbd starts its RPC
  // helpers (samba-dcerpcd and the workers under it) in sessions of their
  // own, out of reach of smbd's process group.
  ~Smbd();

  const std::string& user() const { return user_; }  // an account of the system, with its SMB password
  const std::string& password() const { return password_; }
  std::string share() const { return "print1"; }
  // Where the share spools its jobs (mode 1777).
  std::string spool_dir() const { return dir_.path() + "/spool"; }
  // The documents the share printed, in no particular order.
  std::vector<std::string> Printed() const;

 private:
  Smbd() = default;
  TempDir dir_;
  NetNamespaceId ns_;
  std::unique_ptr<Daemon> daemon_;
  std::string user_;
  std::string password_ = "Zv-test-Pass-71";
};

// In a GoogleTest body: skips (or fails under CI=true) when the machine
// cannot run the Samba server fixture (programs missing, or not root).
#define ZV_REQUIRE_SMBD()                                                                  \
  do {                                                                                     \
    ZV_REQUIRE_PROGRAM("smbd");                                                            \
    ZV_REQUIRE_PROGRAM("smbclient");                                                       \
    ZV_REQUIRE_PROGRAM("ip");                                                              \
    ZV_REQUIRE_ROOT("a network namespace");                                                \
  } while (0)

}  // namespace zivudez::peers
