#include <gtest/gtest.h>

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
  for (const Case& c : {Case{"PRAGMA journal_mode", "wal"}, Case{"PRAGMA synchronous", "2"},
                        Case{"PRAGMA foreign_keys", "1"}, Case{"PRAGMA busy_timeout", "5000"}}) {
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

// The one connection: a second use from the thread that holds it would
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
  {
    auto rows = db_->QueryContext(base::Background(), "SELECT n FROM t");
    ASSERT_TRUE(rows);
    auto inner = db_->Exec("INSERT INTO t(n) VALUES(3)");
    ASSERT_FALSE(inner);
    EXPECT_TRUE(base::Is(inner.error(), ErrConnectionHeld));
  }
  ASSERT_TRUE(db_->Exec("INSERT INTO t(n) VALUES(3)"));  // free again
}

// Other threads wait for the transaction, as long as their context allows.
TEST_F(SQLiteTest, OtherThreadsWaitForTheTransaction) {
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

  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    int64_t n = 0;
    auto st = db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").Scan(&n);
    return st ? n : -1;
  });
  started.get_future().wait();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(waiter.get(), 1);  // saw the committed row, not a half state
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
