// The attempt limiter: own counts per client, failed checks per IPv6 /64,
// and a full table that folds the crowded network and no one else.
#include "platform/net/attempts.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zivudez::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Limiter : public ::testing::Test {
 protected:
  Limiter() { limiter_.set_clock([this] { return now_; }); }
  // The attempts of `n` made by `host` that were allowed.
  int Attempts(const std::string& host, int n, bool fail = false) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) {
      if (!limiter_.Allow(host)) continue;
      ++allowed;
      if (fail) limiter_.Failed(host);
    }
    return allowed;
  }
  static std::string V4(int a, int i) { return "127." + std::to_string(a) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256); }
  static std::string V6(int net, int host) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", net >> 16, net & 0xffff, host);
    return text;
  }

  Clock::time_point now_ = Clock::now();
  AttemptLimiter limiter_{{.keys = 4096, .per_address = 20, .per_network = 200, .window = 60s}};
};

// A flood of addresses with their attempts spent, well past the table,
// costs no client outside the flood's network its own count, frees no
// locked client and forgets no spent attempt, however few.
TEST_F(Limiter, AFloodFillingTheTableIsFoldedIntoItsOwnNetwork) {
  ASSERT_EQ(Attempts("10.0.0.1", 21), 20);
  ASSERT_EQ(Attempts("10.0.0.2", 19), 19);
  ASSERT_EQ(Attempts("2001:db8:9::1", 19), 19);
  ASSERT_EQ(Attempts("1000", 19), 19);  // a key that is no address
  now_ += 10s;
  for (int i = 0; i < 4200; ++i) ASSERT_EQ(Attempts(V4(1, i), 21), i < 4096 - 4 ? 20 : 0) << V4(1, i);
  EXPECT_EQ(Attempts("10.0.0.1", 1), 0) << "a locked client stays locked";
  for (const char* spent : {"10.0.0.2", "2001:db8:9::1", "1000"}) {
    EXPECT_EQ(Attempts(spent, 5), 1) << spent << " keeps its 19";
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Attempts(V4(2, i), 25), 20) << "a newcomer has its own count";
  EXPECT_EQ(Attempts(V4(1, 9000), 1), 0) << "the flood's own network pays";

  // A second flood from another network, of one attempt each: once folded
  // it shares the 20 of one window; the first stays folded and locked, the
  // newcomers keep their counts.
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(Attempts(V4(3, i), 1), i < 4096 - 10 + 19 ? 1 : 0) << V4(3, i);
  EXPECT_EQ(Attempts(V4(1, 0), 1), 0);
  EXPECT_EQ(Attempts(V4(2, 0), 1), 0);
  EXPECT_EQ(Attempts(V4(4, 0), 20), 20);

  // Past their windows every count starts afresh.
  now_ += 61s;
  EXPECT_EQ(Attempts(V4(1, 0), 21), 20);
  EXPECT_EQ(Attempts("10.0.0.1", 21), 20);
}

// A flood from one address of each of many /64s is folded at the /48 it
// comes from; an office /64 elsewhere with many hosts keeps their own counts.
TEST_F(Limiter, AFloodOfIPv6NetworksIsFoldedWhereItComesFrom) {
  for (int host = 1; host <= 30; ++host) ASSERT_EQ(Attempts(V6(0x10002, host), 1), 1);
  for (int net = 0; net < 8000; ++net) ASSERT_EQ(Attempts(V6(0x20000 + net, 1), 20, true), net < 4066 ? 20 : 0);
  for (int host = 1; host <= 30; ++host) EXPECT_EQ(Attempts(V6(0x10002, host), 19), 19) << host;
  EXPECT_EQ(Attempts(V6(0x10002, 31), 20), 20) << "a newcomer of the office";
  EXPECT_EQ(Attempts(V6(0x20000 + 9000, 1), 1), 0) << "the flood's /48 pays";
}

