/*
 * Checks how the signer registry registers, approves, edits and lists signers, and how it answers
 * for signatures and push tokens. Many tests put a full record in with Replace, run an operation
 * and compare the whole result with an expected copy, so a field changed by accident fails as
 * well. Time comes from a fake clock that is moved on before calls that should stamp the record.
 * Certificate operations take a persist callback, and a change may be installed only if that
 * callback agrees. Snapshots taken earlier must keep their values through later changes and
 * removal.
 */
#include "adapter/repo/signer_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/repo/peer_keys.h"
#include "base/strings.h"
#include "support/test_env.h"

namespace kovrin::adapter::repo {
namespace {

using core::signer::SignerRecord;
using testing::FakeClock;

// Two keys of equal length that differ in every byte. They serve only to be compared, and the
// signature test generates real ones.
const Bytes kKeyA(32, 0xaa);
const Bytes kKeyB(32, 0xbb);

// A record as a device would present it: not approved, without a role, push fields or
// certificates. Tests set whatever else they need on top.
SignerRecord Phone(std::string id, Bytes key = kKeyA, std::string key_type = "ed25519") {
  SignerRecord s;
  s.SignerID = std::move(id);
  s.PublicKey = std::move(key);
  s.KeyType = std::move(key_type);
  s.Name = "Alice's phone";
  s.Platform = "ios";
  s.Model = "iPhone15,2";
  s.OSVersion = "17.2";
  return s;
}

class SignerRegistryTest : public ::testing::Test {
 protected:
  // A signer as the store would load it: approved, with certificates and push fields.
  SignerRecord Loaded(std::string id) {
    SignerRecord s = Phone(std::move(id));
    s.Approved = true;
    s.Role = "admin";
    s.RegisteredAt = Time::FromUnix(1700000000);
    s.LastSeen = s.RegisteredAt;
    s.IdentityCert = base::ToBytes("cert-1");
    s.PendingIdentityCert = base::ToBytes("cert-2");
    s.PendingIdentityCertAt = Time::FromUnix(1700000100);
    s.PushToken = "tok-1";
    s.PushSandbox = true;
    s.PushPubKey = Bytes(65, 0x04);
    s.VerificationCode = "1234";
    return s;
  }

  // Declared before the registry because members are initialized in this order and the registry is
  // built from the clock.
  FakeClock clock_;
  SignerRegistry reg_{clock_};
};

// Registration decides approval and both times by itself, so the values set here must be
// overwritten. A role is treated differently: one that is given is kept, and only an empty one
// becomes "user".
TEST_F(SignerRegistryTest, RegisterNewSigner) {
  SignerRecord s = Phone("ph1");
  s.Approved = true;  // never trusted from the caller
  s.RegisteredAt = Time::FromUnix(5);
  ASSERT_TRUE(reg_.Register(s).ok());
  SignerPtr got = reg_.Get("ph1");
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->Approved);
  EXPECT_EQ(got->Role, "user");
  EXPECT_TRUE(got->RegisteredAt.Equal(clock_.Now()));
  EXPECT_TRUE(got->LastSeen.Equal(clock_.Now()));
  EXPECT_EQ(got->Name, "Alice's phone");

