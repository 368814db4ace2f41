#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/database/database.h"

namespace zivudez::database {
namespace {

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zivudez-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = Open(dir_ + "/queue.db", "", "ignored");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SQLiteTest, OpensWithThePragmas) {
  EXPECT_FALSE(db_->Postgres());
  struct Case {
    const char* pragma;
    std::string want;
  };
  // synchronous=FULL (2): each commit syncs the log before it returns. A
  // query that only reads runs on a reading connection, whose page cache is
  // bounded to 128 KiB.
  for (const Case& c : {Case{"PRAGMA journal_mode", "wal"}, Case{"PRAGMA synchronous", "2"},
                        Case{"PRAGMA foreign_keys", "1"}, Case{"PRAGMA busy_timeout", "5000"},
                        Case{"SELECT cache_size FROM pragma_cache_size", "-128"}}) {
    std::string got;
    ASSERT_TRUE(db_->QueryRowContext(base::Background(), c.pragma).Scan(&got));
    EXPECT_EQ(got, c.want) << c.pragma;
  }
  ASSERT_TRUE(db_->Exec("CREATE TABLE p(id TEXT PRIMARY KEY); CREATE TABLE c(p TEXT NOT NULL REFERENCES p(id))"));
  EXPECT_FALSE(db_->Exec("INSERT INTO c(p) VALUES(?)", {"missing"}));  // foreign keys enforced

  auto unlock = db_->LockInstance(base::Background());
  ASSERT_TRUE(unlock);
  (*unlock)();
  EXPECT_TRUE(db_->InstanceLockHeld());
  EXPECT_TRUE(db_->CheckInstanceLock(base::Background()));
}

// The reading connections a busy spell opens are closed again once they go
// unused, down to the few kept for the next reads: each holds memory of its
// own. Counted by their open logs.
TEST_F(SQLiteTest, ReadersOfABusySpellAreClosedOnceUnused) {
  const std::string log = std::filesystem::canonical(dir_ + "/queue.db-wal").string();
  auto open_logs = [&] {
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == log) ++n;
    }
    return n;
  };
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1)"));
  const size_t idle = open_logs();  // the writer's, the checkpointer's and any reader's

  // Sixteen reads at once, each holding its reader until all have one.
  constexpr int kReads = 16;
  std::vector<Rows> held;
  for (int i = 0; i < kReads; ++i) {
    auto rows = db_->QueryContext(base::Background(), "SELECT v FROM t");
    ASSERT_TRUE(rows) << rows.error().message();
    held.push_back(std::move(*rows));
  }
  EXPECT_GE(open_logs(), idle + kReads);
  held.clear();

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (open_logs() > idle + 4 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(open_logs(), idle + 4);
  // The kept ones and new ones still serve.
  for (int i = 0; i < 8; ++i) {
    int64_t v = 0;
    ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT v FROM t").Scan(&v));
    EXPECT_EQ(v, 1);
  }
}

TEST_F(SQLiteTest, OpenFailsOnAnUnusablePath) {
  auto db = Open(dir_ + "/missing/dir/queue.db", "", "");
  EXPECT_FALSE(db);
}

// A write the file refuses names the file: a read-only database met at
// start (its disk mounted read-only, say) must tell the operator which.
TEST_F(SQLiteTest, AReadOnlyDatabaseNamesItsFile) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(x INTEGER)"));
  db_.reset();
  auto db = OpenReadOnly(dir_ + "/queue.db");
  ASSERT_TRUE(db) << db.error().message();
  auto wrote = (*db)->Exec("INSERT INTO t(x) VALUES(1)");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "attempt to write a readonly database: " + dir_ + "/queue.db");
}

// A page that comes back from the disk malformed, as SQLite also reports a
// read the disk refused (EIO), is a failed disk and not a missing row: the
// lookup fails with ErrDiskFailure, which callers answer 503, and the
// database stops as after a failed write.
TEST_F(SQLiteTest, AMalformedPageIsADiskFailure) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(db_->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO t(id, v) SELECT i, hex(zeroblob(500)) FROM n"));
  int64_t page_size = 0, pages = 0;
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "PRAGMA page_size").Scan(&page_size));
  db_.reset();  // the log is copied into the database file

  // Page 1 (the schema) and page 2 (the table's root) stay; every leaf
  // below the root is overwritten.
  const std::string path = dir_ + "/queue.db";
  pages = static_cast<int64_t>(std::filesystem::file_size(path)) / page_size;
  ASSERT_GT(pages, 10);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage(page_size, '\xff');
  for (int64_t page = 3; page <= pages; ++page) {
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * page_size), page_size);
  }
  ::close(fd);

  auto db = Open(path, "", "ignored");
  ASSERT_TRUE(db) << db.error().message();
  db_ = std::move(*db);
  std::string v;
  auto row = db_->QueryRowContext(base::Background(), "SELECT v FROM t WHERE id=?", {200});
  base::Status scanned = row.Scan(&v);
  ASSERT_FALSE(scanned);
  EXPECT_TRUE(base::Is(scanned.error(), ErrDiskFailure)) << scanned.error().message();
  EXPECT_FALSE(base::Is(scanned.error(), ErrNoRows));
  EXPECT_TRUE(db_->Stopped());
  auto wrote = db_->Exec("INSERT INTO t(id, v) VALUES(1000, 'y')");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(base::Is(wrote.error(), ErrStopped)) << wrote.error().message();
}