// A host that floods the table from addresses of its office's /64 folds
// that /64, whose hosts are then held to the /64's 200 failed checks
// alone: its colleagues still sign in however often, until the /64 has
// failed 200 times.
TEST_F(Limiter, AFloodFromOnesOwnIPv6NetworkSpendsNoColleaguesAttempts) {
  for (int host = 1; host <= 30; ++host) ASSERT_EQ(Attempts(V6(2, host), 1), 1);
  for (int host = 0x1000; host < 0x1000 + 5000; ++host) ASSERT_EQ(Attempts(V6(2, host), 1), 1) << host;
  for (int host = 1; host <= 31; ++host) EXPECT_EQ(Attempts(V6(2, host), 25), 25) << host;
  EXPECT_EQ(Attempts(V6(2, 0x9000), 190, true), 190);
  EXPECT_EQ(Attempts(V6(2, 1), 25), 25) << "190 failures of the /64";
  EXPECT_EQ(Attempts(V6(2, 0x9001), 20, true), 10);
  EXPECT_EQ(Attempts(V6(2, 1), 1), 0) << "200 failures of the /64";
  EXPECT_EQ(Attempts(V6(3, 1), 20), 20) << "another /64";
}

// Checks that pass spend no one's allowance but the caller's own; 200
// failed ones spend the /64's, and only its.
TEST_F(Limiter, AnIPv6NetworkCountsOnlyTheChecksThatFailed) {
  for (int host = 1; host <= 250; ++host) ASSERT_EQ(Attempts(V6(1, host), 1), 1) << "signed in " << host;
  ASSERT_EQ(Attempts(V6(1, 1), 25, true), 19);
  EXPECT_EQ(Attempts(V6(1, 2), 1), 1) << "a neighbour of one who failed";
  for (int host = 300; host < 309; ++host) ASSERT_EQ(Attempts(V6(1, host), 20, true), 20);
  EXPECT_EQ(Attempts(V6(1, 400), 1, true), 1) << "the 200th failure of the /64";
  for (const std::string& host : {V6(1, 2), V6(1, 401), std::string("2001:DB8:0:1:0::5%eth0")})
    EXPECT_EQ(Attempts(host, 1), 0) << host << " of the spent /64";
  EXPECT_EQ(Attempts(V6(2, 1), 1), 1) << "another /64";
  EXPECT_EQ(Attempts("198.51.100.7", 1), 1);
  // An IPv4 client, mapped or not, has only its own count.
  EXPECT_EQ(Attempts("::ffff:198.51.100.7", 25, true), 19);
  EXPECT_EQ(Attempts("198.51.100.8", 1), 1);

  // Failures of a crowd of /64s leave the spent one spent.
  for (int net = 0; net < 5000; ++net) Attempts(V6(0x50000 + net, 1), 1, true);
  EXPECT_EQ(Attempts(V6(1, 402), 1), 0);
  now_ += 61s;
  EXPECT_EQ(Attempts(V6(1, 402), 1), 1);
}

// However many clients, from however many networks, the tables stay
// within their windows.
TEST_F(Limiter, ATableNeverHoldsMoreThanItsKeys) {
  AttemptLimiter small({.keys = 64, .per_address = 20, .per_network = 200, .window = 60s});
  small.set_clock([this] { return now_; });
  uint32_t seed = 1;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245 + 12345;
    char v4[32];
    std::snprintf(v4, sizeof v4, "%u.%u.%u.%u", seed >> 24, (seed >> 16) & 0xff, (seed >> 8) & 0xff, seed & 0xff);
    small.Allow(v4);
    const std::string v6 = V6(static_cast<int>(seed & 0x7fffffff), static_cast<int>(seed >> 20));
    if (small.Allow(v6)) small.Failed(v6);
    small.Allow(std::to_string(seed));
    ASSERT_LE(small.Windows(), 2u * 64) << i;
  }
}

}  // namespace
}  // namespace zivudez::net
