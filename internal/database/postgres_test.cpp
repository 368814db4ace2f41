// The PostgreSQL back end against a real server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "internal/database/backend.h"
#include "internal/database/database.h"
#include "platform/base/log.h"
#include "tests/peers/postgres.h"

namespace zivudez::database {
namespace {

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZIVUDEZ_REQUIRE_POSTGRES(pg_);
    name_ = pg_->NewDatabase();
  }
  std::unique_ptr<DB> MustOpen(const std::string& dsn, const std::string& schema = "zivudez_queue") {
    auto db = Open("", dsn, schema);
    EXPECT_TRUE(db) << dsn << ": " << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  peers::Postgres* pg_ = nullptr;
  std::string name_;
};

TEST_F(PostgresTest, WorksInsideItsSchema) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Postgres());
  std::string schema;
  ASSERT_TRUE(db->QueryRowContext(base::Background(), "SELECT current_schema()").Scan(&schema));
  EXPECT_EQ(schema, "zivudez_queue");
  ASSERT_TRUE(db->Exec("CREATE TABLE t(n INTEGER)"));
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRowContext(base::Background(),
                                  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=? AND table_name=?",
                                  {"zivudez_queue", "t"})
                  .Scan(&n));
  EXPECT_EQ(n, 1);
  // The scan store's schema beside it, in the same database.
  auto scans = MustOpen(pg_->LocalDSN(name_), "zivudez_scans");
  ASSERT_TRUE(scans);
  ASSERT_TRUE(scans->Exec("CREATE TABLE t(x TEXT)"));
}

TEST_F(PostgresTest, TLSRuleOnTheWire) {
  // 127.0.0.2 is not one of the local names: only verify-full passes.
  auto verified = MustOpen(pg_->VerifiedDSN(name_));
  ASSERT_TRUE(verified);
  bool ssl = false;
  ASSERT_TRUE(verified->QueryRowContext(base::Background(), "SELECT ssl FROM pg_stat_ssl WHERE pid=pg_backend_pid()")
                  .Scan(&ssl));
  EXPECT_TRUE(ssl);

  const std::string base = "host=127.0.0.2 port=" + std::to_string(pg_->port()) + " dbname=" + name_ + " user=postgres";
  for (const char* mode : {"disable", "prefer", "require", "verify-ca"}) {
    auto db = Open("", base + " sslmode=" + mode + " sslrootcert=" + pg_->ca_file(), "zivudez_queue");
    ASSERT_FALSE(db) << mode;
    EXPECT_EQ(db.error().message(), "remote PostgreSQL requires sslmode=verify-full") << mode;
  }
  // verify-full without sslrootcert trusts the system store, which does not
  // know the test CA.
  auto system = Open("", base + " sslmode=verify-full", "zivudez_queue");
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().message(), "PostgreSQL connection failed (check DSN and server)");
  EXPECT_NE(system.error().cause().message().find("certificate verify failed"), std::string::npos)
      << system.error().cause().message();
}

TEST_F(PostgresTest, IgnoresPGSERVICE) {
  // libpq would look the service up and fail (or take settings from it).
  setenv("PGSERVICE", "zivudez-no-such-service", 1);
  auto db = MustOpen(pg_->LocalDSN(name_));
  EXPECT_TRUE(db);
  EXPECT_EQ(std::getenv("PGSERVICE"), nullptr);
  unsetenv("PGSERVICE");
}

TEST_F(PostgresTest, ConnectionFailureText) {
  auto db = Open("", "host=127.0.0.1 port=1 dbname=x user=postgres sslmode=disable", "zivudez_queue");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "PostgreSQL connection failed (check DSN and server)");
}

TEST_F(PostgresTest, InstanceLockIsExclusiveAcrossSchemas) {
  auto first = MustOpen(pg_->LocalDSN(name_));
  auto second = MustOpen(pg_->LocalDSN(name_), "zivudez_scans");
  ASSERT_TRUE(first && second);
  auto unlock = first->LockInstance(base::Background());
  ASSERT_TRUE(unlock) << unlock.error().message();
  EXPECT_TRUE(first->InstanceLockHeld());
  auto refused = second->LockInstance(base::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "PostgreSQL installation is already in use");
  EXPECT_FALSE(second->InstanceLockHeld());
  (*unlock)();
  EXPECT_FALSE(first->InstanceLockHeld());
  auto next = second->LockInstance(base::Background());
  ASSERT_TRUE(next) << next.error().message();
  (*next)();
  // No connection to be had: the lock's text, with the cause kept.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto no_conn = first->LockInstance(done);
  ASSERT_FALSE(no_conn);
  EXPECT_EQ(no_conn.error().message(), "PostgreSQL installation is already in use");
  EXPECT_TRUE(base::Is(no_conn.error(), base::ErrCanceled));
}