  SignerRecord with_role = Phone("ph2");
  with_role.Role = "admin";
  ASSERT_TRUE(reg_.Register(with_role).ok());
  EXPECT_EQ(reg_.Get("ph2")->Role, "admin");
  EXPECT_EQ(reg_.Get("nobody"), nullptr);
}

TEST_F(SignerRegistryTest, RegisterKeyMatch) {
  // The key bytes must be equal in every case. The type is looser: an empty type on either side
  // matches, and an empty stored type takes the presented one. The last row shows that empty key
  // bytes get no such allowance.
  struct Case {
    const char* name;
    std::string stored_type;
    Bytes presented_key;
    std::string presented_type;
    bool ok;
    std::string type_after;
  } cases[] = {
      {"same key and type", "ed25519", kKeyA, "ed25519", true, "ed25519"},
      {"presented type empty matches", "ed25519", kKeyA, "", true, "ed25519"},
      {"stored type empty is filled in", "", kKeyA, "p256", true, "p256"},
      {"both empty", "", kKeyA, "", true, ""},
      {"same bytes, other type", "ed25519", kKeyA, "p256", false, "ed25519"},
      {"other bytes", "ed25519", kKeyB, "ed25519", false, "ed25519"},
      {"shorter key", "ed25519", Bytes(kKeyA.begin(), kKeyA.end() - 1), "ed25519", false, "ed25519"},
      {"empty key", "ed25519", Bytes{}, "", false, "ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row, so a type filled in by one row cannot influence the next.
    SignerRegistry reg(clock_);
    // Replace stores the record as it is, which is how a record with an empty type gets in.
    reg.Replace(Phone("ph1", kKeyA, c.stored_type));
    const SignerPtr before = reg.Get("ph1");
    Status st = reg.Register(Phone("ph1", c.presented_key, c.presented_type));
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "identity already registered with a different key");
      // Callers can recognize this refusal by its identity as well as by its text and kind.
      EXPECT_TRUE(st.error().Is(port::ErrIdentityKeyMismatch()));
      EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
      EXPECT_EQ(reg.Get("ph1"), before) << "a refused registration changes nothing";
    }
    EXPECT_EQ(reg.Get("ph1")->KeyType, c.type_after);
  }
}

TEST_F(SignerRegistryTest, ReRegistrationRefreshesOnlyDeviceFields) {
  SignerRecord stored = Loaded("ph1");
  // Emptied so that the first registration below may fill the name in. The later ones then show
  // that a name, once set, stays.
  stored.Name = "";
  reg_.Replace(stored);
  // Moves the clock on so that LastSeen must be read at the time of the call.
  clock_.Advance(Duration::Minutes(5));

  SignerRecord again = Phone("ph1");
  again.Model = "";  // an empty presented value empties the stored one
  again.Platform = "android";
  again.Name = "New name";
  again.Role = "root";  // never taken from a re-registration
  again.PushToken = "other";
  ASSERT_TRUE(reg_.Register(again).ok());

  // Starts from the stored record, so whatever is not changed here must have survived: the role
  // stays "admin" although "root" was presented, and the token stays "tok-1" and not "other".
  SignerRecord want = stored;
  want.Platform = "android";
  want.Model = "";
  want.Name = "New name";  // filled because the stored one was empty
  want.LastSeen = clock_.Now();
  EXPECT_EQ(*reg_.Get("ph1"), want);

  SignerRecord unnamed = Phone("ph1");
  unnamed.Name = "";
  ASSERT_TRUE(reg_.Register(unnamed).ok());
  EXPECT_EQ(reg_.Get("ph1")->Name, "New name") << "an empty presented name keeps the stored one";
  SignerRecord renamed = Phone("ph1");
  renamed.Name = "Third";
  ASSERT_TRUE(reg_.Register(renamed).ok());
  EXPECT_EQ(reg_.Get("ph1")->Name, "New name") << "a stored name is never replaced";
  EXPECT_TRUE(reg_.Get("ph1")->Approved);
  EXPECT_EQ(reg_.Get("ph1")->Role, "admin");
}

TEST_F(SignerRegistryTest, ResetPending) {
  // Only a signer that is present and not approved may be reset. The attempts go from 3 to 0 and
  // both times become the current one, while certificates and push fields stay.
  SignerRecord pending = Loaded("pending");
  pending.Approved = false;
  pending.VerifyAttempts = 3;
  reg_.Replace(pending);
  reg_.Replace(Loaded("approved"));
  clock_.Advance(Duration::Hours(1));

  reg_.ResetPending("pending", "9876");
  reg_.ResetPending("approved", "9876");
  reg_.ResetPending("absent", "9876");

  SignerRecord want = pending;
  want.RegisteredAt = clock_.Now();
  want.LastSeen = clock_.Now();
  want.VerificationCode = "9876";
  want.VerifyAttempts = 0;
  EXPECT_EQ(*reg_.Get("pending"), want);
  EXPECT_EQ(*reg_.Get("approved"), Loaded("approved"));
  // A reset must not create a record for an id it does not know.
  EXPECT_EQ(reg_.Get("absent"), nullptr);
}

