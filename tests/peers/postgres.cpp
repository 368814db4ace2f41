/*
 * Keeps one PostgreSQL server for the whole test process, made on the first call of Shared and
 * stopped by an exit handler. Init prepares a directory, certificates and a database cluster, then
 * tries ports until Start reports a server that is really its own. Tests are kept apart by
 * databases from NewDatabase, not by servers. Halt, Resume and Restart keep the directory and the
 * port, so connection strings stay valid across them. They take mu_ and then call Start and Stop,
 * which do not lock; Init needs no lock, as it runs before the object is handed out.
 */
#include "tests/peers/postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace zivudez::peers {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// Whom a child runs as. Without switch_user it keeps the caller's account, and uid and gid are
// ignored.
struct Identity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool pdeathsig = false;
};

// Starts `argv` with a fixed environment, output to `log`, as the given
// identity. Returns the process id or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, const Identity& who) {
  // The argument array is built before the fork, because the child of a process with several
  // threads should not allocate memory. The pointers refer to strings in argv, which outlives the
  // call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char env_path[] = "PATH=/usr/bin:/bin";
  static char env_lang[] = "LC_ALL=C";
  char* env[] = {env_path, env_lang, nullptr};
  // Appending lets several setup commands, and each restart of the server, share one log.
  // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes at 1 and 2 stay open.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  if (who.switch_user && fchown(out, who.uid, who.gid) != 0) {
    close(out);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A blocked signal mask and ignored signals survive execve, so the child resets them; the
    // server depends on signals to shut down.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    // In a process group of its own, the server does not get the interrupt that Ctrl-C in a
    // terminal sends to the tests.
    setpgid(0, 0);
    if (who.switch_user) {
      // The user id goes last: after setuid the process may no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(126);
    }
    // The server must not outlive a test process that dies without running
    // its exit handlers.
    if (who.pdeathsig) {
      // This has to follow setuid, since a change of credentials clears the setting. If the parent
      // died before this call, no signal would come, which the getppid comparison catches. SIGQUIT
      // makes PostgreSQL exit at once, without a checkpoint.
      prctl(PR_SET_PDEATHSIG, SIGQUIT);
      if (getppid() != parent) _exit(126);
    }
    execve(args[0], args.data(), env);
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  close(out);
  return pid;
}

