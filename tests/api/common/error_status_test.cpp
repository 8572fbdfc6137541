/*
 * Checks which HTTP status an error is answered with, first by its kind alone and then under the
 * rules of single routes. Both tests walk one shared list of kinds by index, so expected values
 * match it by position. Errors are also wrapped before the lookup, which shows that added text
 * does not change the kind.
 */
#include "api/common/error_status.h"

#include <gtest/gtest.h>

#include <iterator>

#include "base/error.h"

namespace kovrin::api::common {
namespace {

using base::Error;
using base::ErrorKind;

constexpr ErrorKind kKinds[] = {ErrorKind::kUnset,     ErrorKind::kInvalid,     ErrorKind::kNotFound,
                                ErrorKind::kConflict,  ErrorKind::kForbidden,   ErrorKind::kUnavailable,
                                ErrorKind::kInternal};

TEST(ErrorStatusTest, EachKindHasItsStatusThroughEveryWrap) {
  // Kept in the order of kKinds: index 2 is kNotFound, hence 404.
  const int want[] = {500, 400, 404, 409, 403, 503, 500};
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const Error leaf = Error::Of(kKinds[i], "leaf");
    EXPECT_EQ(StatusOf(kKinds[i]), want[i]) << i;
    EXPECT_EQ(StatusOf(leaf), want[i]) << i;
    EXPECT_EQ(StatusOf(leaf.Wrap("outer").WrapAs("text")), want[i]) << i;
  }
  // A sentinel's kind travels with it; a re-classified error answers its new kind.
  const Error& gone = Error::Sentinel("gone", ErrorKind::kNotFound);
  EXPECT_EQ(StatusOf(gone.Wrap("read")), 404);
  EXPECT_EQ(StatusOf(gone.WithKind(ErrorKind::kConflict)), 409);
  EXPECT_EQ(StatusOf(Error("plain")), 500);
}

TEST(ErrorStatusTest, RoutesWithTheirOwnRule) {
  struct Case {
    ErrorRoute route;
    // Too many values would not compile; a missing one becomes 0 and fails its check.
    int want[std::size(kKinds)];  // in the order of kKinds
  };
  // Under kFreeze a conflict gives 400, not the usual 409.
  const Case cases[] = {
      {ErrorRoute::kSubmitRequest, {403, 403, 403, 403, 403, 403, 403}},
      {ErrorRoute::kProcessApproval, {400, 400, 400, 400, 400, 400, 400}},
      {ErrorRoute::kFreeze, {500, 400, 404, 400, 403, 503, 500}},
      {ErrorRoute::kPeerRecordWrite, {500, 500, 500, 500, 500, 503, 500}},
      {ErrorRoute::kRelayList, {502, 502, 502, 502, 502, 502, 502}},
      {ErrorRoute::kRelayDecision, {502, 502, 502, 409, 502, 502, 502}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      EXPECT_EQ(StatusOf(Error::Of(kKinds[i], "x").Wrap("y"), c.route), c.want[i])
          << static_cast<int>(c.route) << " kind " << i;
    }
  }
}

}  // namespace
}  // namespace kovrin::api::common
