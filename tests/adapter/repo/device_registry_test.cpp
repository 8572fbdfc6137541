/*
 * Exercises the in-memory registry of enrolled devices without a database. Records enter through
 * Enroll, which checks the key and limits what a caller may set, or through Replace, which the
 * tests use to put a record in as given, including states Enroll would not produce. Reads hand out
 * pointers to records, and a later edit leaves a pointer already handed out unchanged. A fake
 * clock supplies the times that the registry stamps itself.
 */
#include "adapter/repo/device_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace kovrin::adapter::repo {
namespace {

using core::device::EnrolledDevice;
using testing::FakeClock;

// Filler bytes rather than generated keys, 65 long like an uncompressed P-256 point. The tests
// need only two values that differ.
const Bytes kKeyA(65, 0x04);
const Bytes kKeyB(65, 0x05);

// Fills just what a device says about itself when it enrols; approval, owner, times and client
// version keep their defaults.
EnrolledDevice Client(std::string id, Bytes key = kKeyA, std::string key_type = "p256") {
  EnrolledDevice d;
  d.DeviceID = std::move(id);
  d.PublicKey = std::move(key);
  d.KeyType = std::move(key_type);
  d.Name = "build box";
  d.Hostname = "build01";
  d.OSType = "linux";
  d.OSVersion = "6.1";
  d.KeySource = "tpm";
  return d;
}

// An approved record with its history filled in, as input for Replace. The times are fixed and do
// not follow clock_, so a field stamped by the registry stands out from one left alone.
EnrolledDevice Loaded(std::string id) {
  EnrolledDevice d = Client(std::move(id));
  d.Approved = true;
  d.ApprovedAt = Time::FromUnix(1700000050);
  d.EnrolledAt = Time::FromUnix(1700000000);
  d.LastSeen = d.EnrolledAt;
  d.EnrolledBy = "root1";
  d.OwnerSignerID = "ph1";
  d.ClientName = "zor-cli";
  d.ClientVersion = "1.2.0";
  d.VerificationCode = "4321";
  return d;
}

class DeviceRegistryTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  // Takes clock_ in its initialiser, so it must stay declared after it.
  EnrolledDeviceRegistry reg_{clock_};
};

TEST_F(DeviceRegistryTest, EnrollNewDevice) {
  EnrolledDevice d = Client("dev1");
  // A caller cannot approve itself: the flag is set here and must come back false.
  d.Approved = true;
  ASSERT_TRUE(reg_.Enroll(d).ok());
  DevicePtr got = reg_.Get("dev1");
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->Approved);
  EXPECT_TRUE(got->EnrolledAt.Equal(clock_.Now()));
  EXPECT_TRUE(got->LastSeen.Equal(clock_.Now()));
}

TEST_F(DeviceRegistryTest, EnrollKeyMatch) {
  struct Case {
    const char* name;
    std::string stored_type;
    Bytes key;
    std::string presented_type;
    bool ok;
  } cases[] = {
      {"same key and type", "p256", kKeyA, "p256", true},
      {"presented type empty", "p256", kKeyA, "", true},
      {"stored type empty", "", kKeyA, "p256", true},
      {"same bytes, other type", "p256", kKeyA, "ed25519", false},
      {"other bytes", "p256", kKeyB, "p256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnrolledDeviceRegistry reg(clock_);
    // Replace skips the key check that Enroll makes, so even a record with an empty key type can
    // be put in place.
    reg.Replace(Client("dev1", kKeyA, c.stored_type));
    Status st = reg.Enroll(Client("dev1", c.key, c.presented_type));
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "identity already registered with a different key");
      EXPECT_TRUE(st.error().Is(port::ErrIdentityKeyMismatch()));
      EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
    }
    // Unlike a signer's re-registration, a device's leaves an empty key type empty.
    EXPECT_EQ(reg.Get("dev1")->KeyType, c.stored_type);
  }
}