TEST_F(PostgresTest, LockCheckRetakesTheLockAfterARestart) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logged.emplace_back(line);
  });
  auto db = MustOpen(pg_->LocalDSN(name_));
  auto rival = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db && rival);
  auto unlock = db->LockInstance(base::Background());
  ASSERT_TRUE(unlock);
  ASSERT_TRUE(db->CheckInstanceLock(base::Background()));

  pg_->Restart();
  // Another daemon gets in first: the check reports the loss, once to the
  // watcher, naming the session that holds the lock now.
  std::vector<std::string> taken;
  db->OnInstanceTaken([&](const base::Error& err) { taken.push_back(err.message()); });
  auto rival_unlock = rival->LockInstance(base::Background());
  ASSERT_TRUE(rival_unlock) << rival_unlock.error().message();
  auto lost = db->CheckInstanceLock(base::Background());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrInstanceInUse)) << lost.error().message();
  EXPECT_NE(lost.error().message().find("held by \"database_pg_test pid " + std::to_string(::getpid()) + " on "),
            std::string::npos)
      << lost.error().message();
  EXPECT_FALSE(db->InstanceLockHeld());
  EXPECT_FALSE(db->CheckInstanceLock(base::Background()));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], lost.error().message());
  (*rival_unlock)();
  // Free again: the next check takes it back.
  ASSERT_TRUE(db->CheckInstanceLock(base::Background()));
  EXPECT_TRUE(db->InstanceLockHeld());
  EXPECT_FALSE(rival->LockInstance(base::Background()));
  // The pool recovered from the restart as well.
  ASSERT_TRUE(db->Exec("SELECT 1"));
  (*unlock)();
  base::log::SetSink(nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("level=ERROR msg=\"PostgreSQL instance lock lost"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("msg=\"PostgreSQL instance lock taken again\""), std::string::npos) << logged[1];
}

TEST_F(PostgresTest, WatcherNoticesARestart) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  base::log::SetSink([](std::string_view) {});
  auto unlock = db->LockInstance(base::Background());
  ASSERT_TRUE(unlock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread watcher([&, ctx = ctx] { db->WatchInstanceLock(ctx, std::chrono::milliseconds(20)); });
  pg_->Restart();
  // Poll the flag through the loss and back, bounded by a deadline.
  auto probe = MustOpen(pg_->LocalDSN(name_));
  const auto deadline = base::Clock::now() + std::chrono::seconds(20);
  bool retaken = false;
  while (base::Clock::now() < deadline && !retaken) {
    auto held_elsewhere = probe->LockInstance(base::Background());
    if (held_elsewhere) {
      (*held_elsewhere)();  // the watcher has not retaken it yet
    } else {
      retaken = db->InstanceLockHeld();
    }
    base::SleepFor(base::Background(), std::chrono::milliseconds(10));
  }
  cancel();
  watcher.join();
  base::log::SetSink(nullptr);
  EXPECT_TRUE(retaken);
  (*unlock)();
}

TEST_F(PostgresTest, PoolKeepsToTwentyConnections) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  std::vector<Rows> open;
  for (int i = 0; i < 20; ++i) {
    auto rows = db->QueryContext(base::Background(), "SELECT generate_series(1, 3)");
    ASSERT_TRUE(rows) << i << ": " << rows.error().message();
    open.push_back(std::move(*rows));
  }
  int64_t backends = 0;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    auto waited = db->QueryContext(ctx, "SELECT 1");
    cancel();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded)) << waited.error().message();
  }
  open.pop_back();
  ASSERT_TRUE(db->QueryRowContext(base::Background(),
                                  "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database()")
                  .Scan(&backends));
  EXPECT_EQ(backends, 20);
  // Back in the pool, five stay open once the others have gone unused for
  // a while.
  open.clear();
  const auto deadline = base::Clock::now() + std::chrono::seconds(60);
  do {
    ASSERT_TRUE(db->QueryRowContext(base::Background(),
                                    "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database()")
                    .Scan(&backends));
  } while (backends != 5 && base::Clock::now() < deadline);
  EXPECT_EQ(backends, 5);
}

