// The families with a root and a super_admin phone and, unless a test turns
// them off, fakes for the channel console, the relay archive and the relay
// operator console; the gateway key is the test's to give.
#pragma once

#include <string>

#include "api/common/family_fixture.h"
#include "support/fake_archive_reader.h"
#include "support/fake_notify_console.h"
#include "support/fake_relay_console.h"

namespace kovrin::api::testing_families {

class LinksTest : public FamiliesTest {
 protected:
  void SetUp() override {
    FamiliesTest::SetUp();
    AddSigner("root-1", root_, "root");
    AddSigner("super-1", super_, "super_admin");
    Build();
  }
  void extra_deps(Deps& d) override {
    if (with_console_) d.notify_console = &console_;
    if (with_archive_) d.archive = &archive_;
    if (with_relay_) d.relay_console = &relay_;
    d.identity = identity_;
  }
  Response Call(const std::string& method, const std::string& target, const std::string& who, std::string body = "") {
    Request req = MakeRequest(method, target, std::move(body));
    SignRequest(req, who, who == "root-1" ? root_ : super_, Now(), NextNonce());
    return Serve(req);
  }
  Response Bare(const std::string& target) {
    Request req = MakeRequest("GET", target);
    return Serve(req);
  }

  PeerKey root_ = PeerKey::Ed25519(41);
  PeerKey super_ = PeerKey::Ed25519(42);
  kovrin::testing::FakeNotifyConsole console_;
  kovrin::testing::FakeArchiveReader archive_;
  kovrin::testing::FakeRelayConsole relay_;
  bool with_console_ = true, with_archive_ = true, with_relay_ = true;
  const port::PayloadSigner* identity_ = nullptr;
};

}  // namespace kovrin::api::testing_families