// Three rules are at work. Host details follow the latest enrolment, even when it sends an empty
// value. The key source and its fallback reason are taken only while no key source is recorded,
// and a name is replaced only by one that is not empty. Owner, approval and enrolment time stay as
// stored.
TEST_F(DeviceRegistryTest, ReEnrolmentRefreshesOnlyHostFields) {
  EnrolledDevice stored = Loaded("dev1");
  // Left empty so that the first re-enrolment may fill both; the third enrolment below then finds
  // them set and must not change them.
  stored.KeySource = "";
  stored.Name = "";
  reg_.Replace(stored);
  clock_.Advance(Duration::Minutes(3));

  EnrolledDevice again = Client("dev1");
  again.Hostname = "build02";
  again.OSVersion = "";
  again.KeySource = "software";
  again.FallbackReason = "no_tpm";
  again.Name = "renamed";
  again.OwnerSignerID = "intruder";
  ASSERT_TRUE(reg_.Enroll(again).ok());

  EnrolledDevice want = stored;
  want.Hostname = "build02";
  want.OSVersion = "";
  want.KeySource = "software";
  want.FallbackReason = "no_tpm";
  want.Name = "renamed";
  want.LastSeen = clock_.Now();
  EXPECT_EQ(*reg_.Get("dev1"), want);

  EnrolledDevice third = Client("dev1");
  third.KeySource = "tpm";
  third.FallbackReason = "";
  third.Name = "";
  ASSERT_TRUE(reg_.Enroll(third).ok());
  EXPECT_EQ(reg_.Get("dev1")->KeySource, "software") << "a recorded key source stays";
  EXPECT_EQ(reg_.Get("dev1")->FallbackReason, "no_tpm");
  EXPECT_EQ(reg_.Get("dev1")->Name, "renamed");
}

TEST_F(DeviceRegistryTest, StateChanges) {
  EnrolledDevice pending = Loaded("dev1");
  pending.Approved = false;
  pending.VerifyAttempts = 2;
  reg_.Replace(pending);
  reg_.Replace(Loaded("dev2"));
  // Moves the clock well away from the stored times, so the ones ResetPending restarts can be told
  // from those it keeps.
  clock_.Advance(Duration::Minutes(40));

  reg_.ResetPending("dev1", "1111");
  reg_.ResetPending("dev2", "1111");
  EnrolledDevice want = pending;
  want.EnrolledAt = clock_.Now();
  want.LastSeen = clock_.Now();
  want.VerificationCode = "1111";
  want.VerifyAttempts = 0;
  EXPECT_EQ(*reg_.Get("dev1"), want);
  EXPECT_EQ(*reg_.Get("dev2"), Loaded("dev2")) << "ResetPending leaves an approved device alone";

  // Approval records the approving signer in EnrolledBy and leaves the rest of the record, the
  // verification code included, as it was.
  ASSERT_TRUE(reg_.Approve("dev1", "ph9").ok());
  want.Approved = true;
  want.EnrolledBy = "ph9";
  EXPECT_EQ(*reg_.Get("dev1"), want) << "ApprovedAt is the caller's to set";
  EXPECT_EQ(reg_.Approve("ghost", "ph9").error().message(), "device ghost not found");
  EXPECT_EQ(reg_.Approve("ghost", "ph9").error().Kind(), base::ErrorKind::kNotFound);

  reg_.Revoke("dev1");
  EXPECT_FALSE(reg_.Get("dev1")->Approved);
  reg_.SetOwner("dev1", "ph5");
  EXPECT_EQ(reg_.Get("dev1")->OwnerSignerID, "ph5");
  reg_.SetOwner("dev1", "");
  EXPECT_EQ(reg_.Get("dev1")->OwnerSignerID, "");
  reg_.UpdateName("dev1", "n2");
  EXPECT_EQ(reg_.Get("dev1")->Name, "n2");
  // Edit: kept (the copy's change dropped), replaced, removed; absent runs nothing.
  const DevicePtr before = reg_.Get("dev1");
  EXPECT_TRUE(reg_.Edit("dev1", [](EnrolledDevice& d) {
    d.Name = "dropped";
    return port::EditVerdict::kKeep;
  }));
  // Compares pointers, not contents: a kept edit leaves the very same record in place, and the
  // changed copy is thrown away.
  EXPECT_EQ(reg_.Get("dev1"), before);
  EXPECT_TRUE(reg_.Edit("dev1", [](EnrolledDevice& d) {
    d.VerifyAttempts = 1;
    d.DeviceID = "renamed";  // the id is the key and stays
    return port::EditVerdict::kReplace;
  }));
  EXPECT_EQ(reg_.Get("dev1")->VerifyAttempts, 1);
  EXPECT_EQ(reg_.Get("dev1")->DeviceID, "dev1");
  // The pointer taken before the edit still shows 0 attempts, because kReplace puts a new record
  // in place instead of changing the one readers may hold.
  EXPECT_EQ(before->VerifyAttempts, 0);
  bool ran = false;
  EXPECT_FALSE(reg_.Edit("ghost", [&](EnrolledDevice&) {
    ran = true;
    return port::EditVerdict::kRemove;
  }));
  EXPECT_FALSE(ran);

  // A null condition means the change applies whenever the device is present.
  EXPECT_TRUE(reg_.UpdateIfPresent("dev1", nullptr, [&](EnrolledDevice& d) {
    d.Approved = true;
    d.ApprovedAt = clock_.Now();
    d.VerificationCode.clear();
  }));
  EXPECT_TRUE(reg_.Get("dev1")->Approved);
  EXPECT_EQ(reg_.Get("dev1")->VerificationCode, "");
  // The device was approved just above, so the condition fails and the call returns false; the
  // null change function is never reached.
  EXPECT_FALSE(reg_.UpdateIfPresent("dev1", [](const EnrolledDevice& d) { return !d.Approved; }, nullptr));
  EXPECT_FALSE(reg_.UpdateIfPresent("ghost", nullptr, nullptr));

  // Calls on an absent id change nothing.
  reg_.Revoke("ghost");
  reg_.SetOwner("ghost", "x");
  reg_.UpdateName("ghost", "x");
  reg_.ResetPending("ghost", "x");
  reg_.Delete("ghost");
  EXPECT_EQ(reg_.Get("ghost"), nullptr);
  reg_.Delete("dev1");
  EXPECT_EQ(reg_.Get("dev1"), nullptr);
  EXPECT_EQ(reg_.List().size(), 1u);
}

