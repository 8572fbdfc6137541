/*
 * Exercises errors that gain context as they travel up, and the Result and Status types that carry
 * them. An error is built from text, a sentinel, a detail or a kind, wrapped one or more times,
 * and then asked for its message, identity, detail and kind. Result and Status are then checked
 * for holding either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kovrin::base {
namespace {

const Error& ErrNotFound() {
  // Static, so each call hands out the same sentinel. Is goes by identity: another sentinel with
  // equal text does not match.
  static const Error e = Error::Sentinel("request not found");
  return e;
}

struct SeqDetail : ErrorDetail {
  explicit SeqDetail(int64_t s) : seq(s) {}
  int64_t seq;
};

TEST(Error, WrapBuildsContextChain) {
  // The last wrap stands first in the message, so it reads from the outermost step to the cause.
  Error e = Error("database is locked").Wrap("append").Wrap("record decision");
  EXPECT_EQ(e.message(), "record decision: append: database is locked");
}

TEST(Error, SentinelIsFoundThroughWrapsButNotByText) {
  Error wrapped = ErrNotFound().Wrap("load request");
  EXPECT_TRUE(wrapped.Is(ErrNotFound()));
  EXPECT_TRUE(ErrNotFound().Is(ErrNotFound()));
  EXPECT_FALSE(Error("request not found").Is(ErrNotFound()));
  EXPECT_FALSE(wrapped.Is(Error::Sentinel("request not found")));
}

TEST(Error, DetailIsFoundThroughWraps) {
  Error e = Error::WithDetail("entry 3: hash mismatch", std::make_shared<SeqDetail>(3)).Wrap("validate");
  ASSERT_NE(e.As<SeqDetail>(), nullptr);
  EXPECT_EQ(e.As<SeqDetail>()->seq, 3);
  EXPECT_EQ(Error("plain").As<SeqDetail>(), nullptr);
}

TEST(Error, KindIsKeptThroughWrapsAndTheNearestOneWins) {
  EXPECT_EQ(Error("plain").Wrap("load").Kind(), ErrorKind::kUnset);
  const Error taken = Error::Sentinel("name taken", ErrorKind::kConflict);
  const Error wrapped = taken.Wrap("create group");
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kConflict);
  EXPECT_TRUE(wrapped.Is(taken));
  // The outer kInternal hides the inner kConflict, but message and identity still come from the
  // whole chain.
  const Error reclassified = wrapped.WithKind(ErrorKind::kInternal).Wrap("save");
  EXPECT_EQ(reclassified.Kind(), ErrorKind::kInternal);
  EXPECT_EQ(reclassified.message(), "save: create group: name taken");
  EXPECT_TRUE(reclassified.Is(taken));
  EXPECT_EQ(Error::Of(ErrorKind::kInvalid, "bad port").Kind(), ErrorKind::kInvalid);
}

TEST(Result, ValueAndErrorPaths) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_EQ(f.error().message(), "x");
  Status copy = f;
  EXPECT_EQ(copy.error().message(), "x");
}

TEST(ResultDeathTest, ValueOfFailureAborts) {
  Result<int> bad = Error("boom");
  EXPECT_DEATH((void)bad.value(), "boom");
}

}  // namespace
}  // namespace kovrin::base
