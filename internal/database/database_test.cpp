/*
 * Checks SQL rewriting, DSN file reading, the order of checks in Open and the conversion of column
 * values, with no database server. The ReadDSN tests go through a fixture that makes a fresh
 * directory before each test and removes it afterwards; the others work on values in memory. Many
 * error texts are compared whole, so new wording must be carried over here.
 */
#include "internal/database/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace zivudez::database {
namespace {

TEST(Rewrite, PlaceholdersOutsideLiteralsOnlyOnPostgres) {
  // The doubled quote in 'it''s ?' does not end the literal, so the ? behind it stays. The empty
  // literal a='' must leave the scan outside quotes again, or the last ? would not become $3.
  const std::string stmt = "SELECT ? , '?', 'it''s ?', ? FROM t WHERE a='' AND b=?";
  EXPECT_EQ(Rewrite(stmt, false), stmt);
  EXPECT_EQ(Rewrite(stmt, true), "SELECT $1 , '?', 'it''s ?', $2 FROM t WHERE a='' AND b=$3");
  // The counter starts again for every statement text.
  EXPECT_EQ(Rewrite("?", true), "$1");
}

TEST(Rewrite, SchemaFragmentsBecomePostgresTypes) {
  const std::string schema =
      "\n CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY, size INTEGER NOT NULL, state TEXT NOT NULL);"
      "\n CREATE TABLE IF NOT EXISTS ipp_jobs(id INTEGER PRIMARY KEY AUTOINCREMENT CHECK(id<=2147483647),"
      "job_id TEXT NOT NULL UNIQUE REFERENCES jobs(id));"
      "\n CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id));";
  const std::string pg = Rewrite(schema, true);
  EXPECT_NE(pg.find("size BIGINT NOT NULL"), std::string::npos);
  // AUTOINCREMENT must go together with INTEGER PRIMARY KEY: replacing only the shorter spelling
  // would leave a word PostgreSQL does not know in front of the CHECK.
  EXPECT_NE(pg.find("ipp_jobs(id BIGSERIAL PRIMARY KEY CHECK(id<=2147483647),"), std::string::npos);
  EXPECT_NE(pg.find("events (id BIGSERIAL PRIMARY KEY, job_id"), std::string::npos);
  EXPECT_EQ(Rewrite(schema, false), schema);
  // Only the exact spellings match.
  EXPECT_EQ(Rewrite("size  INTEGER NOT NULL", true), "size  INTEGER NOT NULL");
}

class ReadDSNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zivudez-dsn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // chmod. Setting the mode afterwards also keeps the umask from altering it.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

constexpr const char* kRefusal = "PostgreSQL DSN file must be a regular private file (0600), at most 64 KiB";

TEST_F(ReadDSNTest, AcceptsPrivateFilesUpTo64KiBTrimmed) {
  // An empty path is no error and yields an empty DSN, unlike a file that holds only blanks.
  auto empty = ReadDSN("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto dsn = ReadDSN(Write("ok", "\n\n host=db.example sslmode=verify-full \r\n", 0600));
  ASSERT_TRUE(dsn) << dsn.error().message();
  EXPECT_EQ(*dsn, "host=db.example sslmode=verify-full");

  // The six letters replace six blanks, so the file stays at exactly 65536 bytes, the largest
  // accepted. The limit applies to the size before trimming, which here removes 65530 blanks.
  std::string big(65536, ' ');
  big.replace(0, 6, "host=x");
  auto exact = ReadDSN(Write("exact", big, 0400));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "host=x");
}

TEST_F(ReadDSNTest, RefusesWithTheTexts) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test.
  mkfifo((dir_ + "/fifo").c_str(), 0600);
  std::vector<Case> cases = {
      {"group readable", Write("g", "host=x", 0640), kRefusal},
      {"other readable", Write("o", "host=x", 0604), kRefusal},
      {"over 64 KiB", Write("big", std::string(65537, 'a'), 0600), kRefusal},
      {"directory", dir_, kRefusal},
      {"fifo (no blocking open)", dir_ + "/fifo", kRefusal},
      {"blanks only", Write("blank", " \n\t\r\n ", 0600), "empty PostgreSQL DSN"},
  };
  for (const auto& c : cases) {
    auto got = ReadDSN(c.path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  auto missing = ReadDSN(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

TEST(OpenTest, SchemaCheckedBeforeTheDSN) {
  // Both arguments are bad, so the error returned shows which check runs first.
  auto db = Open("", "this is not = a 'dsn", "public");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "invalid database schema");
  // With an accepted schema name the unclosed quote is reached, and parsing fails before any
  // connection is tried.
  auto bad = Open("", "host='unterminated", "zivudez_queue");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid PostgreSQL DSN");
}

TEST(ValueTest, Conversions) {
  std::string s;
  int64_t i = 0;
  int small = 0;
  bool b = false;
  double d = 0;
  Blob blob;
  // Starts with a value, so that the NULL read at the end has something to clear.
  std::optional<std::string> opt = "x";

  ASSERT_TRUE(Value::Integer(42).Get(&s));
  EXPECT_EQ(s, "42");
  ASSERT_TRUE(Value::Text("-17").Get(&i));  // PostgreSQL text for an integer column
  EXPECT_EQ(i, -17);
  ASSERT_TRUE(Value::Real(3.0).Get(&i));
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(Value::Real(3.5).Get(&i));
  EXPECT_FALSE(Value::Text("12abc").Get(&i));
  // 2^40 does not fit an int. Its low 32 bits are all zero, so a plain cast would quietly give 0
  // instead of failing.
  EXPECT_FALSE(Value::Integer(int64_t{1} << 40).Get(&small));
  for (auto [v, want] : std::vector<std::pair<Value, bool>>{{Value::Integer(1), true},
                                                            {Value::Integer(0), false},
                                                            {Value::Text("t"), true},
                                                            {Value::Text("f"), false}}) {
    ASSERT_TRUE(v.Get(&b));
    EXPECT_EQ(b, want);
  }
  EXPECT_FALSE(Value::Text("yes").Get(&b));
  ASSERT_TRUE(Value::Text("Infinity").Get(&d));
  EXPECT_TRUE(std::isinf(d));
  // The length is given because the bytes begin with a NUL, at which a plain C string would end.
  ASSERT_TRUE(Value::BlobValue(std::string("\0\1", 2)).Get(&blob));
  EXPECT_EQ(blob.bytes, std::string("\0\1", 2));

  auto null_err = Value().Get(&s);
  ASSERT_FALSE(null_err);
  EXPECT_EQ(null_err.error().message(), "converting NULL to string is unsupported");
  ASSERT_TRUE(Value().Get(&opt));
  EXPECT_FALSE(opt.has_value());
}

TEST(RowTest, ScanCountsAndNamesTheColumn) {
  Row row;
  row.values = {Value::Integer(1), Value()};
  int64_t a = 0;
  std::string b;
  // The index in the error counts from 0, so the NULL in the second column is reported as index 1.
  auto st = row.Scan(&a, &b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sql: Scan error on column index 1: converting NULL to string is unsupported");
  auto count = row.Scan(&a);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "sql: expected 2 destination arguments in Scan, not 1");
}

}  // namespace
}  // namespace zivudez::database