TEST_F(DeviceRegistryTest, NoteSeen) {
  reg_.Replace(Loaded("dev1"));
  const Time t1 = Time::FromUnix(1800000000);
  // The result tells whether the name or version differs from the stored one. Empty values count
  // as a difference and overwrite what was there.
  struct Step {
    std::string name, version;
    bool changed;
  } steps[] = {
      {"zor-cli", "1.2.0", false},  // as stored: only LastSeen moves
      {"zor-cli", "1.3.0", true},
      {"zor-client", "1.3.0", true},
      {"ZOR-CLIENT", "1.3.0", true},  // exact comparison
      {"ZOR-CLIENT", "1.3.0", false},
      {"", "", true},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i);
    // Each step gets its own second, so the LastSeen check cannot pass on a value left by the step
    // before, even when nothing else changed.
    const Time at = t1.Add(Duration::Seconds(i++));
    EXPECT_EQ(reg_.NoteSeen("dev1", s.name, s.version, at), s.changed);
    DevicePtr d = reg_.Get("dev1");
    EXPECT_TRUE(d->LastSeen.Equal(at)) << "the given time, not the clock's";
    EXPECT_EQ(d->ClientName, s.name);
    EXPECT_EQ(d->ClientVersion, s.version);
  }
  EXPECT_FALSE(reg_.NoteSeen("ghost", "a", "b", t1));
}

TEST_F(DeviceRegistryTest, ListOrdersByEnrolmentThenId) {
  const Time t0 = Time::FromUnix(1700000000);
  // Put in out of order on purpose. d3 and d2 share t0 and so sort by id, giving d2, d3; then come
  // d0 at one second and d1 at two.
  for (const auto& [id, at] : std::vector<std::pair<std::string, Time>>{
           {"d3", t0}, {"d1", t0.Add(Duration::Seconds(2))}, {"d2", t0}, {"d0", t0.Add(Duration::Seconds(1))}}) {
    EnrolledDevice d = Client(id);
    d.EnrolledAt = at;
    reg_.Replace(d);
  }
  std::vector<std::string> got;
  for (const auto& d : reg_.List()) got.push_back(d->DeviceID);
  EXPECT_EQ(got, (std::vector<std::string>{"d2", "d3", "d0", "d1"}));
}

}  // namespace
}  // namespace kovrin::adapter::repo