bool Run(const std::vector<std::string>& argv, const std::string& log, const Identity& who, std::string* why) {
  const pid_t pid = Spawn(argv, log, who);
  if (pid < 0) {
    *why = "cannot start " + argv[0];
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal counts as failed too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = argv[0] + " failed: " + LogTail(log);
  return false;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Signal 0 only tests for existence. An error other than ESRCH, such as EPERM for another
// account's process, still means that it exists. Zero and negative ids would address process
// groups, so they count as not alive.
bool Alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

// Removes what test processes that died without their exit handlers left
// in `tmp`: directories named after a process that is gone, whose server
// is gone too.
void RemoveStale(const std::string& tmp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    long owner = 0;
    // "zivudez-pg-4242-Ab12Cd" yields owner 4242; names that do not fit are left alone.
    if (name.rfind("zivudez-pg-", 0) != 0 || std::sscanf(name.c_str(), "zivudez-pg-%ld-", &owner) != 1) continue;
    if (Alive(owner)) continue;
    long server = 0;
    // The first line of postmaster.pid is the server's process id. With no such file, server stays
    // 0, which Alive reports as gone.
    if (FILE* f = std::fopen((entry.path() / "data/postmaster.pid").c_str(), "r")) {
      if (std::fscanf(f, "%ld", &server) != 1) server = 0;
      std::fclose(f);
    }
    if (Alive(server)) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// Both are written only inside the call_once in Shared, so callers that return from it can read
// them without a lock.
Postgres* g_server = nullptr;
std::string g_why;

}  // namespace

Postgres* Postgres::Shared(std::string* why) {
  static std::once_flag once;
  // A failed Init also uses up the flag: later callers get nullptr and the same g_why at once,
  // with no second attempt.
  std::call_once(once, [] {
    auto* pg = new Postgres();  // lives until exit; StopAtExit cleans up
    if (pg->Init(&g_why)) {
      g_server = pg;
      std::atexit(StopAtExit);
    } else {
      if (!pg->dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(pg->dir_, ec);
      }
      delete pg;
    }
  });
  if (g_server == nullptr && why != nullptr) *why = g_why;
  return g_server;
}

bool Postgres::Init(std::string* why) {
  // The tools are checked before anything is created, so a machine without them is left unchanged.
  for (const char* tool : {"initdb", "postgres"}) {
    if (access((std::string(kBin) + "/" + tool).c_str(), X_OK) != 0) {
      *why = std::string("PostgreSQL 15 is not installed (") + kBin + "/" + tool + " missing)";
      return false;
    }
  }
  if (access("/usr/bin/openssl", X_OK) != 0) {
    *why = "openssl CLI missing (needed for the test CA)";
    return false;
  }
  // PostgreSQL refuses to run as root: switch to its own account.
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) pw = getpwnam("nobody");
    if (pw == nullptr) {
      *why = "running as root and neither a postgres nor a nobody account exists";
      return false;
    }
    switch_user_ = true;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  // The parent-death signal fires when the thread that forked ends, not the process. A server
  // started from a worker thread would be killed as that thread finished, so Start asks for the
  // signal only if this is the main thread, whose thread id equals the process id.
  main_thread_ = syscall(SYS_gettid) == getpid();

  const char* env_tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string tmp = env_tmp != nullptr && *env_tmp != '\0' ? env_tmp : "/tmp";
  RemoveStale(tmp);
  // RemoveStale in a later process reads the id back from this name. mkdtemp replaces the X's in
  // place, so pattern then holds the real path.
  std::string pattern = tmp + "/zivudez-pg-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "mkdtemp: " + std::string(strerror(errno));
    return false;
  }
  dir_ = pattern;
  // mkdtemp leaves the directory open to its owner only, so the server's account must own it to
  // get in.
  if (switch_user_ && chown(dir_.c_str(), uid_, gid_) != 0) {
    *why = "chown " + dir_ + ": " + strerror(errno);
    return false;
  }
  const Identity me{};
  const Identity server{switch_user_, uid_, gid_, false};
  const std::string log = dir_ + "/setup.log";

  // The test CA and a server certificate naming both listen addresses.
  const std::string openssl = "/usr/bin/openssl";
  if (!WriteText(dir_ + "/server.ext",
                 "subjectAltName=IP:127.0.0.2,IP:127.0.0.1,DNS:localhost\n"
                 "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")) {
    *why = "cannot write " + dir_ + "/server.ext";
    return false;
  }
  // The commands build on each other: a self-signed CA, then a server key and request, then the
  // certificate signed by that CA. The address list comes from server.ext at the signing step,
  // because openssl x509 does not take extensions from the request by default.
  if (!Run({openssl, "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.crt", "-days", "3", "-subj", "/CN=Zivudez test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
           log, me, why) ||
      !Run({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=127.0.0.2"},
           log, me, why) ||
      !Run({openssl, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.crt", "-CAkey", dir_ + "/ca.key",
            "-CAcreateserial", "-out", dir_ + "/server.crt", "-days", "3", "-extfile", dir_ + "/server.ext"},
           log, me, why)) {
    return false;
  }
  // PostgreSQL refuses a private key that it does not own and that others may read. The CA's key
  // stays with the test's account.
  for (const char* f : {"/server.key", "/server.crt"}) {
    const std::string path = dir_ + f;
    if ((switch_user_ && chown(path.c_str(), uid_, gid_) != 0) || chmod(path.c_str(), 0600) != 0) {
      *why = "cannot hand " + path + " to the server account";
      return false;
    }
  }

  // initdb runs as the server's account, since it refuses root and the server must own its data.
  // -N skips syncing to disk for this step only, and the C locale makes sorting the same on each
  // machine.
  if (!Run({std::string(kBin) + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-N", "-E", "UTF8",
            "--locale=C"},
           dir_ + "/initdb.log", server, why)) {
    return false;
  }
  // Loopback and socket clients only (a session to 127.0.0.2 also comes
  // from 127.0.0.1, so the TLS rule for that address is the client's).
  if (!WriteText(dir_ + "/data/pg_hba.conf",
                 "local all all trust\nhost all all 127.0.0.1/32 trust\nhost all all 127.0.0.2/32 trust\n")) {
    *why = "cannot write pg_hba.conf";
    return false;
  }
  // Another process may take the port between the check and the server's bind, so up to five ports
  // are tried. On failure *why holds the reason of the last attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort({"127.0.0.1", "127.0.0.2"});
    if (Start(why)) return true;
  }
  return false;
}

// Starts the server on port_ and waits until it accepts connections. Its
// log syncs and page writes keep the server's defaults (fsync,
// full_page_writes and synchronous_commit on), which the daemon requires and
// the durability tests rely on.
bool Postgres::Start(std::string* why) {
  const std::string log = dir_ + "/server.log";
  const Identity server{switch_user_, uid_, gid_, main_thread_};
  // Settings on the command line override postgresql.conf, so the port can change between attempts
  // without rewriting a file. With the log collector off, messages go to standard error and so to
  // server.log.
  pid_ = Spawn({std::string(kBin) + "/postgres", "-D", dir_ + "/data", "-c", "listen_addresses=127.0.0.1,127.0.0.2",
                "-c", "port=" + std::to_string(port_), "-c", "unix_socket_directories=" + dir_, "-c", "ssl=on", "-c",
                "ssl_cert_file=" + dir_ + "/server.crt", "-c", "ssl_key_file=" + dir_ + "/server.key", "-c",
                "max_connections=200", "-c", "shared_buffers=16MB", "-c", "logging_collector=off"},
               log, server);
  if (pid_ < 0) {
    *why = "cannot start postgres";
    return false;
  }
  // Its own socket directory tells this server from another one (of a test
  // run beside this one) that took the same port meanwhile.
  const std::string ping = SocketDSN("postgres") + " connect_timeout=2";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // PQping also answers while the server is still starting up and rejecting sessions; that is not
  // PQPING_OK, so the loop goes round again.
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(ping.c_str()) == PQPING_OK) {
      if (ListensOnItsPort(why)) return true;
      // The server has to be gone before the next attempt, because two servers cannot share a data
      // directory.
      Stop();
      return false;
    }
    int status = 0;
    // Notices an early exit at once instead of after 60 s. The call also reaps the process, so
    // pid_ is cleared lest Stop signal an id that may since belong to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "postgres exited at start: " + LogTail(log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  *why = "postgres did not accept connections within 60 s: " + LogTail(log);
  return false;
}

