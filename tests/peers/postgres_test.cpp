/*
 * Checks the shared test server over its three connection strings, then across a restart. Probe
 * opens a fresh connection for each query, so the session that must break is held separately.
 */
#include "tests/peers/postgres.h"

#include <libpq-fe.h>

#include <string>

namespace zivudez::peers {
namespace {

// The answer of `SELECT ssl_is_used()`-like probes: "t"/"f", or the error.
std::string Probe(const std::string& dsn, const char* query) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("error: ") + PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, query);
    // The text belongs to the result or the connection, so it is copied into out before either is
    // freed.
    out = PQresultStatus(res) == PGRES_TUPLES_OK ? PQgetvalue(res, 0, 0) : PQerrorMessage(conn);
    PQclear(res);
  }
  PQfinish(conn);
  return out;
}

TEST(PostgresPeer, ServesPlainVerifiedTLSAndSocketAndSurvivesRestart) {
  Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  const std::string db = pg->NewDatabase();
  EXPECT_NE(db, pg->NewDatabase());
  const char* tls = "SELECT ssl FROM pg_stat_ssl WHERE pid=pg_backend_pid()";
  EXPECT_EQ(Probe(pg->LocalDSN(db), tls), "f");
  EXPECT_EQ(Probe(pg->VerifiedDSN(db), tls), "t");
  EXPECT_EQ(Probe(pg->SocketDSN(db), "SELECT inet_server_addr() IS NULL"), "t");  // no TCP

  PGconn* before = PQconnectdb(pg->LocalDSN(db).c_str());
  ASSERT_EQ(PQstatus(before), CONNECTION_OK);
  pg->Restart();
  // libpq may return null here; PQresultStatus reads null as a fatal error and PQclear accepts it.
  PGresult* res = PQexec(before, "SELECT 1");
  EXPECT_NE(PQresultStatus(res), PGRES_TUPLES_OK);  // the old session is gone
  PQclear(res);
  PQfinish(before);
  // Reconnecting by the old name also shows that the database outlived the restart.
  EXPECT_EQ(Probe(pg->LocalDSN(db), "SELECT 1"), "1");
}

}  // namespace
}  // namespace zivudez::peers
