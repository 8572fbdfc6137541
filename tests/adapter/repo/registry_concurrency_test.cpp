// Many readers against writers that update, revoke, delete and re-add
// records, run under ThreadSanitizer too. Each writer changes two fields in
// one update, so a reader that ever sees them disagree has seen a
// half-updated record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/peer_keys.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "base/strings.h"

namespace kovrin::adapter::repo {
namespace {

using core::signer::SignerRecord;

// A small set of ids keeps readers and writers meeting on the same records: 20000 operations over
// 32 ids let a writer that steps with i % kRecords come back to each id 625 times.
constexpr int kRecords = 32;
constexpr int kWriterOps = 20000;
constexpr auto kMaxRun = std::chrono::seconds(3);

// Runs `readers` and `writers` at once until every writer has made its
// operations or kMaxRun has passed.
void RunTogether(const std::vector<std::function<void(const std::atomic<bool>&)>>& readers,
                 const std::vector<std::function<void(int)>>& writers) {
  // Readers loop until this flag is set, so the writers must be joined first and the flag raised
  // before the readers are joined. Joining the readers earlier would wait for ever.
  std::atomic<bool> done{false};
  const auto deadline = std::chrono::steady_clock::now() + kMaxRun;
  std::vector<std::thread> threads;
  // The lambda refers to the element of the caller's vector, not to a copy. This holds because
  // both groups of threads are joined before the function returns, while the vectors and the flag
  // still exist.
  for (const auto& r : readers) threads.emplace_back([&] { r(done); });
  std::vector<std::thread> writing;
  for (const auto& w : writers) {
    writing.emplace_back([&] {
      // The deadline is looked at before each operation, so a slow run, such as one under a
      // sanitizer, ends early with fewer operations. An operation already begun is finished. Each
      // writer counts i from 0 by itself.
      for (int i = 0; i < kWriterOps && std::chrono::steady_clock::now() < deadline; ++i) w(i);
    });
  }
  for (auto& t : writing) t.join();
  done = true;
  for (auto& t : threads) t.join();
}

// Drops the one-letter prefix so that two fields written with the same number compare equal: "n17"
// and "g17" both give "17". Strings of one character or none give "", so two unset fields also
// agree.
std::string Suffix(const std::string& s) { return s.size() > 1 ? s.substr(1) : ""; }

TEST(RegistryConcurrency, SignersNeverSeenHalfUpdated) {
  SignerRegistry reg;
  // One key serves every record, so a single signature made up front is right for any id,
  // including an id that was deleted and registered again.
  testing::PeerKey key = testing::PeerKey::Generate("ed25519");
  const Bytes msg = base::ToBytes("webreq|x");
  const Bytes sig = key.Sign(msg);
  auto make = [&](int i) {
    SignerRecord s;
    s.SignerID = StrCat("ph", i);
    s.PublicKey = key.public_key();
    s.KeyType = "ed25519";
    s.Name = "n0";
    s.ServerGroup = "g0";
    s.Approved = true;
    s.PushToken = StrCat("tok", i);
    return s;
  };
  for (int i = 0; i < kRecords; ++i) reg.Replace(make(i));

  std::atomic<int64_t> reads{0};
  std::atomic<int> torn{0};
  // Get returns null for a signer that is deleted at that moment, which is no error here. Only a
  // record that is present can be torn.
  auto check = [&](const SignerPtr& s) {
    if (s && Suffix(s->Name) != Suffix(s->ServerGroup)) torn.fetch_add(1);
  };
  auto getter = [&](const std::atomic<bool>& done) {
    for (int i = 0; !done; ++i) {
      check(reg.Get(StrCat("ph", i % kRecords)));
      Result<bool> v = reg.VerifySignature(StrCat("ph", i % kRecords), msg, sig);
      // Revoked or deleted right now is fine; a verified answer must be true.
      if (v.ok() && !*v) torn.fetch_add(1);
      // Relaxed order is enough because the count orders nothing between threads and is read only
      // after they have been joined.
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto lister = [&](const std::atomic<bool>& done) {
    while (!done) {
      for (const auto& s : reg.List()) check(s);
      (void)reg.PushPubKeyForToken("tok3");
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto updater = [&](int i) {
    const std::string id = StrCat("ph", i % kRecords);
    // Both fields take the same number in one callback: i = 33 turns ph1 into n33 and g33.
    // Splitting this into two calls would let a reader see n33 beside an older group and count it
    // as torn.
    reg.UpdateIfPresent(id, nullptr, [&](SignerRecord& s) {
      s.Name = StrCat("n", i);
      s.ServerGroup = StrCat("g", i);
    });
    reg.UpdateLastSeen(id);
    // Changes a field outside the checked pair, so the pair must come through unchanged when
    // another field of the record is edited.
    reg.Edit(id, [](SignerRecord& s) {
      ++s.VerifyAttempts;
      return port::EditVerdict::kReplace;
    });
    (void)reg.SetPushToken(id, StrCat("tok", i % kRecords));
  };
  auto churner = [&](int i) {
    // 7 and 32 share no factor, so the steps reach all ids in an order unlike the updater's. As 5
    // and 32 share none either, each id meets each of the five cases within 160 steps.
    const int n = (i * 7) % kRecords;
    const std::string id = StrCat("ph", n);
    switch (i % 5) {
      case 0: reg.Revoke(id); break;
      case 1: (void)reg.Approve(id); break;
      case 2: reg.Delete(id); break;
      // A newly registered signer starts unapproved, so it is approved at once. Otherwise
      // VerifySignature would keep refusing it until a later Approve.
      case 3: (void)reg.Register(make(n)); (void)reg.Approve(id); break;
      case 4: (void)reg.ClearDeadPushToken(StrCat("tok", n)); break;
    }
    // The persist callback is handed the record about to be installed, which gives the writer's
    // side the same check as the readers have. Returning true lets the change go ahead.
    reg.SetIdentityCert(id, base::ToBytes(StrCat("c", i)), true, [&](const SignerRecord& s) {
      if (Suffix(s.Name) != Suffix(s.ServerGroup)) torn.fetch_add(1);
      return true;
    });
  };
  RunTogether({getter, getter, lister, getter}, {updater, churner});
  EXPECT_EQ(torn.load(), 0);
  // Without this, a run in which no reader got a turn would pass with a torn count of 0 and prove
  // nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST(RegistryConcurrency, DevicesUnderNoteSeenAndChurn) {
  EnrolledDeviceRegistry reg;
  auto make = [](int i) {
    core::device::EnrolledDevice d;
    d.DeviceID = StrCat("d", i);
    d.PublicKey = Bytes(65, 4);
    d.ClientName = "c0";
    d.ClientVersion = "v0";
    return d;
  };
  for (int i = 0; i < kRecords; ++i) reg.Replace(make(i));
  std::atomic<int> torn{0};
  auto check = [&](const DevicePtr& d) {
    if (d && Suffix(d->ClientName) != Suffix(d->ClientVersion)) torn.fetch_add(1);
  };
  auto reader = [&](const std::atomic<bool>& done) {
    for (int i = 0; !done; ++i) {
      check(reg.Get(StrCat("d", i % kRecords)));
      // A full listing on one turn in 64 (i = 0, 64, 128) leaves most turns to single lookups,
      // while listings still overlap with the writers.
      if (i % 64 == 0) {
        for (const auto& d : reg.List()) check(d);
      }
    }
  };
  auto seer = [&](int i) {
    // Name and version travel in one call with the same number, c5 and v5 for i = 5, so a stored
    // pair that differs was applied in parts.
    reg.NoteSeen(StrCat("d", i % kRecords), StrCat("c", i), StrCat("v", i), Time::FromUnix(i));
  };
  auto churner = [&](int i) {
    const int n = (i * 5) % kRecords;
    const std::string id = StrCat("d", n);
    switch (i % 4) {
      case 0: (void)reg.Approve(id, "ph1"); break;
      case 1: reg.Revoke(id); break;
      case 2: reg.Delete(id); break;
      case 3: (void)reg.Enroll(make(n)); break;
    }
    reg.SetOwner(id, "ph2");
  };
  RunTogether({reader, reader, reader}, {seer, churner});
  EXPECT_EQ(torn.load(), 0);
}

TEST(RegistryConcurrency, ServersKeepTheirInvariants) {
  ServerRegistry reg;
  // Both groups must exist before any server is added, since AddServer refuses a group it does not
  // know.
  reg.AddGroup({"g1", "one", Time::FromUnix(1), ""});
  reg.AddGroup({"g2", "two", Time::FromUnix(2), ""});

  // Racing adds of one hostname in different letter cases: exactly one wins.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> wins{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run. The other names
      // are captured by reference and stay alive until the join below.
      adders.emplace_back([&, t] {
        core::server::Server s;
        s.ID = StrCat("race", round, "-", t);
        // In round 3 the threads offer race3.example and RACE3.example under the ids race3-0 to
        // race3-3. The ids differ, so only the hostname can make an add fail.
        s.Hostname = t % 2 ? StrCat("RACE", round, ".example") : StrCat("race", round, ".example");
        s.GroupID = "g1";
        if (reg.AddServer(s).ok()) wins.fetch_add(1);
      });
    }
    for (auto& a : adders) a.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }

  for (int i = 0; i < kRecords; ++i) {
    core::server::Server s;
    s.ID = StrCat("s", i);
    s.Hostname = StrCat("h", i, ".example");
    s.Name = "n0";
    s.IP = "i0";
    s.GroupID = "g1";
    ASSERT_TRUE(reg.AddServer(s).ok());
  }
  std::atomic<int> torn{0};
  auto check = [&](const ServerPtr& s) {
    // The ids left over from the racing rounds start with "race" and are passed over. Only the
    // servers s0 to s31 carry the numbered pair.
    if (s && s->ID.starts_with("s") && Suffix(s->Name) != Suffix(s->IP)) torn.fetch_add(1);
  };
  auto reader = [&](const std::atomic<bool>& done) {
    for (int i = 0; !done; ++i) {
      check(reg.GetServer(StrCat("s", i % kRecords)));
      check(reg.FindServerByHostname(StrCat("H", i % kRecords, ".EXAMPLE")));
      if (i % 64 == 0) {
        for (const auto& s : reg.ListServers()) check(s);
        (void)reg.ServersInGroup("g2");
        (void)reg.ServerCount("g1");
      }
    }
  };
  auto editor = [&](int i) {
    core::server::ServerEdit e;
    // The hostname sent is the one the server already has, so the edit cannot clash with another
    // server: i = 35 gives s3, h3.example, n35 and i35.
    e.Hostname = StrCat("h", i % kRecords, ".example");
    e.Name = StrCat("n", i);
    e.IP = StrCat("i", i);
    (void)reg.UpdateServer(StrCat("s", i % kRecords), e);
  };
  auto mover = [&](int i) {
    const std::string id = StrCat("s", (i * 3) % kRecords);
    switch (i % 4) {
      case 0: (void)reg.MoveServer(id, "g2", {{"r", "rule", "g1", {id}}}); break;
      case 1: (void)reg.MoveServer(id, "g1", {}); break;
      case 2: (void)reg.DeleteServer(id, {}); break;
      case 3: {
        core::server::Server s;
        s.ID = id;
        s.Hostname = StrCat("h", (i * 3) % kRecords, ".example");
        s.Name = "n0";
        s.IP = "i0";
        s.GroupID = "g1";
        (void)reg.AddServer(s);
        break;
      }
    }
    (void)reg.DeleteGroup("g2");  // refused while a server is in it
    // Puts the group back before this writer's next move may need it as a target, as the delete
    // above succeeds whenever the group is empty.
    reg.AddGroup({"g2", "two", Time::FromUnix(2), ""});
  };
  RunTogether({reader, reader, reader}, {editor, mover});
  EXPECT_EQ(torn.load(), 0);

  // No two servers share a hostname without regard to case.
  std::vector<ServerPtr> all = reg.ListServers();
  // Runs after the threads are joined. Starting j at i + 1 compares each pair once and no server
  // with itself.
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(base::EqualFold(all[i]->Hostname, all[j]->Hostname));
  }
}

}  // namespace
}  // namespace kovrin::adapter::repo