TEST_F(SignerRegistryTest, OperationsOnAbsentSigner) {
  EXPECT_EQ(reg_.Approve("ghost").error().message(), "signer ghost not found");
  EXPECT_EQ(reg_.SetPushToken("ghost", "t").error().message(), "signer ghost not found");
  EXPECT_EQ(reg_.VerifySignature("ghost", {}, {}).error().message(), "signer ghost not found");
  EXPECT_EQ(reg_.Approve("ghost").error().Kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(reg_.SetPushToken("ghost", "t").error().Kind(), base::ErrorKind::kNotFound);
  // Counts the runs of all callbacks in this test. It must stay 0, since there is no record to
  // hand them.
  int calls = 0;
  EXPECT_FALSE(reg_.Edit("ghost", [&](SignerRecord&) {
    ++calls;
    return port::EditVerdict::kReplace;
  }));
  auto persist = [&](const SignerRecord&) {
    ++calls;
    return true;
  };
  EXPECT_FALSE(reg_.SetIdentityCert("ghost", {}, true, persist));
  EXPECT_FALSE(reg_.MarkIdentityCertVerified("ghost", {}, persist));
  EXPECT_FALSE(reg_.PromotePendingIdentityCert("ghost", {}, true, persist));
  EXPECT_FALSE(reg_.ClearPendingIdentityCert("ghost", {}, persist));
  EXPECT_FALSE(reg_.UpdateIfPresent("ghost", nullptr, [&](SignerRecord&) { ++calls; }));
  // These three return nothing, so for an absent id they must simply do nothing. The empty list at
  // the end shows that none of them created an entry.
  reg_.Revoke("ghost");
  reg_.UpdateLastSeen("ghost");
  reg_.Delete("ghost");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(reg_.List().empty());
}

TEST_F(SignerRegistryTest, ApproveRevokeAndCounters) {
  SignerRecord s = Loaded("ph1");
  s.Approved = false;
  // Filled in while the signer is still unapproved, so the comparisons below can tell whether
  // Approve or Revoke writes to these two fields.
  s.ApprovedAt = Time::FromUnix(1);
  s.ApprovedBy = "root1";
  reg_.Replace(s);

  ASSERT_TRUE(reg_.Approve("ph1").ok());
  SignerRecord want = s;
  want.Approved = true;
  EXPECT_EQ(*reg_.Get("ph1"), want) << "Approve sets the flag and nothing else";
  reg_.Revoke("ph1");
  EXPECT_EQ(*reg_.Get("ph1"), s) << "Revoke keeps ApprovedAt and ApprovedBy";

  // A new time before each call, so that SetPushToken and UpdateLastSeen each have to stamp
  // LastSeen themselves.
  clock_.Advance(Duration::Seconds(7));
  ASSERT_TRUE(reg_.SetPushToken("ph1", "tok-2").ok());
  EXPECT_EQ(reg_.Get("ph1")->PushToken, "tok-2");
  EXPECT_TRUE(reg_.Get("ph1")->PushSandbox) << "the sandbox flag is not touched";
  EXPECT_EQ(reg_.Get("ph1")->PushPubKey, s.PushPubKey);
  EXPECT_TRUE(reg_.Get("ph1")->LastSeen.Equal(clock_.Now()));

  clock_.Advance(Duration::Seconds(7));
  reg_.UpdateLastSeen("ph1");
  EXPECT_TRUE(reg_.Get("ph1")->LastSeen.Equal(clock_.Now()));

  reg_.Delete("ph1");
  EXPECT_EQ(reg_.Get("ph1"), nullptr);
}

TEST_F(SignerRegistryTest, IdentityCertificateOperations) {
  const Bytes cur = base::ToBytes("cert-1");
  const Bytes pend = base::ToBytes("cert-2");
  const Bytes other = base::ToBytes("cert-3");
  // Begins with all the bytes of "cert-1", so a comparison that stopped at the shorter length
  // would wrongly accept it.
  const Bytes longer = base::ToBytes("cert-11");
  // Each operation runs twice, once with a persist callback that agrees and once with one that
  // refuses. A row with a false result has no change function, as the record must then stay as
  // loaded.
  struct Case {
    const char* name;
    std::function<bool(SignerRegistry&, const port::SignerPersist&)> op;
    bool result;
    std::function<void(SignerRecord&)> change;  // on Loaded("ph1")
  } cases[] = {
      {"set replaces current, keeps pending",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.SetIdentityCert("ph1", other, true, p); }, true,
       [&](SignerRecord& s) {
         s.IdentityCert = other;
         s.IdentityCertVerified = true;
       }},
      {"mark with equal bytes",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.MarkIdentityCertVerified("ph1", cur, p); }, true,
       [](SignerRecord& s) { s.IdentityCertVerified = true; }},
      {"mark with other bytes",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.MarkIdentityCertVerified("ph1", other, p); },
       false, nullptr},
      {"mark with a longer certificate sharing a prefix",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.MarkIdentityCertVerified("ph1", longer, p); },
       false, nullptr},
      {"promote unverified",
       [&](SignerRegistry& r, const port::SignerPersist& p) {
         return r.PromotePendingIdentityCert("ph1", pend, false, p);
       },
       true,
       [&](SignerRecord& s) {
         // Promotion moves the pending bytes to the current certificate, takes the verified flag
         // from the call and clears the pending bytes together with their time, so no time is left
         // without a certificate.
         s.IdentityCert = pend;
         s.IdentityCertVerified = false;
         s.PendingIdentityCert.clear();
         s.PendingIdentityCertAt.reset();
       }},
      {"promote the current one instead of the pending one",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.PromotePendingIdentityCert("ph1", cur, true, p); },
       false, nullptr},
      {"clear pending keeps current",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.ClearPendingIdentityCert("ph1", pend, p); }, true,
       [](SignerRecord& s) {
         s.PendingIdentityCert.clear();
         s.PendingIdentityCertAt.reset();
       }},
      {"clear with other bytes",
       [&](SignerRegistry& r, const port::SignerPersist& p) { return r.ClearPendingIdentityCert("ph1", other, p); },
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignerRegistry reg(clock_);
    reg.Replace(Loaded("ph1"));
    std::vector<SignerRecord> persisted;
    EXPECT_EQ(c.op(reg,
                   [&](const SignerRecord& s) {
                     persisted.push_back(s);
                     return true;
                   }),
              c.result);
    SignerRecord want = Loaded("ph1");
    // An empty std::function throws when called, so rows without a change are skipped here.
    if (c.change) c.change(want);
    EXPECT_EQ(*reg.Get("ph1"), want);
    if (c.result) {
      // Compares the record given to the callback with the expected result, which shows that the
      // change was applied before saving and not after it.
      ASSERT_EQ(persisted.size(), 1u) << "persist runs once, with the changed record";
      EXPECT_EQ(persisted[0], want);
    } else {
      EXPECT_TRUE(persisted.empty());
    }
    // A record that could not be saved stays as it was, and the operation
    // reports no change.
    SignerRegistry failing(clock_);
    failing.Replace(Loaded("ph1"));
    int tries = 0;
    EXPECT_FALSE(c.op(failing, [&](const SignerRecord&) {
      ++tries;
      return false;
    }));
    // Where the certificate bytes do not match, the callback is not reached at all, so 0 tries are
    // expected there and 1 in the other rows.
    EXPECT_EQ(tries, c.result ? 1 : 0);
    EXPECT_EQ(*failing.Get("ph1"), Loaded("ph1"));
  }
}

