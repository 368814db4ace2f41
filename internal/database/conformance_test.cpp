// The behaviour the stores rely on, run on both back ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/database/database.h"
#include "tests/peers/postgres.h"

namespace zivudez::database {
namespace {

using base::Status;

// Each test runs on a database of its own. The parameter picks the engine, and since Open chooses
// by its DSN argument, SetUp leaves either the path or the DSN empty.
class Conformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      ZIVUDEZ_REQUIRE_POSTGRES(pg_);
      auto db = Open("", pg_->LocalDSN(pg_->NewDatabase()), "zivudez_queue");
      ASSERT_TRUE(db) << db.error().message();
      db_ = std::move(*db);
    } else {
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/zivudez-db-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      auto db = Open(dir_ + "/test.db", "", "");
      ASSERT_TRUE(db) << db.error().message();
      db_ = std::move(*db);
    }
  }
  // The database closes before its directory goes. On PostgreSQL `dir_` stays empty and nothing is
  // removed.
  void TearDown() override {
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool pg() const { return GetParam() == "postgres"; }
  // ASSERT_TRUE returns from this helper only: a failure marks the test as failed, but the calling
  // test runs on.
  void MustExec(const std::string& stmt, const Args& args = {}) {
    auto res = db_->Exec(stmt, args);
    ASSERT_TRUE(res) << stmt << ": " << res.error().message();
  }
  // The result starts at -1, which COUNT(*) cannot give, so a failed query is not mistaken for an
  // empty table.
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    auto st = db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM " + table).Scan(&n);
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }

  peers::Postgres* pg_ = nullptr;
  std::string dir_;
  std::unique_ptr<DB> db_;
};

TEST_P(Conformance, ValuesKeepTheirTypes) {
  MustExec(std::string("CREATE TABLE v(i BIGINT, r DOUBLE PRECISION, t TEXT, b ") + (pg() ? "BYTEA" : "BLOB") +
           ", n INTEGER, flag INTEGER NOT NULL)");
  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would be empty.
  const std::string bytes("\0\xff\x01'", 4);
  MustExec("INSERT INTO v(i,r,t,b,n,flag) VALUES(?,?,?,?,?,?)",
           {int64_t{1} << 40, 1.5, "text ?", Blob{bytes}, nullptr, true});
  Row row;
  {
    // The block destroys `rows` before the next statement on `db_`. On SQLite an open cursor holds
    // the only connection, and a statement from the same thread would get ErrConnectionHeld.
    auto rows = db_->QueryContext(base::Background(), "SELECT i,r,t,b,n,flag FROM v");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"i", "r", "t", "b", "n", "flag"}));
    ASSERT_TRUE(rows->Next()) << rows->Err().error().message();
    row = rows->row();
    EXPECT_FALSE(rows->Next());
    // A true Status means success: Next returned false because the rows ran out, not because of an
    // error.
    EXPECT_TRUE(rows->Err());
  }
  using T = Value::Type;
  ASSERT_EQ(row.values.size(), 6u);
  EXPECT_EQ(row.values[0].type(), T::kInteger);
  EXPECT_EQ(row.values[0].integer(), int64_t{1} << 40);
  EXPECT_EQ(row.values[1].type(), T::kReal);
  EXPECT_EQ(row.values[1].real(), 1.5);
  EXPECT_EQ(row.values[2].type(), T::kText);
  EXPECT_EQ(row.values[2].text(), "text ?");
  EXPECT_EQ(row.values[3].type(), T::kBlob);
  EXPECT_EQ(row.values[3].text(), bytes);
  EXPECT_EQ(row.values[4].type(), T::kNull);
  bool flag = false;
  ASSERT_TRUE(row.values[5].Get(&flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(row.values[5].integer(), 1);

  // Computed columns too: counts, sums, comparisons.
  int64_t count = 0, sum = 0;
  bool is = false;
  // The comparison comes back as 1 from SQLite and as a boolean from PostgreSQL; Get(bool*) has to
  // take both forms.
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT COUNT(*), SUM(i), i=? FROM v GROUP BY i", {int64_t{1} << 40})
                  .Scan(&count, &sum, &is));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sum, int64_t{1} << 40);
  EXPECT_TRUE(is);
}

