// The channel and client-policy writes of RecordWriter; the record writes
// are beside the store's statements in store.cpp.
#include "adapter/repo/record_writer.h"

#include "base/strings.h"

namespace kovrin::adapter::repo {
namespace {

Error NoChannels() {
  return Error::Of(base::ErrorKind::kUnavailable, "notification channels are not available on this gateway");
}

Error NoPolicies() {
  return Error::Of(base::ErrorKind::kUnavailable, "client policies are not available on this gateway");
}

// A taken unique value is a conflict, as for the records.
Error Refused(const Error& e) {
  if (dbx::KindOf(e) == dbx::ErrorKind::kUniqueViolation) return e.WithKind(base::ErrorKind::kConflict);
  return e;
}

}  // namespace

Status RecordWriter::PutNotifyChannel(const core::notify::Channel& channel) {
  if (channels_ == nullptr) return NoChannels();
  auto n = channels_->SaveOn(x_, channel);
  if (!n) {
    // The log gets the error as the statement returned it; the caller gets the mapped kind with
    // context added.
    store_.logger_.Error("store_write_failed",
                         {{"kind", kTopicNotifyChannels}, {"op", kOpUpsert}, {"id", channel.ID}, {"error", n.error()}});
    return Refused(n.error()).Wrap("put notify channel");
  }
  if (notes_ != nullptr) {
    // The hook carries only a topic, so one flag is enough however many channels the unit writes.
    notes_->channels = true;
  } else {
    channels_->Changed();
  }
  return Ok();
}

Status RecordWriter::DeleteNotifyChannel(std::string_view channel_id) {
  if (channels_ == nullptr) return NoChannels();
  auto n = channels_->DeleteOn(x_, channel_id);
  if (!n) {
    store_.logger_.Error("store_write_failed",
                         {{"kind", kTopicNotifyChannels}, {"op", kOpDelete}, {"id", channel_id}, {"error", n.error()}});
    return Refused(n.error()).Wrap("delete notify channel");
  }
  // Checked before the hook, so deleting an unknown id announces nothing.
  if (*n == 0) return port::ErrRecordNotFound().Wrap("delete notify channel");
  if (notes_ != nullptr) {
    notes_->channels = true;
  } else {
    channels_->Changed();
  }
  return Ok();
}

// The statement has already run when this is called; n is its outcome. An empty `now` means the
// policy was removed, which also picks the logged operation.
Status RecordWriter::Policy(std::string_view context, std::string_view component, Result<int64_t> n, Need need,
                            std::optional<core::device::ClientPolicy> now) {
  if (!n) {
    store_.logger_.Error("store_write_failed", {{"kind", kTopicClientPolicy},
                                                {"op", now ? kOpUpsert : kOpDelete},
                                                {"id", component},
                                                {"error", n.error()}});
    return Refused(n.error()).Wrap(context);
  }
  if (need == Need::kRow && *n == 0) return port::ErrRecordNotFound().Wrap(context);
  if (notes_ != nullptr) {
    // The component is copied because the notes are read after this call, when the caller's view
    // may be gone.
    notes_->policies.push_back({std::string(component), std::move(now)});
    return Ok();
  }
  // Install comes before Changed so that a hook reading the store's copy finds the new state.
  policies_->Install(component, now);
  policies_->Changed();
  return Ok();
}

Status RecordWriter::PutClientPolicy(const core::device::ClientPolicy& policy) {
  // This test must stay ahead of the call below, whose arguments already dereference policies_.
  if (policies_ == nullptr) return NoPolicies();
  return Policy("put client policy", policy.Component, policies_->PutOn(x_, policy), Need::kAny, policy);
}

Status RecordWriter::DeleteClientPolicy(std::string_view component) {
  if (policies_ == nullptr) return NoPolicies();
  // Need::kRow turns a delete that matched no row into a not-found error, while a put accepts any
  // count.
  return Policy("delete client policy", component, policies_->DeleteOn(x_, component), Need::kRow, std::nullopt);
}

}  // namespace kovrin::adapter::repo
