// Request bodies that the client and phone API and the browser console both
// read: the channel test and the approval of a signed admin action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/reader.h"

namespace kovrin::api::common {

// The largest channel-test body.
inline constexpr size_t kMaxNotifyTestBody = 8192;

// A stored channel by id, or a kind and a destination to try.
struct NotifyTestBody {
  std::string ChannelID;
  std::string Kind;
  std::string URL;  // secret
  std::string BotToken;  // secret
  std::string ChatID;
};
inline void ReadJSON(json::ObjectReader& r, NotifyTestBody& b) {
  r.Field("channel_id", b.ChannelID);
  r.Field("kind", b.Kind);
  r.Field("url", b.URL);
  r.Field("bot_token", b.BotToken);
  r.Field("chat_id", b.ChatID);
}

// The phone's approval of a pending action: its signature (standard Base64)
// over the "webaction|" text at Unix time `TS`.
struct ActionApprovalBody {
  std::string ActionID;
  std::string Nonce;
  int64_t TS = 0;
  std::string Signature;
};
inline void ReadJSON(json::ObjectReader& r, ActionApprovalBody& b) {
  r.Field("action_id", b.ActionID);
  r.Field("nonce", b.Nonce);
  r.Field("ts", b.TS);
  r.Field("signature", b.Signature);
}

}  // namespace kovrin::api::common