TEST_P(Conformance, ArgumentsNeverBecomeSQL) {
  MustExec("CREATE TABLE t(a TEXT NOT NULL, b TEXT NOT NULL)");
  // Spliced into the statement, this text would close its literal and drop the table. Bound, it
  // must come back byte for byte.
  const std::string hostile = "x', 'y'); DROP TABLE t; --";
  // Only the first `?` is a placeholder. The quoted one is data, so Rewrite makes this `VALUES($1,
  // '?')` for PostgreSQL and one argument is enough.
  MustExec("INSERT INTO t(a,b) VALUES(?, '?')", {hostile});
  std::string a, b;
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT a,b FROM t WHERE a=? AND b='?'", {hostile}).Scan(&a, &b));
  EXPECT_EQ(a, hostile);
  EXPECT_EQ(b, "?");
  EXPECT_EQ(Count("t"), 1);

  // Two placeholders with one argument must fail and leave the table as it was.
  auto fewer = db_->Exec("INSERT INTO t(a,b) VALUES(?,?)", {"only one"});
  EXPECT_FALSE(fewer);
  EXPECT_EQ(Count("t"), 1);
}

TEST_P(Conformance, NoRowsAndRowsAffected) {
  // One call without arguments carries three statements; the two rows updated below show that all
  // of them ran.
  MustExec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER NOT NULL); INSERT INTO t VALUES('a',1); INSERT INTO t VALUES('b',2)");
  std::string v;
  auto none = db_->QueryRowContext(base::Background(), "SELECT v FROM t WHERE k=?", {"zz"}).Scan(&v);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoRows));
  auto updated = db_->Exec("UPDATE t SET v=v+1", {});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->rows_affected, 2);
  auto dup = db_->Exec("INSERT INTO t VALUES(?,?)", {"a", 3});
  ASSERT_FALSE(dup);  // the database's own error
  EXPECT_NE(dup.error().message().find(pg() ? "duplicate key" : "UNIQUE constraint failed"), std::string::npos)
      << dup.error().message();
}

TEST_P(Conformance, StreamsManyRowsInOrder) {
  MustExec("CREATE TABLE t(n INTEGER NOT NULL)");
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(?)", {i}));
    ASSERT_TRUE(tx->Commit());
  }
  auto rows = db_->QueryContext(base::Background(), "SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(rows);
  int expect = 0;
  // `expect` is both the next value due and the number of rows read, so a gap, a repeat or a swap
  // fails at the row where it occurs.
  while (rows->Next()) {
    int n = -1;
    ASSERT_TRUE(rows->Scan(&n));
    ASSERT_EQ(n, expect++);
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(expect, 2000);
  rows->Close();
  // A cursor closed early frees its connection for the next statement.
  auto partial = db_->QueryContext(base::Background(), "SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(partial && partial->Next());
  // Only one of 2000 rows has been read. If Close left the connection busy, the count below would
  // fail on SQLite.
  partial->Close();
  EXPECT_EQ(Count("t"), 2000);
}

TEST_P(Conformance, Transactions) {
  MustExec("CREATE TABLE t(n INTEGER NOT NULL)");
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(?)", {1}));
    // Both locks must succeed on either engine: PostgreSQL runs a statement for each, SQLite only
    // checks that the transaction is open.
    ASSERT_TRUE(tx->LockClaims(base::Background()));
    ASSERT_TRUE(tx->LockEvents(base::Background()));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(tx->Rollback());  // nothing after a commit
    // Commit has taken the back end out of the Tx, so the statement is refused before it reaches
    // the database.
    auto late = tx->Exec("INSERT INTO t(n) VALUES(2)");
    ASSERT_FALSE(late);
    EXPECT_TRUE(base::Is(late.error(), ErrTxDone));
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(?)", {2}));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES(?)", {3}));
  }  // dropped: rolled back
  // Only the committed 1 is left; 2 was rolled back by call and 3 by the destructor.
  EXPECT_EQ(Count("t"), 1);
}

