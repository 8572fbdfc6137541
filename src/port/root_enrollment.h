// The road by which the first administrator becomes root: a phone that
// registers with the gateway's one-time enrolment token while no root signer
// exists. The registration asks both questions: RootExists, then
// ConsumeToken.
#pragma once

#include <string_view>

namespace kovrin::port {

// Thread-safe.
class RootEnrollment {
 public:
  virtual ~RootEnrollment() = default;
  // Whether a root signer exists. A lookup that fails answers true: the road
  // stays closed when the gateway cannot tell.
  virtual bool RootExists() = 0;
  // True when `candidate` is the gateway's valid token; the token is used up
  // by that answer, so it works once. A wrong or empty candidate answers
  // false and leaves the token usable; a correct one past its lifetime
  // answers false and clears it. Does not look at the roots itself.
  virtual bool ConsumeToken(std::string_view candidate) = 0;
};

}  // namespace kovrin::port
