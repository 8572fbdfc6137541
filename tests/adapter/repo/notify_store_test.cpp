/*
 * Runs the notification channel store against a database, checking both what its calls return and
 * the rows underneath. A channel's configuration is sealed before it is written and opened on
 * read; one that cannot be opened still comes back, marked dead. Delivery attempts are logged in a
 * table of their own and move the failure streak and health of their channel. Changes are
 * announced by topic to a hook that fills topics_, which tests clear before the step whose topics
 * they check.
 */
#include "adapter/repo/notify_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/notify/secret_box.h"
#include "base/strings.h"
#include "repo_fixture.h"

namespace kovrin::adapter::repo {
namespace {

using core::notify::Channel;
using testing::DBFixture;

// The key is 32 copies of one byte, so two boxes with the same fill open each other's data and
// boxes with different fills do not. Tests use this to play a replaced key.
std::shared_ptr<const port::Sealer> Box(uint8_t fill) {
  auto box = adapter::notify::SecretBox::FromKey(Bytes(32, fill));
  EXPECT_TRUE(box);
  return std::make_shared<adapter::notify::SecretBox>(*box);
}

const Time kT0 = Time::FromCivil(2026, 2, 1, 10, 0, 0);

// Both times are set from `created`, and LastOKAt stays unset, as for a channel that has not
// delivered yet.
Channel Webhook(std::string id, Time created = kT0) {
  Channel c;
  c.ID = std::move(id);
  c.Kind = "webhook";
  c.Name = "Ops — Süd";
  c.Enabled = true;
  c.Config = {{"url", "https://hooks.example/secret-path?token=abc"}};
  c.Health = "unknown";
  c.CreatedAt = created;
  c.UpdatedAt = created;
  return c;
}

class NotifyStoreTest : public DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Tests that read the sealed column directly must open it with the same fill, 7.
    auto s = NewNotifyStore(*db_, Box(7));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    store_->SetOnChange([this](std::string_view topic) { topics_.emplace_back(topic); });
  }

  // On failure it records the error and returns an empty Channel, so the calling test carries on
  // without dereferencing a missing value.
  Channel MustGet(std::string_view id) {
    auto c = store_->GetNotifyChannel(id);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c && c->has_value()) << id;
    return c && *c ? **c : Channel{};
  }

  // Gives the channel's failure streak after the attempt, or -1 on an error, which no streak can
  // be. Every call uses the same event id, and repeats are still logged as separate rows.
  int64_t Attempt(std::string_view id, bool delivered, bool permanent, std::string_view reason, Time at) {
    auto n = store_->RecordNotifyAttempt(id, "evt-1", delivered, permanent, reason, at);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }

  // Reads the column past the store, so a test sees the bytes as they lie in the table.
  Bytes RawSealed(std::string_view id) {
    auto row = db_->QueryRow("SELECT config_sealed FROM notify_channels WHERE id = $1", {dbx::Arg(id)});
    EXPECT_TRUE(row && *row);
    Bytes b;
    if (row && *row) {
      EXPECT_TRUE((*row)->Get(0, b));
    }
    return b;
  }

  // Counts across all channels; -1 means the count could not be read.
  int64_t AttemptRows() {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM notify_attempts");
    int64_t n = -1;
    if (row && *row) {
      EXPECT_TRUE((*row)->Get(0, n));
    }
    return n;
  }

  std::unique_ptr<NotifyStore> store_;
  std::vector<std::string> topics_;
};

// Opening checks two things: a null sealer is refused even with a working database, and a closed
// database fails at the schema step even with a good sealer.
TEST(NotifyStoreOpen, NeedsASealer) {
  kovrin::testing::TempDir dir;
  auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("n.db")));
  ASSERT_TRUE(db);
  auto s = NewNotifyStore(**db, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "notify store: a sealer is required");
  ASSERT_TRUE((*db)->Close());
  auto closed = NewNotifyStore(**db, Box(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "init notify schema: dbx: database is closed");
}