TEST_P(Conformance, StatementsInsideATransactionWhileItsRowsAreOpen) {
  MustExec("CREATE TABLE t(n INTEGER NOT NULL); CREATE TABLE u(n INTEGER NOT NULL)");
  for (int i = 0; i < 50; ++i) MustExec("INSERT INTO t(n) VALUES(?)", {i});
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto rows = tx->QueryContext(base::Background(), "SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(rows);
  int seen = 0;
  while (rows->Next()) {
    int n = 0;
    ASSERT_TRUE(rows->Scan(&n));
    ASSERT_EQ(n, seen++);
    // The insert runs between two reads of the open cursor and must neither end it nor disturb its
    // order.
    ASSERT_TRUE(tx->Exec("INSERT INTO u(n) VALUES(?)", {n * 2}));
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(seen, 50);
  int64_t sum = 0;
  ASSERT_TRUE(tx->QueryRowContext(base::Background(), "SELECT SUM(n) FROM u").Scan(&sum));
  // The values are 0, 2, ..., 98, whose sum is 2 * 1225 = 2450.
  EXPECT_EQ(sum, 2 * (49 * 50 / 2));
  ASSERT_TRUE(tx->Commit());
}

TEST_P(Conformance, RowsOutliveTheirTransactionAndDB) {
  MustExec("CREATE TABLE t(n INTEGER NOT NULL); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto done = tx->QueryContext(base::Background(), "SELECT n FROM t");
  auto partial = tx->QueryContext(base::Background(), "SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(done && partial);
  // `done` is read to its end while `partial` stops after one row, so the commit meets a finished
  // cursor and one in mid-result.
  while (done->Next()) {
  }
  ASSERT_TRUE(partial->Next());
  ASSERT_TRUE(tx->Commit());
  db_->Close();  // every connection goes
  // What Next returns is not checked here. The loop only has to end, and the cursors must not
  // touch a connection that is gone.
  while (partial->Next()) {
  }
  done->Close();
  partial->Close();
}

TEST_P(Conformance, ContextEndsTheStatement) {
  // The context is cancelled before the call, so even a trivial statement must fail with the
  // context's own error.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto early = db_->ExecContext(done, "SELECT 1");
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), base::ErrCanceled));

  const std::string slow = pg() ? "SELECT pg_sleep(30)"
                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT COUNT(*) FROM c";
  auto [ctx, stop] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  const auto start = base::Clock::now();
  int64_t n = 0;
  auto st = db_->QueryRowContext(ctx, slow).Scan(&n);
  stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().message();
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(20));  // the statement alone runs 30 s or for good

  // The next statement runs as usual.
  ASSERT_TRUE(db_->QueryRowContext(base::Background(), "SELECT 7").Scan(&n));
  EXPECT_EQ(n, 7);
}

TEST_P(Conformance, ManyThreadsAtOnce) {
  MustExec("CREATE TABLE t(n INTEGER NOT NULL)");
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. Each thread
    // writes its own range, thread 3 for example 300 to 324, so no value occurs twice.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto tx = db_->Begin();
        if (!tx) {
          ADD_FAILURE() << tx.error().message();
          ++failures;
          continue;
        }
        auto st = tx->Exec("INSERT INTO t(n) VALUES(?)", {w * 100 + i});
        if (!st) ADD_FAILURE() << st.error().message();
        auto commit = tx->Commit();
        if (!commit) ADD_FAILURE() << commit.error().message();
        if (!st || !commit) ++failures;
        // The read goes through `db_` and so has to come after Commit: on SQLite the open
        // transaction would hold the connection. The count itself is not checked, since other
        // threads are still inserting.
        if (!db_->QueryRowContext(base::Background(), "SELECT COUNT(*) FROM t").error().ok()) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them. Without that, `failures` and the table could still change
  // during the checks below; 8 threads with 25 rows each make 200.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("t"), 200);
}

// A stopped database refuses every write from then on, a transaction begun
// before the stop included, and tells its watcher once; reads go on.
TEST_P(Conformance, StopRefusesEveryLaterWrite) {
  MustExec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  MustExec("INSERT INTO t(id) VALUES(1)");
  int told = 0;
  std::string cause;
  db_->OnStop([&](const base::Error& err) {
    ++told;
    cause = err.message();
  });
  // This transaction starts before the stop and already holds a write, so its commit is what the
  // stop has to catch.
  auto open = db_->Begin();
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->Exec("INSERT INTO t(id) VALUES(2)"));

  db_->Stop(base::Error::New("sync /data/spool: Input/output error"));
  db_->Stop(base::Error::New("a second failure"));
  EXPECT_TRUE(db_->Stopped());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(cause, "sync /data/spool: Input/output error");

  // The refused commit also rolls back, which drops row 2 and, on SQLite, frees the connection for
  // the statements below.
  Status committed = open->Commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().Is(ErrStopped)) << committed.error().message();
  auto exec = db_->Exec("INSERT INTO t(id) VALUES(3)");
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().Is(ErrStopped));
  auto begun = db_->Begin();
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().Is(ErrStopped));
  // Reads still work, and only row 1 is there: row 2 was rolled back and the insert of row 3 was
  // refused.
  EXPECT_EQ(Count("t"), 1);

  // A watcher that comes late is told at once.
  db_->OnStop([&](const base::Error&) { ++told; });
  // The first watcher was told once and the late one once; the second Stop added nothing.
  EXPECT_EQ(told, 2);
}

// Every TEST_P above runs once per engine. The lambda makes the parameter the last part of the
// test name, as in Backends/Conformance.Transactions/sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zivudez::database