// Whether the server of this data directory is the one that answers on
// both listen addresses at port_: one that could not bind an address (its
// port taken between FreeLoopbackPort and its start) goes on with the other.
bool Postgres::ListensOnItsPort(std::string* why) const {
  std::error_code ec;
  // Both paths are resolved before they are compared, so a temporary directory reached through a
  // symbolic link still matches.
  const std::filesystem::path mine = std::filesystem::weakly_canonical(dir_ + "/data", ec);
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    const std::string dsn = std::string("host=") + host + " port=" + std::to_string(port_) +
                            " dbname=postgres user=postgres sslmode=disable connect_timeout=60";
    PGconn* conn = PQconnectdb(dsn.c_str());
    std::string answered;
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* res = PQexec(conn, "SHOW data_directory");
      if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) answered = PQgetvalue(res, 0, 0);
      PQclear(res);
    }
    PQfinish(conn);
    // An empty answer covers a refused connection as well as a failed query.
    if (answered.empty() || std::filesystem::weakly_canonical(answered, ec) != mine) {
      *why = std::string("port ") + std::to_string(port_) + " on " + host + " is not this server's" +
             (answered.empty() ? "" : " (" + answered + " answered)");
      return false;
    }
  }
  return true;
}

// Does nothing when no server runs, so Halt twice in a row is fine. The wait has no time limit: on
// return the process is gone and its data directory is free for the next start.
void Postgres::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);  // fast shutdown: cut the sessions, checkpoint, exit
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Postgres::StopAtExit() {
  Postgres* pg = g_server;
  if (pg == nullptr) return;
  std::lock_guard lock(pg->mu_);
  pg->Stop();
  std::error_code ec;
  // The files go only after the server has exited. The object itself is not deleted, so pointers
  // to it stay valid during exit.
  std::filesystem::remove_all(pg->dir_, ec);
}

void Postgres::Restart() {
  std::lock_guard lock(mu_);
  Stop();
  std::string why;
  // A failed start is recorded as a test failure and leaves pid_ at -1, so a later Resume can try
  // again.
  if (!Start(&why)) ADD_FAILURE() << "PostgreSQL restart: " << why;
}

void Postgres::Halt() {
  std::lock_guard lock(mu_);
  Stop();
}

bool Postgres::Resume(std::string* why) {
  std::lock_guard lock(mu_);
  // With a server already running this returns true and leaves *why untouched.
  return pid_ > 0 || Start(why);
}

std::string Postgres::NewDatabase() {
  std::string name;
  {
    // The lock covers just the counter, so several threads can create databases at the same time
    // under different names.
    std::lock_guard lock(mu_);
    name = "zivudez_test_" + std::to_string(++databases_);
  }
  PGconn* conn = PQconnectdb(SocketDSN("postgres").c_str());  // from any network namespace
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "connect to PostgreSQL: " << PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) ADD_FAILURE() << "CREATE DATABASE: " << PQerrorMessage(conn);
    PQclear(res);
  }
  PQfinish(conn);
  // The name is returned even when creation failed; the recorded test failure is the only sign of
  // that.
  return name;
}

std::string Postgres::LocalDSN(const std::string& db) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db + " user=postgres sslmode=disable";
}

// libpq takes a host that starts with a slash as a socket directory. The port is still needed, as
// it is part of the socket's file name.
std::string Postgres::SocketDSN(const std::string& db) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=" + db + " user=postgres";
}

std::string Postgres::VerifiedDSN(const std::string& db) const {
  return "host=127.0.0.2 port=" + std::to_string(port_) + " dbname=" + db +
         " user=postgres sslmode=verify-full sslrootcert=" + ca_file();
}

}  // namespace zivudez::peers
