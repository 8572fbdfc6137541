// The channel console: masked views, checks, the channel a save stores and
// test messages, over the channel store.
#include <utility>

#include "adapter/notify/dispatcher.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;

// "^[0-9]{5,16}:[A-Za-z0-9_-]{30,64}$": the bot's numeric id, a colon and
// the secret part, as BotFather gives it.
bool IsBotToken(std::string_view s) {
  // The first colon splits the token. A second one would land in the secret part, whose alphabet
  // has no colon, and fail there.
  const size_t colon = s.find(':');
  // The colon's index equals the number of characters before it, so this is the length check of
  // the bot id: "1234:..." has its colon at 4 and fails, "12345:..." passes.
  if (colon == std::string_view::npos || colon < 5 || colon > 16) return false;
  for (char c : s.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
  }
  const std::string_view secret = s.substr(colon + 1);
  if (secret.size() < 30 || secret.size() > 64) return false;
  for (char c : secret) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "^(-?[0-9]{1,20}|@[A-Za-z][A-Za-z0-9_]{4,31})$": a numeric chat id,
// negative for groups and channels, or a public channel's @name.
bool IsChatID(std::string_view s) {
  if (s.starts_with('@')) {
    const std::string_view name = s.substr(1);
    if (name.size() < 5 || name.size() > 32) return false;
    const char first = name.front();
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
    for (char c : name) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    return true;
  }
  // One leading minus is dropped before counting, so "-1001234567890" is judged as 13 digits. A
  // lone "-" becomes empty and fails, and in "--5" the second minus fails the digit check.
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A missing key reads as an empty string, so callers treat "absent" and "blank" alike and their
// checks refuse both with the same message.
std::string Value(const cn::ChannelConfig& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

// Only the kind's keys, each trimmed; a missing one becomes empty.
cn::ChannelConfig Destination(std::string_view kind, const cn::ChannelConfig& config) {
  cn::ChannelConfig out;
  const auto keep = [&](const char* key) { out[key] = std::string(base::TrimSpace(Value(config, key))); };
  if (kind == "telegram") {
    keep("bot_token");
    keep("chat_id");
  } else {
    // Every kind other than telegram lands here, an unknown one included. Refusing unknown kinds
    // is left to Check.
    keep("url");
  }
  return out;
}

// "telegram: bot <bot id> → chat <chat id>": the token's secret part never
// shows, not even for a stored token without the colon that a check demands.
std::string TelegramTarget(const cn::ChannelConfig& config) {
  const std::string token = Value(config, "bot_token");
  const size_t colon = token.find(':');
  // For the token "123456789:AAE1" and the chat "-1001" the target reads "telegram: bot 123456789
  // → chat -1001". Without a colon the bot id stays blank, because the whole string might be the
  // secret.
  const std::string_view bot = colon == std::string::npos ? std::string_view() : std::string_view(token).substr(0, colon);
  return StrCat("telegram: bot ", bot, " \xE2\x86\x92 chat ", Value(config, "chat_id"));
}

// "nc_" and 12 characters of a fresh UUID ("1b9d6bcd-bbf").
Result<std::string> NewChannelID() {
  auto uuid = crypto::NewUUID();
  if (!uuid) return uuid.error();
  return StrCat("nc_", uuid->substr(0, 12));
}

Result<std::string> NewTestEventID() {
  auto uuid = crypto::NewUUID();
  if (!uuid) return uuid.error();
  return StrCat("test_", uuid->substr(0, 8));
}

}  // namespace

// Builds what the console may show of a channel. The configuration itself is never copied into the
// view, only a masked target derived from it.
port::ChannelView Dispatcher::View(const cn::Channel& c) const {
  port::ChannelView v;
  v.ID = c.ID;
  v.Kind = c.Kind;
  v.Name = c.Name;
  v.Enabled = c.Enabled;
  // An empty configuration is one that could not be read back, so the placeholder asks for it to
  // be entered again. This must be tested before the kind, or the target would be built from
  // missing values.
  if (c.Config.empty()) {
    v.Target = std::string(kUnreadableTarget);
  } else if (c.Kind == "telegram") {
    v.Target = TelegramTarget(c.Config);
  } else {
    v.Target = MaskURL(Value(c.Config, "url"));
  }
  v.Health = c.Health;
  v.HealthReason = c.HealthReason;
  v.FailStreak = c.FailStreak;
  v.LastOKAt = c.LastOKAt;
  v.CreatedAt = c.CreatedAt;
  v.UpdatedAt = c.UpdatedAt;
  return v;
}

// Three outcomes: an error when the store fails, an empty optional when there is no such channel,
// else the masked view. A missing channel is not an error here, unlike in Prepare and Test.
Result<std::optional<port::ChannelView>> Dispatcher::Channel(std::string_view id) {
  auto c = store_.GetNotifyChannel(id);
  if (!c) return c.error();
  if (!*c) return std::optional<port::ChannelView>();
  return std::optional<port::ChannelView>(View(**c));
}

Result<std::vector<port::ChannelView>> Dispatcher::Channels() {
  auto list = store_.ListNotifyChannels();
  if (!list) return list.error();
  std::vector<port::ChannelView> out;
  out.reserve(list->size());
  for (const auto& c : *list) out.push_back(View(c));
  return out;
}

// Validates a destination without contacting it and returns its masked form. Prepare and Test both
// pass through here, so a channel is saved and tested under the same rules.
Result<std::string> Dispatcher::Check(std::string_view kind, const cn::ChannelConfig& config) {
  if (kind == "webhook" || kind == "slack") {
    const std::string url(base::TrimSpace(Value(config, "url")));
    if (url.empty()) return Error::Of(base::ErrorKind::kInvalid, "url is required");
    // Slack URLs must be https, while a plain webhook may also use http. The private address rule
    // follows the dispatcher's setting.
    if (auto st = CheckURL(url, kind == "slack", allow_private_); !st) return st.error();
    return MaskURL(url);
  }
  if (kind == "telegram") {
    // Destination trims both values and sets both keys even when the input lacks them, which is
    // why the at() calls below cannot throw.
    const cn::ChannelConfig d = Destination(kind, config);
    if (!IsBotToken(d.at("bot_token"))) {
      return Error::Of(
          base::ErrorKind::kInvalid,
          "bot_token must be the token that Telegram's @BotFather gave for the bot: decimal digits, a colon, then "
          "the token text (<digits>:<token>, for example 123456789:AAE1example_token-text0123456789ab)");
    }
    if (!IsChatID(d.at("chat_id"))) {
      return Error::Of(base::ErrorKind::kInvalid, "chat_id must be a numeric chat id or a public @channelusername");
    }
    return TelegramTarget(d);
  }
  return Error::Of(base::ErrorKind::kInvalid, StrCat("unknown channel kind ", Quote(kind), " (want ", Quote("slack"),
                                                     ", ", Quote("webhook"), " or ", Quote("telegram"), ")"));
}

// Builds the channel to store but does not save it; that is the caller's step. An empty ID means a
// new channel. Otherwise the stored one is the base, and the input's fields are laid over it.
Result<cn::Channel> Dispatcher::Prepare(const cn::Channel& in) {
  const base::Time stamp = clock_.Now().UTC().Truncate(base::Duration::Seconds(1));
  cn::Channel ch;
  if (!in.ID.empty()) {
    auto stored = store_.GetNotifyChannel(in.ID);
    if (!stored) return stored.error();
    if (!*stored) return ErrChannelNotFound();
    ch = std::move(**stored);
    // The stored keys belong to one kind, so a change of kind is refused. An empty kind in the
    // input means "as stored".
    if (!in.Kind.empty() && in.Kind != ch.Kind) {
      return Error::Of(base::ErrorKind::kInvalid, "a channel's kind cannot change; create a new channel instead");
    }
  } else {
    auto id = NewChannelID();
    if (!id) return id.error();
    ch.ID = std::move(*id);
    ch.Kind = in.Kind;
    ch.CreatedAt = stamp;
    ch.Health = std::string(cn::kHealthUnknown);
  }
  // An empty configuration keeps the stored destination, so a rename need not send the token or
  // URL again.
  if (!in.Config.empty()) {
    cn::ChannelConfig d = Destination(ch.Kind, in.Config);
    // The comparison uses the trimmed values, so sending the same URL with blanks around it keeps
    // the channel's health and fail streak.
    if (d != ch.Config) {
      // Another destination: what the old one went through says nothing of it.
      ch.Health = std::string(cn::kHealthUnknown);
      ch.HealthReason.clear();
      ch.FailStreak = 0;
    }
    ch.Config = std::move(d);
  }
  // Runs on the resulting configuration, whether new or kept. So even a mere rename fails while
  // the stored configuration is unreadable, and a new channel cannot come without a destination.
  if (auto target = Check(ch.Kind, ch.Config); !target) return target.error();
  // A blank name keeps the stored one; a new channel without a name is called after its kind, such
  // as "slack".
  if (const std::string_view name = base::TrimSpace(in.Name); !name.empty()) ch.Name = std::string(name);
  if (ch.Name.empty()) ch.Name = ch.Kind;
  // Unlike name and configuration, this has no "unchanged" value: the caller must pass the wanted
  // state on every save.
  ch.Enabled = in.Enabled;
  ch.UpdatedAt = stamp;
  return ch;
}

// Sends one test event on the calling thread, past the event queue, and waits for the answer. It
// can test a stored channel, a stored channel's id with a configuration not yet saved, or a
// configuration alone.
Status Dispatcher::Test(std::stop_token cancel, std::string_view channel_id, std::string_view kind_given,
                        const cn::ChannelConfig& config) {
  std::optional<cn::Channel> stored;
  std::string kind(kind_given);
  cn::ChannelConfig target = config;
  if (!channel_id.empty()) {
    auto got = store_.GetNotifyChannel(channel_id);
    if (!got) return got.error();
    if (!*got) return ErrChannelNotFound();
    stored = std::move(**got);
    // The stored kind wins over the one given, so the destination is checked and rendered as the
    // kind the channel really has.
    kind = stored->Kind;
    if (config.empty()) target = stored->Config;
  }
  if (auto checked = Check(kind, target); !checked) return checked.error();
  auto event_id = NewTestEventID();
  if (!event_id) return event_id.error();
  cn::Event event;
  event.Kind = std::string(cn::kTest);
  event.ID = *event_id;
  // Destination trims the values as Prepare would, so an unsaved configuration is tested in the
  // form in which it would be stored.
  const auto failure = Send(std::move(cancel), kind, Destination(kind, target), event);
  // Only the stored destination's health is the channel's.
  if (stored && config.empty()) Record(*stored, event.ID, failure);
  if (failure) return Error::Of(base::ErrorKind::kUnavailable, failure->Error());
  return Ok();
}

}  // namespace kovrin::adapter::notify