TEST_F(SignerRegistryTest, MarkVerifiedAgainAndEmptyCertificates) {
  SignerRecord s = Loaded("ph1");
  s.IdentityCertVerified = true;
  // Cleared so that the empty argument passed further down equals what is stored.
  s.PendingIdentityCert.clear();
  reg_.Replace(s);
  int calls = 0;
  auto persist = [&](const SignerRecord&) {
    ++calls;
    return true;
  };
  EXPECT_TRUE(reg_.MarkIdentityCertVerified("ph1", base::ToBytes("cert-1"), persist));
  EXPECT_EQ(calls, 1) << "persists even when already verified";
  // Two empty byte strings are equal.
  EXPECT_TRUE(reg_.ClearPendingIdentityCert("ph1", {}, persist));
  EXPECT_EQ(calls, 2);
  // The callback may be absent.
  EXPECT_TRUE(reg_.SetIdentityCert("ph1", base::ToBytes("cert-4"), false, nullptr));
  EXPECT_EQ(reg_.Get("ph1")->IdentityCert, base::ToBytes("cert-4"));
}

TEST_F(SignerRegistryTest, PersistRunsBeforeReadersSeeTheChange) {
  reg_.Replace(Loaded("ph1"));
  // The callback runs under the write lock: a new snapshot is installed only
  // after it returns, so what it persists is what readers then see.
  SignerRecord seen;
  // The callback keeps a copy of what it was asked to save, to be compared with what readers get
  // afterwards.
  EXPECT_TRUE(reg_.SetIdentityCert("ph1", base::ToBytes("x"), false, [&](const SignerRecord& s) {
    seen = s;
    return true;
  }));
  EXPECT_EQ(*reg_.Get("ph1"), seen);
}