TEST_P(NotifyStoreTest, ConfigurationIsSealedAtRestAndOpenedOnRead) {
  Channel tg;
  tg.ID = "tg";
  tg.Kind = "telegram";
  tg.Enabled = false;
  tg.Config = {{"chat_id", "-100123"}, {"bot_token", "123:ABC"}};
  tg.Health = "ok";
  // 09:00 at +01:00. This time must come back with that offset, while CreatedAt, given at +02:00
  // on the next line, must come back as the same instant in UTC.
  tg.LastOKAt = Time::FromCivil(2026, 1, 31, 9, 0, 0, 0, 3600);
  tg.CreatedAt = kT0.In(2 * 3600);
  tg.UpdatedAt = kT0;
  Channel bare = Webhook("bare");
  // An empty configuration is sealed too, as the JSON text null, so the column holds something
  // that opens for this channel as well.
  bare.Config.clear();
  for (const Channel& c : {Webhook("wh"), tg, bare}) {
    SCOPED_TRACE(c.ID);
    ASSERT_TRUE(store_->SaveNotifyChannel(c));
    Channel got = MustGet(c.ID);
    EXPECT_EQ(got.Config, c.Config);
    EXPECT_EQ(got.Kind, c.Kind);
    EXPECT_EQ(got.Name, c.Name);
    EXPECT_EQ(got.Enabled, c.Enabled);
    EXPECT_EQ(got.Health, c.Health);
    EXPECT_TRUE(got.CreatedAt.Equal(c.CreatedAt));
    EXPECT_EQ(got.CreatedAt.OffsetSeconds(), 0);  // kept in UTC
    EXPECT_EQ(got.LastOKAt, c.LastOKAt);  // as given, in its own offset
  }
  // The stored bytes hold no part of the secret and open to the sorted JSON.
  const Bytes sealed = RawSealed("tg");
  const std::string as_text(sealed.begin(), sealed.end());
  EXPECT_EQ(as_text.find("123:ABC"), std::string::npos);
  EXPECT_EQ(as_text.find("bot_token"), std::string::npos);
  auto plain = Box(7)->Open(sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"bot_token":"123:ABC","chat_id":"-100123"})");
  auto none = Box(7)->Open(RawSealed("bare"));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::string(none->begin(), none->end()), "null");

  // Sealing again gives other bytes that open to the same JSON.
  ASSERT_TRUE(store_->SaveNotifyChannel(tg));
  const Bytes again = RawSealed("tg");
  EXPECT_NE(again, sealed);
  EXPECT_EQ(Box(7)->Open(again).value(), *plain);

  auto missing = store_->GetNotifyChannel("nope");
  // An unknown id is a successful call with an empty value; an error is left for real failures
  // such as a closed database.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// One unreadable configuration must not fail the whole list. The channel comes back without its
// configuration, with the health "dead" and a reason made of a fixed prefix and the sealer's own
// error, which differs between a wrong key and bytes that were never sealed.
TEST_P(NotifyStoreTest, ConfigurationUnderAnotherKeyReadsAsDeadChannel) {
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("wh")));
  auto other = NewNotifyStore(*db_, Box(8));  // the secret key file was replaced
  ASSERT_TRUE(other);
  auto list = (*other)->ListNotifyChannels();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Channel& c = (*list)[0];
  EXPECT_TRUE(c.Config.empty());
  EXPECT_EQ(c.Health, "dead");
  EXPECT_EQ(c.HealthReason, StrCat(kUndecryptableConfigReason, "cipher: message authentication failed"));
  // Reading changed nothing: the right key still opens it.
  EXPECT_EQ(MustGet("wh").Config, Webhook("wh").Config);

  // Bytes that are not sealed at all.
  Raw(IsSQLite() ? "UPDATE notify_channels SET config_sealed = X'00'" : "UPDATE notify_channels SET config_sealed = '\\x00'");
  Channel broken = MustGet("wh");
  EXPECT_EQ(broken.Health, "dead");
  EXPECT_EQ(broken.HealthReason, StrCat(kUndecryptableConfigReason, "unknown sealed format"));

  // Saving with a configuration brings it back.
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("wh")));
  EXPECT_EQ(MustGet("wh").Health, "unknown");
}