// The database, its write-ahead log and its shared-memory index are 0600
// whatever the umask, and a file left readable by an earlier run is
// tightened when it is opened again.
TEST_F(SQLiteTest, FilesArePrivate) {
  const mode_t umask_before = ::umask(022);
  const std::string path = dir_ + "/modes.db";
  const std::vector<std::string> files = {path, path + "-wal", path + "-shm"};
  auto mode = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  auto first = Open(path, "", "");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->Exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('a')"));
  for (const std::string& file : files) EXPECT_EQ(mode(file), 0600) << file;

  for (const std::string& file : files) ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
  auto second = Open(path, "", "");
  ASSERT_TRUE(second) << second.error().message();
  for (const std::string& file : files) EXPECT_EQ(mode(file), 0600) << file;
  std::string x;
  EXPECT_TRUE((*second)->QueryRowContext(base::Background(), "SELECT x FROM t").Scan(&x));
  EXPECT_EQ(x, "a");
  ::umask(umask_before);
}

// The writing connection: a second use from the thread that holds it would
// wait on itself; it fails at once instead.
TEST_F(SQLiteTest, ReentryFromTheHoldingThreadFails) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(n INTEGER)"));
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    for (auto res : {db_->Exec("INSERT INTO t(n) VALUES(1)"), db_->ExecContext(base::Background(), "SELECT 1")}) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrConnectionHeld));
    }
    EXPECT_TRUE(base::Is(db_->QueryRowContext(base::Background(), "SELECT 1").error(), ErrConnectionHeld));
    auto nested = db_->Begin();
    ASSERT_FALSE(nested);
    EXPECT_TRUE(base::Is(nested.error(), ErrConnectionHeld));
    ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(2)"));
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(db_->Exec("INSERT INTO t(n) VALUES(3)"));  // free again
}

// Rows of a query outside a transaction hold a reading connection: the
// same thread may write while it reads them, and they show the state of
// their first row.
TEST_F(SQLiteTest, OpenRowsLeaveTheWriterFree) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(n INTEGER)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t(n) VALUES(1)"));
  auto rows = db_->QueryContext(base::Background(), "SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(db_->Exec("INSERT INTO t(n) VALUES(2)"));
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());
  rows->Close();
  int64_t count = 0;
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").Scan(&count));
  EXPECT_EQ(count, 2);

  // A query that writes is run by the writing connection.
  int64_t returned = 0;
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "INSERT INTO t(n) VALUES(7) RETURNING n").Scan(&returned));
  EXPECT_EQ(returned, 7);
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").Scan(&count));
  EXPECT_EQ(count, 3);
}

// Other writers wait for the transaction, as long as their context allows;
// readers do not wait, and see what was last committed.
TEST_F(SQLiteTest, WritersWaitForTheTransactionAndReadersDoNot) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(n INTEGER)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(1)"));

  auto timed_out = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
    auto res = db_->ExecContext(ctx, "INSERT INTO t(n) VALUES(9)");
    cancel();
    return res ? base::Error() : res.error();
  });
  base::Error err = timed_out.get();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();

  auto count = [&] {
    int64_t n = 0;
    auto st = db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").Scan(&n);
    return st ? n : -1;
  };
  std::vector<std::future<int64_t>> readers;
  for (int i = 0; i < 6; ++i) readers.push_back(std::async(std::launch::async, count));
  for (auto& r : readers) EXPECT_EQ(r.get(), 0);  // not the transaction's row

  std::promise<void> started;
  auto writer = std::async(std::launch::async, [&] {
    started.set_value();
    return bool(db_->Exec("INSERT INTO t(n) VALUES(2)"));
  });
  started.get_future().wait();
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(count(), 2);  // both commits, seen by the next query
}

TEST_F(SQLiteTest, InterruptedStatementLeavesTheTransactionUsable) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(n INTEGER)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(1)"));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto slow = tx->QueryRowContext(
      ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT COUNT(*) FROM c");
  cancel();
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded)) << slow.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(2)"));
  ASSERT_TRUE(tx->Commit());
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").Scan(&n));
  EXPECT_EQ(n, 2);
}

TEST_F(SQLiteTest, CloseEndsWaitersAndLaterCalls) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(n INTEGER)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto waiter = std::async(std::launch::async, [&] { return db_->Exec("INSERT INTO t(n) VALUES(1)"); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  db_->Close();
  auto res = waiter.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "sql: database is closed");
  ASSERT_TRUE(tx->Rollback());
  EXPECT_FALSE(db_->Exec("SELECT 1"));
}

}  // namespace
}  // namespace zivudez::database