TEST_F(SignerRegistryTest, UpdateIfPresent) {
  reg_.Replace(Loaded("ph1"));
  const SignerPtr before = reg_.Get("ph1");
  // With neither a condition nor a change, the call only reports that the signer is present.
  EXPECT_TRUE(reg_.UpdateIfPresent("ph1", nullptr, nullptr));
  EXPECT_EQ(reg_.Get("ph1"), before) << "no change installs nothing";

  // A condition that says no makes the call return false, the same answer as for an absent signer,
  // and the change must not run.
  int applied = 0;
  EXPECT_FALSE(reg_.UpdateIfPresent(
      "ph1", [](const SignerRecord& s) { return s.Role == "root"; }, [&](SignerRecord&) { ++applied; }));
  EXPECT_EQ(applied, 0);

  EXPECT_TRUE(reg_.UpdateIfPresent(
      "ph1", [](const SignerRecord& s) { return s.Role == "admin"; },
      [](SignerRecord& s) {
        s.Role = "super_admin";
        s.ServerGroup = "g1";
        s.SignerID = "renamed";  // the id is the key and stays
      }));
  // Only the role and the group differ from the loaded record. The id written by the callback has
  // no effect.
  SignerRecord want = Loaded("ph1");
  want.Role = "super_admin";
  want.ServerGroup = "g1";
  EXPECT_EQ(*reg_.Get("ph1"), want);
  EXPECT_EQ(reg_.Get("renamed"), nullptr);
  // A holder of the earlier snapshot keeps reading the values it had.
  EXPECT_EQ(before->Role, "admin");
}

TEST_F(SignerRegistryTest, PushTokens) {
  // ph1 holds tok-1 with a key of 0x04 bytes and ph2 holds tok-2 with 0x07 bytes. ph3 and ph4 join
  // later and compete for tok-2.
  reg_.Replace(Loaded("ph1"));
  SignerRecord other = Loaded("ph2");
  other.PushToken = "tok-2";
  other.PushPubKey = Bytes(65, 0x07);
  reg_.Replace(other);

  EXPECT_EQ(*reg_.PushPubKeyForToken("tok-2"), Bytes(65, 0x07));
  // A token that nobody holds gives a successful result with an empty key, so callers must look at
  // the key and not only at ok().
  EXPECT_TRUE(reg_.PushPubKeyForToken("tok-9")->empty());
  EXPECT_TRUE(reg_.PushPubKeyForToken("")->empty());

  // A second signer with the same token: a key only while both agree on it.
  SignerRecord twin = Loaded("ph3");
  twin.PushToken = "tok-2";
  twin.PushPubKey = Bytes(65, 0x07);
  reg_.Replace(twin);
  EXPECT_EQ(*reg_.PushPubKeyForToken("tok-2"), Bytes(65, 0x07));
  // An approved signer with no key disagrees just as one with a different key does, and either
  // makes the lookup fail instead of picking one.
  for (const Bytes& other_key : {Bytes(65, 0x08), Bytes{}}) {
    twin.PushPubKey = other_key;
    reg_.Replace(twin);
    auto conflict = reg_.PushPubKeyForToken("tok-2");
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error().message(), "push token held by more than one signer");
    EXPECT_EQ(conflict.error().Kind(), base::ErrorKind::kConflict);
  }
  // The conflict is not remembered: once the disagreeing signer is gone, the key of ph2 is given
  // out again.
  reg_.Delete("ph3");
  EXPECT_EQ(*reg_.PushPubKeyForToken("tok-2"), Bytes(65, 0x07));

  // A pending registration claiming the token with another key (or none)
  // neither takes the key over nor withholds it; once approved it counts.
  SignerRecord claimant = Loaded("ph4");
  claimant.Approved = false;
  claimant.PushToken = "tok-2";
  for (const Bytes& claimed_key : {Bytes(65, 0x09), Bytes{}}) {
    claimant.PushPubKey = claimed_key;
    reg_.Replace(claimant);
    auto key = reg_.PushPubKeyForToken("tok-2");
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key, Bytes(65, 0x07));
  }
  claimant.PushToken = "tok-4";
  claimant.PushPubKey = Bytes(65, 0x09);
  reg_.Replace(claimant);
  auto none = reg_.PushPubKeyForToken("tok-4");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty()) << "held by a pending signer only";
  claimant.PushToken = "tok-2";
  // The claimant now has 0x09 bytes for a token that ph2 holds with 0x07. While it is pending that
  // has no effect, but approving it leaves two approved holders that disagree.
  reg_.Replace(claimant);
  ASSERT_TRUE(reg_.Approve("ph4").ok());
  EXPECT_FALSE(reg_.PushPubKeyForToken("tok-2").ok());
  reg_.Delete("ph4");

  EXPECT_EQ(reg_.ClearDeadPushToken(""), nullptr);
  EXPECT_EQ(reg_.ClearDeadPushToken("tok-9"), nullptr);
  EXPECT_EQ(reg_.ClearDeadPushToken("TOK-1"), nullptr) << "tokens compare exactly";
  // Clears the token and nothing else: the sandbox flag and the key stay on the record. A second
  // call finds no holder and returns null.
  SignerPtr cleared = reg_.ClearDeadPushToken("tok-1");
  ASSERT_NE(cleared, nullptr);
  EXPECT_EQ(cleared->SignerID, "ph1");
  EXPECT_EQ(cleared->PushToken, "");
  EXPECT_TRUE(cleared->PushSandbox);
  EXPECT_EQ(cleared->PushPubKey, Bytes(65, 0x04));
  EXPECT_EQ(reg_.Get("ph1"), cleared) << "the returned record is the one now held";
  EXPECT_EQ(reg_.Get("ph2")->PushToken, "tok-2");
  EXPECT_EQ(reg_.ClearDeadPushToken("tok-1"), nullptr);
}