TEST_F(PostgresTest, PoolReusesItsConnectionsBeyondTheIdleLimit) {
  // Sixteen tasks at once, round after round: each round needs sixteen
  // connections, eleven more than the idle limit. A pool that closed those
  // eleven as they came back would meet every round with new server
  // processes. The surplus time is long here so that no round outlasts it.
  PoolLimits limits;
  limits.surplus_idle = std::chrono::hours(1);
  auto backend = OpenPostgres(pg_->LocalDSN(name_), "zivudez_queue", limits);
  ASSERT_TRUE(backend) << backend.error().message();
  DB db(std::move(*backend), true);
  constexpr int kTasks = 16, kRounds = 5;
  std::barrier all_in(kTasks);
  std::mutex mu;
  std::set<int64_t> backends;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          int64_t pid = 0;
          auto tx = db.Begin();
          if (!tx || !tx->QueryRowContext(base::Background(), "SELECT pg_backend_pid()").Scan(&pid)) ++failures;
          // Every task holds its connection before any gives one back.
          all_in.arrive_and_wait();
          if (tx && !tx->Commit()) ++failures;
          {
            std::lock_guard lock(mu);
            backends.insert(pid);
          }
          all_in.arrive_and_wait();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(backends.size(), static_cast<size_t>(kTasks));
  db.Close();
}

TEST_F(PostgresTest, FailedStatementMakesCommitFail) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(n INTEGER PRIMARY KEY)"));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(1)"));
  EXPECT_FALSE(tx->Exec("INSERT INTO t(n) VALUES(1)"));
  auto commit = tx->Commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "sql: commit unexpectedly resulted in rollback");
  int64_t n = -1;
  ASSERT_TRUE(db->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").Scan(&n));
  EXPECT_EQ(n, 0);
}

// Every connection commits synchronously, whatever the DSN's options ask.
TEST_F(PostgresTest, CommitsWaitForTheLogWhateverTheDSNAsks) {
  auto db = MustOpen(pg_->LocalDSN(name_) + " options='-c synchronous_commit=off'");
  ASSERT_TRUE(db);
  std::string setting;
  ASSERT_TRUE(db->QueryRowContext(base::Background(), "SHOW synchronous_commit").Scan(&setting));
  EXPECT_EQ(setting, "on");
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->QueryRowContext(base::Background(), "SHOW synchronous_commit").Scan(&setting));
  EXPECT_EQ(setting, "on");
}

// A server that would lose or tear answered commits in a crash is refused
// at open, with the setting named.
TEST_F(PostgresTest, OpenRefusesAServerThatDoesNotKeepItsCommits) {
  PGconn* admin = PQconnectdb(pg_->SocketDSN("postgres").c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  auto run = [&](const std::string& sql) {
    PGresult* res = PQexec(admin, sql.c_str());
    EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(admin);
    PQclear(res);
  };
  // The server reloads its files on its own time: wait until a new session
  // sees the setting.
  auto wait_for = [&](const std::string& name, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      PGconn* probe = PQconnectdb(pg_->SocketDSN("postgres").c_str());
      PGresult* res = PQexec(probe, ("SHOW " + name).c_str());
      const bool seen = PQresultStatus(res) == PGRES_TUPLES_OK && PQgetvalue(res, 0, 0) == want;
      PQclear(res);
      PQfinish(probe);
      if (seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  for (const std::string name : {"fsync", "full_page_writes"}) {
    SCOPED_TRACE(name);
    run("ALTER SYSTEM SET " + name + " = off");
    run("SELECT pg_reload_conf()");
    ASSERT_TRUE(wait_for(name, "off"));
    auto db = Open("", pg_->LocalDSN(name_), "zivudez_queue");
    run("ALTER SYSTEM RESET " + name);
    run("SELECT pg_reload_conf()");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(),
              "PostgreSQL runs with " + name + "=off; accepted jobs would not survive a server crash");
    ASSERT_TRUE(wait_for(name, "on"));
  }
  PQfinish(admin);
  EXPECT_TRUE(MustOpen(pg_->LocalDSN(name_)));
}

// A commit whose answer never came may have happened: it is told apart
// from one the server refused.
TEST_F(PostgresTest, CommitWithoutAnAnswerIsUnknown) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(n INTEGER PRIMARY KEY)"));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(1)"));
  int64_t pid = 0;
  ASSERT_TRUE(tx->QueryRowContext(base::Background(), "SELECT pg_backend_pid()").Scan(&pid));
  bool ended = false;
  ASSERT_TRUE(db->QueryRowContext(base::Background(), "SELECT pg_terminate_backend(?, 60000)", {pid}).Scan(&ended));
  ASSERT_TRUE(ended);
  auto commit = tx->Commit();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().Is(ErrCommitUnknown)) << commit.error().message();
  EXPECT_FALSE(db->Stopped()) << "the server keeps its own log: nothing of ours failed";
}