// A save replaces the name, health, reason and streak with the caller's values, but the first
// creation time and the last successful delivery belong to the store and survive.
TEST_P(NotifyStoreTest, SavingAgainKeepsCreationAndLastSuccess) {
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("wh")));
  const Time ok_at = kT0.Add(Duration::Hours(1));
  EXPECT_EQ(Attempt("wh", true, false, "", ok_at), 0);
  // This failure makes the streak 1, so the 0 found after the save comes from the edit and not
  // from a channel that had never failed.
  EXPECT_EQ(Attempt("wh", false, false, "timeout", ok_at.Add(Duration::Seconds(1))), 1);

  Channel edit = Webhook("wh", kT0.Add(Duration::Hours(5)));  // a caller's idea of creation is ignored
  edit.Name = "renamed";
  edit.Health = "unknown";
  edit.HealthReason = "";
  edit.FailStreak = 0;
  // The caller sends no last success, yet the one from the delivery an hour after kT0 must still
  // be there.
  edit.LastOKAt.reset();
  edit.UpdatedAt = kT0.Add(Duration::Hours(6));
  ASSERT_TRUE(store_->SaveNotifyChannel(edit));
  Channel got = MustGet("wh");
  EXPECT_EQ(got.Name, "renamed");
  EXPECT_EQ(got.Health, "unknown");
  EXPECT_EQ(got.HealthReason, "");
  EXPECT_EQ(got.FailStreak, 0);
  EXPECT_EQ(got.CreatedAt, kT0);
  EXPECT_EQ(got.UpdatedAt, edit.UpdatedAt);
  EXPECT_EQ(got.LastOKAt, ok_at);
}

// A delivery sets the streak to 0, the health to "ok" and clears the reason. A failure adds one to
// the streak: a permanent one makes the channel dead at once, a transient one makes it degraded
// from streak 3 on and leaves the health alone below that. So a dead channel turns degraded on its
// third failure in a row if that one is transient.
TEST_P(NotifyStoreTest, AttemptsMoveHealth) {
  struct Step {
    bool delivered;
    bool permanent;
    int64_t streak;
    std::string health;
  };
  struct Case {
    std::string name;
    std::string start_health;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"three transient failures degrade", "ok",
       {{false, false, 1, "ok"}, {false, false, 2, "ok"}, {false, false, 3, "degraded"}, {false, false, 4, "degraded"}}},
      {"a first permanent failure kills", "unknown", {{false, true, 1, "dead"}}},
      {"dead turns degraded from streak 3", "unknown",
       {{false, true, 1, "dead"}, {false, false, 2, "dead"}, {false, false, 3, "degraded"}}},
      {"a delivery heals", "unknown",
       {{false, false, 1, "unknown"}, {false, true, 2, "dead"}, {true, false, 0, "ok"}, {false, false, 1, "ok"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the channel id, so each case starts with a streak of its own.
    Channel ch = Webhook(c.name);
    ch.Health = c.start_health;
    ASSERT_TRUE(store_->SaveNotifyChannel(ch));
    // One and a half seconds past kT0, written at -01:00. A delivery in the third step, two
    // minutes on, is therefore kept as 10:02:01 UTC, without the half second or the offset.
    Time at = kT0.Add(Duration::Milliseconds(1500)).In(-3600);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // The index makes each reason different, which shows that the channel carries the latest
      // one.
      const std::string reason = s.delivered ? "" : StrCat("reason ", i);
      EXPECT_EQ(Attempt(c.name, s.delivered, s.permanent, reason, at), s.streak);
      const Channel got = MustGet(c.name);
      EXPECT_EQ(got.FailStreak, s.streak);
      EXPECT_EQ(got.Health, s.health);
      EXPECT_EQ(got.HealthReason, reason);
      if (s.delivered) {
        ASSERT_TRUE(got.LastOKAt);
        EXPECT_EQ(*got.LastOKAt, at.UTC().Truncate(Duration::Seconds(1)));  // UTC, whole seconds
      }
      at = at.Add(Duration::Minutes(1));
    }
  }
}

TEST_P(NotifyStoreTest, AttemptHooksAndMissingChannel) {
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("wh")));
  topics_.clear();
  EXPECT_EQ(Attempt("wh", false, false, "x", kT0), 1);
  // A logged attempt touches both tables, and the topics come in this order. Once the channel is
  // gone there is no row to update, so just the first is sent.
  EXPECT_EQ(topics_, (std::vector<std::string>{"notify_attempts", "notify_channels"}));

  // The channel is gone: the attempt is still logged, streak 0, no error.
  ASSERT_TRUE(store_->DeleteNotifyChannel("wh"));
  ASSERT_TRUE(store_->DeleteNotifyChannel("wh"));  // none is no error
  topics_.clear();
  EXPECT_EQ(Attempt("wh", false, true, "gone", kT0), 0);
  EXPECT_EQ(topics_, std::vector<std::string>{"notify_attempts"});
  // One attempt from before the deletion and one from after: deleting a channel leaves its log in
  // place.
  EXPECT_EQ(AttemptRows(), 2);
}

