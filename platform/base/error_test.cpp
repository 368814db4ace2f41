/*
 * Checks that text, identity, kind and code survive wrapping, and that results hand both values
 * and errors up through nested calls.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace zivudez::base {
namespace {

const Error kNotFound = Error::Sentinel("not found");

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd", Kind::kProtocol);
  return v / 2;
}

Result<int> Quarter(int v) {
  // For 8 the halves are 4 and 2. For 6 the first half is 3, so the second call fails and its
  // error becomes the result.
  ZV_ASSIGN(int half, Half(v));
  ZV_ASSIGN(int quarter, Half(half));
  return quarter;
}

TEST(Error, WrappingKeepsTextIdentityKindAndCode) {
  Error base = Error::Wrap("printer 7", kNotFound);
  // WithKind and WithCode each add a layer that repeats the text, so only the two Wrap prefixes
  // show up in the message.
  Error outer = Error::Wrap("load", base.WithKind(Kind::kPath).WithCode(404));
  EXPECT_EQ(outer.message(), "load: printer 7: not found");
  EXPECT_TRUE(outer.Is(kNotFound));
  EXPECT_TRUE(Is(outer, kNotFound));
  EXPECT_FALSE(Error::New("not found").Is(kNotFound)) << "same text is not the same error";
  EXPECT_EQ(outer.kind(), Kind::kPath);
  EXPECT_EQ(outer.code(), 404);
  EXPECT_EQ(KindName(Error::New("x", Kind::kTLSCA).kind()), "tls_ca");
  Error custom = Error::WithCause("data directory is already in use: " + base.message(), base);
  EXPECT_TRUE(custom.Is(kNotFound));
}

TEST(Result, PropagatesValuesAndErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_EQ(r.error().kind(), Kind::kProtocol);
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
  Status ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zivudez::base
