// The fixed errors of the ports carry the kind every API floor turns into a
// status, and keep it (and their identity) through the wraps callers add.
#include <gtest/gtest.h>

#include "port/cert_validator.h"
#include "port/identity_errors.h"
#include "port/payload_signer.h"
#include "port/record_writes.h"
#include "port/relay_console.h"
#include "port/state_store.h"

namespace kovrin::port {
namespace {

using base::ErrorKind;

TEST(PortSentinels, CarryTheirKindThroughWraps) {
  struct Case {
    const Error& sentinel;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ErrRequestNotFound(), ErrorKind::kNotFound},     {ErrRecordNotFound(), ErrorKind::kNotFound},
      {ErrIdentityKeyMismatch(), ErrorKind::kConflict}, {ErrRelayDeleteNeedsDisabled(), ErrorKind::kConflict},
      {ErrNoCertCapableCA(), ErrorKind::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentinel.message());
    EXPECT_EQ(c.sentinel.Kind(), c.kind);
    const Error wrapped = c.sentinel.Wrap("save").WrapAs("in the words of the caller");
    EXPECT_EQ(wrapped.Kind(), c.kind);
    EXPECT_TRUE(wrapped.Is(c.sentinel));
    // Text alone is not the sentinel: the kind came with the identity.
    EXPECT_EQ(Error(c.sentinel.message()).Kind(), ErrorKind::kUnset);
  }
}

TEST(PortSentinels, SigningWithoutAGatewayKeyIsUnavailable) {
  bool stored = false;
  const Status st = SignPayloadWith(
      nullptr, [] { return crypto::Sha256Digest{}; }, [&](protocol::GatewaySignature) { stored = true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "gatewaykey: nil signer");
  EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_FALSE(stored);
}

}  // namespace
}  // namespace kovrin::port
