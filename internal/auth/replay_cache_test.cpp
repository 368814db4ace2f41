// The acceptor's replay cache on its own clock: an authenticator is taken
// once, and a client filling the cache locks out itself alone.
#include "internal/auth/replay_cache.h"

#include <gtest/gtest.h>

namespace zivudez::auth {
namespace {

constexpr int64_t kKept = 241;  // the acceptor's window: twice the skew, plus one

TEST(ReplayCache, EachAuthenticatorOnceWhileItsTimeCanPass) {
  ReplayCache seen(8);
  int64_t now = 1000;
  EXPECT_TRUE(seen.Admit("a", "bob@R", now, now + kKept));
  EXPECT_FALSE(seen.Admit("a", "bob@R", now, now + kKept));
  EXPECT_FALSE(seen.Admit("a", "carol@R", now + 10, now + 10 + kKept)) << "the tag alone decides";
  now += kKept;
  EXPECT_FALSE(seen.Admit("a", "bob@R", now, now + kKept)) << "remembered to its last second";
  now += 1;
  EXPECT_TRUE(seen.Admit("a", "bob@R", now, now + kKept));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ReplayCache, FullCacheRefusesOnlyTheClientFillingIt) {
  const size_t capacity = 1000;
  ReplayCache seen(capacity);
  int64_t now = 1000;
  ASSERT_TRUE(seen.Admit("carol-1", "carol@R", now, now + kKept));
  // Bob fills the rest, one authenticator a second for a while.
  for (size_t i = 0; i < capacity - 1; ++i) {
    ASSERT_TRUE(seen.Admit("bob-" + std::to_string(i), "bob@R", now + static_cast<int64_t>(i) / 10,
                           now + static_cast<int64_t>(i) / 10 + kKept))
        << i;
  }
  ASSERT_EQ(seen.size(), capacity);
  now += 100;

  // Full: bob's new authenticators are refused, everyone else's are taken,
  // each in place of bob's oldest.
  EXPECT_FALSE(seen.Admit("bob-new", "bob@R", now, now + kKept));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(seen.Admit("dave-" + std::to_string(i), "dave@R", now, now + kKept)) << i;
  }
  EXPECT_TRUE(seen.Admit("carol-2", "carol@R", now, now + kKept));
  EXPECT_EQ(seen.size(), capacity);
  EXPECT_EQ(seen.Held("bob@R"), capacity - 1 - 51);
  EXPECT_EQ(seen.Held("carol@R"), 2u);
  EXPECT_FALSE(seen.Admit("bob-0", "bob@R", now, now + kKept)) << "bob's oldest went, and bob is refused";
  EXPECT_FALSE(seen.Admit("carol-1", "carol@R", now, now + kKept)) << "others' entries stay";
  EXPECT_FALSE(seen.Admit("dave-3", "dave@R", now, now + kKept));

  // Once entries expire, bob is taken again, without anyone being pushed
  // out.
  now = 1000 + kKept + 20;  // bob's first 200 or so are past
  EXPECT_TRUE(seen.Admit("bob-new", "bob@R", now, now + kKept));
  EXPECT_LT(seen.size(), capacity);
  EXPECT_EQ(seen.Held("dave@R"), 50u);
  EXPECT_EQ(seen.Held("carol@R"), 1u) << "carol's first went with its time";
}

TEST(ReplayCache, ClientsSharingTheCacheEvenlyAreRefusedAlike) {
  ReplayCache seen(4);
  const int64_t now = 1000;
  for (const char* tag : {"b1", "b2"}) ASSERT_TRUE(seen.Admit(tag, "bob@R", now, now + kKept));
  for (const char* tag : {"e1", "e2"}) ASSERT_TRUE(seen.Admit(tag, "erin@R", now, now + kKept));
  EXPECT_FALSE(seen.Admit("b3", "bob@R", now, now + kKept));
  EXPECT_FALSE(seen.Admit("e3", "erin@R", now, now + kKept));
  EXPECT_TRUE(seen.Admit("f1", "frank@R", now, now + kKept));
  EXPECT_TRUE(seen.Admit("f2", "frank@R", now, now + kKept));
  EXPECT_EQ(seen.Held("bob@R"), 1u);
  EXPECT_EQ(seen.Held("erin@R"), 1u);
  EXPECT_FALSE(seen.Admit("f3", "frank@R", now, now + kKept)) << "frank now holds the most";
  EXPECT_TRUE(seen.Admit("b3", "bob@R", now, now + kKept));
}

}  // namespace
}  // namespace zivudez::auth