TEST_F(SignerRegistryTest, ListOrdersByRegistrationThenId) {
  const Time t0 = Time::FromUnix(1700000000);
  // Replace takes the registration time from the record, which lets the test choose times that
  // Register would overwrite.
  struct Entry {
    std::string id;
    Time at;
  } entries[] = {
      {"b", t0},
      {"a", t0},
      {"late", t0.Add(Duration::Seconds(1))},
      {"B", t0},  // upper case sorts before lower case in byte order
      {"early", t0.Add(-Duration::Nanoseconds(1))},
      {"zone", t0.In(5 * 3600)},  // the same instant written in another offset
      {"\xc3\xa9", t0},  // a byte above 0x7f sorts after ASCII
  };
  for (const auto& e : entries) {
    SignerRecord s = Phone(e.id);
    s.RegisteredAt = e.at;
    reg_.Replace(s);
  }
  std::vector<std::string> got;
  for (const auto& s : reg_.List()) got.push_back(s->SignerID);
  // Time decides first, so "early" wins by a single nanosecond. Equal instants go by unsigned
  // bytes: B is 0x42, a is 0x61 and the last one starts with 0xc3. Compared as signed characters,
  // 0xc3 would be negative and come before B.
  EXPECT_EQ(got, (std::vector<std::string>{"early", "B", "a", "b", "zone", "\xc3\xa9", "late"}));

  // Two signers registered at the same instant come back by id.
  SignerRegistry reg(clock_);
  // The clock does not move between the two calls, so both get the same time. "zz" goes in first
  // to show that insertion order does not count.
  ASSERT_TRUE(reg.Register(Phone("zz")).ok());
  ASSERT_TRUE(reg.Register(Phone("aa")).ok());
  ASSERT_EQ(reg.List().size(), 2u);
  EXPECT_EQ(reg.List()[0]->SignerID, "aa");
}