// A server that is away is unreachable, and soon: one that refuses the
// connection, and one whose port takes no more connections (its SYNs are
// dropped, as when its host is down), which the system alone would retry
// for minutes.
TEST_F(PostgresTest, AServerThatIsAwayIsUnreachableWithinTheConnectLimit) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  pg_->Halt();
  auto ping = [&](const char* what) {
    const auto asked = std::chrono::steady_clock::now();
    base::Status st = db->Ping(base::Background());
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(st) << what;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrUnreachable)) << what << ": " << st.error().message();
    }
    EXPECT_LT(took, std::chrono::seconds(60)) << what;
  };
  ping("refused");
  // The server's port, listening with a full queue and never accepting.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(full, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(pg_->port()));
  const bool listening = ::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(full, 0) == 0;
  std::vector<int> fillers;
  for (int i = 0; listening && i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  if (listening) ping("dropped");
  for (int c : fillers) ::close(c);
  ::close(full);
  std::string why;
  ASSERT_TRUE(pg_->Resume(&why)) << why;
  ASSERT_TRUE(listening) << std::strerror(errno);
  EXPECT_TRUE(db->Ping(base::Background())) << "reachable again";
}

TEST_F(PostgresTest, CancelledStatementIsStoppedOnTheServer) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto slow = db->ExecContext(ctx, "SELECT pg_sleep(60)");
  cancel();
  ASSERT_FALSE(slow);
  int64_t sleeping = -1;
  const auto deadline = base::Clock::now() + std::chrono::seconds(60);
  do {
    ASSERT_TRUE(db->QueryRowContext(base::Background(),
                                    "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(60)%'")
                    .Scan(&sleeping));
  } while (sleeping != 0 && base::Clock::now() < deadline);
  EXPECT_EQ(sleeping, 0);
}

// Events inserted under the event lock get their ids in commit order, so a
// reader that follows the ids never skips one.
TEST_F(PostgresTest, EventReaderFollowingIdsLosesNothing) {
  auto db = MustOpen(pg_->LocalDSN(name_));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE events (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL, state TEXT NOT NULL)"));
  constexpr int kWriters = 6, kEach = 60;
  std::atomic<int> writing{kWriters}, failures{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = db->Begin();
        bool ok = tx && tx->LockEvents(base::Background()) &&
                  tx->Exec("INSERT INTO events(job_id,state) VALUES(?,?)", {std::to_string(w), "queued"}) &&
                  // Work after the insert widens the window between id and commit.
                  tx->Exec("SELECT COUNT(*) FROM events") && tx->Commit();
        if (!ok) ++failures;
      }
      --writing;
    });
  }
  std::set<int64_t> seen;
  int64_t cursor = 0;
  // Once every writer is done, reading goes on until a page comes back short.
  for (bool last = false; !last;) {
    last = writing.load() == 0;
    auto rows = db->QueryContext(base::Background(), "SELECT id FROM events WHERE id>? ORDER BY id LIMIT 100", {cursor});
    ASSERT_TRUE(rows);
    int page = 0;
    while (rows->Next()) {
      int64_t id = 0;
      ASSERT_TRUE(rows->Scan(&id));
      seen.insert(id);
      cursor = id;
      ++page;
    }
    if (page == 100) last = false;
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  int64_t total = 0;
  ASSERT_TRUE(db->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM events").Scan(&total));
  EXPECT_EQ(total, kWriters * kEach);
  EXPECT_EQ(static_cast<int64_t>(seen.size()), total);
}

TEST_F(PostgresTest, NothingOnStandardErrorDuringStartUp) {
  char path[] = "/tmp/zivudez-stderr-XXXXXX";
  const int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(capture, 2);
  {
    auto db = Open("", pg_->VerifiedDSN(name_), "zivudez_queue");
    auto again = Open("", pg_->VerifiedDSN(name_), "zivudez_queue");  // the schema exists: a notice
    if (db) {
      (void)(*db)->Exec("CREATE TABLE IF NOT EXISTS t(n INTEGER); CREATE TABLE IF NOT EXISTS t(n INTEGER)");
      auto unlock = (*db)->LockInstance(base::Background());
      if (unlock) (*unlock)();
    }
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const off_t size = lseek(capture, 0, SEEK_END);
  close(capture);
  unlink(path);
  EXPECT_EQ(size, 0);
}

}  // namespace
}  // namespace zivudez::database