TEST_P(NotifyStoreTest, ListsInCreationOrder) {
  // Same second: by id. Created times in other offsets sort by instant
  // because they are stored in UTC.
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("b", kT0)));
  // 400 ms later than "b" but within the same second, so the tie is broken by id and "a" comes
  // first.
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("a", kT0.Add(Duration::Milliseconds(400)))));
  // 09:30 UTC written as 14:30 at +05:00. Sorted by its local text it would come last instead of
  // first.
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("z", kT0.Add(-Duration::Minutes(30)).In(5 * 3600))));
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("c", kT0.Add(Duration::Seconds(1)))));
  auto list = store_->ListNotifyChannels();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "c"}));
}

// The cutoff falls ten days after kT0. Attempts a day and a second before it are removed; those at
// the cutoff, a second after it and at `now` stay, so an attempt exactly at the cutoff counts as
// kept.
TEST_P(NotifyStoreTest, PruneRemovesOnlyOlderAttempts) {
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("wh")));
  const Time now = kT0.Add(Duration::Hours(24 * 40));
  const Time cutoff = now.Add(-Duration::Hours(24 * 30));
  for (Time at : {cutoff.Add(-Duration::Hours(24)), cutoff.Add(-Duration::Seconds(1)), cutoff,
                  cutoff.Add(Duration::Seconds(1)), now}) {
    // Attempts are given at -07:00 and the cutoff at +09:00, so the counts come out right only if
    // instants are compared and not local times.
    Attempt("wh", true, false, "", at.In(-7 * 3600));
  }
  topics_.clear();
  auto n = store_->PruneNotifyAttempts(cutoff.In(9 * 3600));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(AttemptRows(), 3);
  EXPECT_EQ(topics_, std::vector<std::string>{"notify_attempts"});
  topics_.clear();
  // Nothing older is left, so the second run removes 0 rows and must not announce a change.
  n = store_->PruneNotifyAttempts(cutoff);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(topics_.empty());
}

// Each call must hand the failure back to its caller, and a write that did not happen must not
// announce a topic.
TEST_P(NotifyStoreTest, ClosedDatabaseFailsEveryCall) {
  ASSERT_TRUE(store_->SaveNotifyChannel(Webhook("wh")));
  topics_.clear();
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(store_->SaveNotifyChannel(Webhook("wh")));
  EXPECT_FALSE(store_->GetNotifyChannel("wh"));
  EXPECT_FALSE(store_->ListNotifyChannels());
  EXPECT_FALSE(store_->DeleteNotifyChannel("wh"));
  EXPECT_FALSE(store_->RecordNotifyAttempt("wh", "e", true, false, "", kT0));
  EXPECT_FALSE(store_->PruneNotifyAttempts(kT0));
  EXPECT_TRUE(topics_.empty());
}

KOVRIN_REPO_BACKENDS(NotifyStoreTest);

}  // namespace
}  // namespace kovrin::adapter::repo
