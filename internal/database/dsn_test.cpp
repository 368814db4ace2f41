/*
 * Runs ConnectionOptions against a made-up environment and checks both its verdicts and the
 * settings it hands on. Env supplies the variables, so the PG* settings of the machine do not
 * decide a result, and Get looks up one setting in the returned list. One test goes through a
 * table of DSNs with the expected error, the other reads back single settings. No connection is
 * opened.
 */
#include "internal/database/dsn.h"

#include <gtest/gtest.h>

#include <map>

namespace zivudez::database {
namespace {

// For a remote first candidate; kFallback is for a refusal caused by a later one.
constexpr const char* kRequire = "remote PostgreSQL requires sslmode=verify-full";
constexpr const char* kFallback = "remote PostgreSQL must not allow unverified fallback connections";

Getenv Env(std::map<std::string, std::string> vars) {
  // The returned pointers point into this map. Sharing it keeps them valid for as long as any copy
  // of the function lives.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

std::string Get(const Options& options, const std::string& key) {
  for (const auto& [k, v] : options)
    if (k == key) return v;
  // ConnectionOptions drops empty values, so "" here means that the setting is absent.
  return "";
}

TEST(ConnectionOptions, TLSRule) {
  struct Case {
    std::string dsn;
    std::map<std::string, std::string> env;
    std::string want;  // "" = accepted
  };
  // In "localhost,db.example" with sslmode=disable, candidate 0 is local and passes, and candidate
  // 1 is remote and unverified, hence kFallback. PGREQUIRESSL=1 and requiressl=1 both amount to
  // sslmode=require, which encrypts but does not check the host name, so they are refused as well.
  const std::vector<Case> cases = {
      {"host=localhost sslmode=disable", {}, ""},
      {"host=127.0.0.1,::1,/run/pg dbname=q", {}, ""},
      {"dbname=q", {}, ""},  // the default socket directory
      {"host=db.example sslmode=disable", {}, kRequire},
      {"host=db.example", {}, kRequire},  // prefer: plain text allowed
      {"host=db.example sslmode=require", {}, kRequire},
      {"host=db.example sslmode=verify-ca", {}, kRequire},
      {"host=127.0.0.2 sslmode=prefer", {}, kRequire},
      {"host=db.example sslmode=verify-full", {}, ""},
      {"postgresql://u@db.example/q?sslmode=verify-full", {}, ""},
      {"postgresql://u@db.example/q?sslmode=allow", {}, kRequire},
      {"host=db.example,db2.example sslmode=verify-full", {}, ""},
      {"host=db.example,localhost sslmode=verify-full", {}, ""},
      {"host=db.example,/run/pg sslmode=verify-full", {}, kFallback},
      // A local first host must not open a plain-text way to a remote one.
      {"host=localhost,db.example sslmode=disable", {}, kFallback},
      {"host=/run/pg,db.example sslmode=verify-full", {}, ""},
      // Where the connection really goes: hostaddr, then the environment.
      {"host=localhost hostaddr=10.0.0.5 sslmode=disable", {}, kRequire},
      {"host=db.example hostaddr=127.0.0.1 sslmode=disable", {}, ""},
      {"dbname=q sslmode=disable", {{"PGHOST", "db.example"}}, kRequire},
      {"dbname=q", {{"PGHOSTADDR", "10.1.1.1"}}, kRequire},
      {"host=db.example", {{"PGSSLMODE", "verify-full"}}, ""},
      {"host=db.example", {{"PGREQUIRESSL", "1"}}, kRequire},
      {"host=db.example requiressl=1", {}, kRequire},
      {"host=db.example sslmode=disable", {{"PGSSLMODE", "verify-full"}}, kRequire},
      // Refused outright.
      {"service=prod", {}, "invalid PostgreSQL DSN: service files are not supported"},
      {"host=x bogus=1", {}, "invalid PostgreSQL DSN"},
      {"postgresql://[::1", {}, "invalid PostgreSQL DSN"},
  };
  for (const auto& c : cases) {
    auto got = ConnectionOptions(c.dsn, Env(c.env));
    if (c.want.empty()) {
      // The message is only evaluated when the expectation fails, which is when there is an error
      // to read.
      EXPECT_TRUE(got) << c.dsn << ": " << got.error().message();
    } else {
      // Ends the whole test on an unexpected success, since the next line needs an error.
      ASSERT_FALSE(got) << c.dsn;
      EXPECT_EQ(got.error().message(), c.want) << c.dsn;
    }
  }
}

TEST(ConnectionOptions, PassesWhatWasJudged) {
  // Neither sslmode nor the port is in the DSN, so finding them in the list shows that environment
  // values are passed explicitly.
  auto opts = ConnectionOptions("host=db.example dbname=q", Env({{"PGSSLMODE", "verify-full"}, {"PGPORT", "6543"}}));
  ASSERT_TRUE(opts);
  EXPECT_EQ(Get(*opts, "host"), "db.example");
  EXPECT_EQ(Get(*opts, "sslmode"), "verify-full");
  EXPECT_EQ(Get(*opts, "port"), "6543");
  EXPECT_EQ(Get(*opts, "sslrootcert"), kSystemRoots);  // not ~/.postgresql/root.crt
  EXPECT_EQ(Get(*opts, "gssencmode"), "disable");
  EXPECT_EQ(Get(*opts, "service"), "");

  auto own_ca = ConnectionOptions("host=db.example sslmode=verify-full sslrootcert=/etc/zivudez/ca.pem", Env({}));
  ASSERT_TRUE(own_ca);
  EXPECT_EQ(Get(*own_ca, "sslrootcert"), "/etc/zivudez/ca.pem");

  // With no host from the DSN or the environment, the socket directory is written into the list
  // instead of being left to libpq.
  auto local = ConnectionOptions("dbname=q", Env({}));
  ASSERT_TRUE(local);
  EXPECT_EQ(Get(*local, "host"), kDefaultSocketDir);
  EXPECT_EQ(Get(*local, "gssencmode"), "disable");
}

}  // namespace
}  // namespace zivudez::database
