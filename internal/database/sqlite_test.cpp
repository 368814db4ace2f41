#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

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
  // synchronous=NORMAL: the log is synced after each commit, outside the
  // connection, by the back end itself. A query that only reads runs on a
  // reading connection, whose page cache is bounded to 128 KiB.
  for (const Case& c : {Case{"PRAGMA journal_mode", "wal"}, Case{"PRAGMA synchronous", "1"},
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

TEST_F(SQLiteTest, OpenFailsOnAnUnusablePath) {
  auto db = Open(dir_ + "/missing/dir/queue.db", "", "");
  EXPECT_FALSE(db);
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

// The write-ahead log as this back end writes it (a commit's frames
// gathered into few writes) is one that SQLite alone recovers: a copy of
// the database and its log, taken right after the last commit and before
// any checkpoint, opened without this back end, holds every commit. Among
// them: a page written twice in one transaction, which holds its last
// value; a commit of more than one write's worth of frames; and a
// transaction larger than the connection's cache, whose frames reach the
// log before its commit and whose checksums SQLite rewrites at the commit
// after one of them is written again.
TEST_F(SQLiteTest, TheLogRecoversWithoutThisBackEnd) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  for (int i = 0; i < 100; ++i) {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t(id, v) VALUES(?, printf('%0*d', 3000, ?))", {i, i}));
    ASSERT_TRUE(tx->Commit());
  }
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE t SET v='first' WHERE id=7"));
  ASSERT_TRUE(tx->Exec("UPDATE t SET v='second' WHERE id=7"));
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(db_->Exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM n WHERE i<199) "
                        "INSERT INTO t(id, v) SELECT i, printf('%0*d', 4000, i) FROM n"));
  ASSERT_TRUE(db_->Exec("PRAGMA cache_size=10"));
  tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("WITH RECURSIVE n(i) AS (SELECT 200 UNION ALL SELECT i+1 FROM n WHERE i<399) "
                        "INSERT INTO t(id, v) SELECT i, printf('%0*d', 3000, i) FROM n"));
  ASSERT_TRUE(tx->Exec("UPDATE t SET v='rewritten' WHERE id=200"));
  ASSERT_TRUE(tx->Commit());

  ASSERT_GT(std::filesystem::file_size(dir_ + "/queue.db-wal"), 100u * 3000u);
  std::filesystem::copy_file(dir_ + "/queue.db", dir_ + "/copy.db");
  std::filesystem::copy_file(dir_ + "/queue.db-wal", dir_ + "/copy.db-wal");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/copy.db").c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto text = [&](const char* query) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "(none)";
    if (sqlite3_prepare_v2(copy, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      // NULL, as the sum of an empty table is, reads as "(null)".
      const unsigned char* value = sqlite3_column_text(stmt, 0);
      out = value != nullptr ? reinterpret_cast<const char*>(value) : "(null)";
    }
    sqlite3_finalize(stmt);
    return out;
  };
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || SUM(LENGTH(v)) FROM t WHERE id<100 AND id<>7"), "99 297000");
  EXPECT_EQ(text("SELECT v FROM t WHERE id=7"), "second");
  EXPECT_EQ(text("SELECT v FROM t WHERE id=99"), std::string(2998, '0') + "99");
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || SUM(LENGTH(v)) FROM t WHERE id BETWEEN 100 AND 199"), "100 400000");
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || SUM(LENGTH(v)) FROM t WHERE id BETWEEN 201 AND 399"), "199 597000");
  EXPECT_EQ(text("SELECT v FROM t WHERE id=200"), "rewritten");
  sqlite3_close(copy);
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