TEST_F(SignerRegistryTest, VerifySignatureWithRealKeys) {
  const Bytes msg = base::ToBytes("nativereq|ph|GET|/v1/servers|x|1700000000|n1");
  for (const std::string type : {"ed25519", "p256"}) {
    SCOPED_TRACE(type);
    testing::PeerKey key = testing::PeerKey::Generate(type);
    // A second key of the same type, whose signatures have the right form but do not belong to the
    // stored key.
    testing::PeerKey stranger = testing::PeerKey::Generate(type);
    SignerRecord s = Phone("ph-" + type, key.public_key(), type);
    s.Approved = true;
    reg_.Replace(s);
    const std::string id = s.SignerID;

    Result<bool> good = reg_.VerifySignature(id, msg, key.Sign(msg));
    ASSERT_TRUE(good.ok()) << good.error().message();
    EXPECT_TRUE(*good);
    Bytes tampered = msg;
    // Flips the lowest bit of the last byte, turning "n1" into "n0", the smallest change a message
    // can have.
    tampered.back() ^= 1;
    // A signature that does not match is a successful result holding false. Errors are kept for
    // signers that cannot be checked at all, such as absent or unapproved ones.
    EXPECT_FALSE(*reg_.VerifySignature(id, tampered, key.Sign(msg)));
    EXPECT_FALSE(*reg_.VerifySignature(id, msg, stranger.Sign(msg)));
    EXPECT_FALSE(*reg_.VerifySignature(id, msg, {}));

    reg_.Revoke(id);
    // The signature is still right, but a revoked signer gets an error and not false, so a caller
    // can tell the two apart.
    Result<bool> revoked = reg_.VerifySignature(id, msg, key.Sign(msg));
    ASSERT_FALSE(revoked.ok());
    EXPECT_EQ(revoked.error().message(), StrCat("signer ", id, " not approved"));
    EXPECT_EQ(revoked.error().Kind(), base::ErrorKind::kConflict);
  }

  SignerRecord odd = Phone("odd", Bytes(32, 1), "rsa");
  // Approved, so that the refusal can come only from the key type.
  odd.Approved = true;
  reg_.Replace(odd);
  Result<bool> r = reg_.VerifySignature("odd", msg, Bytes(64, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported key type: rsa");
}

TEST_F(SignerRegistryTest, ReplaceInstallsANewObject) {
  reg_.Replace(Loaded("ph1"));
  const SignerPtr old = reg_.Get("ph1");
  SignerRecord fresh = Loaded("ph1");
  fresh.Name = "from the other gateway";
  // Replace takes the approval flag as given, unlike Register, so a record from elsewhere can
  // withdraw an approval.
  fresh.Approved = false;
  reg_.Replace(fresh);
  EXPECT_EQ(*reg_.Get("ph1"), fresh);
  EXPECT_EQ(old->Name, "Alice's phone");
  EXPECT_TRUE(old->Approved);
}

// Edit looks at the record under the write lock and keeps it, installs the
// changed copy or removes it, as its callback says.
TEST_F(SignerRegistryTest, EditKeepsReplacesOrRemoves) {
  reg_.Replace(Loaded("ph1"));
  const SignerPtr before = reg_.Get("ph1");
  // Edit returns true whenever the signer is present, even if the callback decides to keep the
  // record. The result therefore does not tell whether anything changed.
  ASSERT_TRUE(reg_.Edit("ph1", [](SignerRecord& s) {
    s.Role = "root";  // dropped with the copy
    return port::EditVerdict::kKeep;
  }));
  EXPECT_EQ(reg_.Get("ph1"), before) << "a kept record is the same snapshot";

  ASSERT_TRUE(reg_.Edit("ph1", [](SignerRecord& s) {
    ++s.VerifyAttempts;
    s.SignerID = "renamed";  // the id is the key and stays
    return port::EditVerdict::kReplace;
  }));
  SignerRecord want = Loaded("ph1");
  want.VerifyAttempts = 1;
  EXPECT_EQ(*reg_.Get("ph1"), want);
  EXPECT_EQ(reg_.Get("renamed"), nullptr);
  EXPECT_EQ(before->VerifyAttempts, 0) << "the older snapshot keeps its values";

  ASSERT_TRUE(reg_.Edit("ph1", [](SignerRecord&) { return port::EditVerdict::kRemove; }));
  EXPECT_EQ(reg_.Get("ph1"), nullptr);
  EXPECT_TRUE(reg_.List().empty());
  // The snapshot held here stays readable after the record has been removed from the registry.
  EXPECT_EQ(before->SignerID, "ph1");
}

}  // namespace
}  // namespace kovrin::adapter::repo
