/*
 * Spreads one notice over two paths. The channel event goes out first, on the caller's thread;
 * then the signer list is filtered and a push per matching phone is queued on the task group. The
 * ports are held by reference and used from the group's threads too.
 */
#include "api/common/admin_notices.h"

#include <string>
#include <utility>

#include "base/task_group.h"
#include "core/access/signer_role.h"
#include "core/notify/notify.h"

namespace kovrin::api::common {

AdminNotices::AdminNotices(port::Notifier& notify, port::PushSender& push, const port::SignerLookup& signers)
    : notify_(notify), push_(push), signers_(signers), pushes_(std::make_unique<base::TaskGroup>(4, 256)) {}

// Defined here, where TaskGroup is a complete type; the header only declares it.
AdminNotices::~AdminNotices() = default;

void AdminNotices::Pending(std::string_view topic, std::string_view id, std::string_view title, std::string_view body) {
  core::notify::Event e;
  e.Kind = std::string(core::notify::kAdminNotify);
  e.Topic = std::string(topic);
  e.ID = std::string(id);
  e.Content.Title = std::string(title);
  e.Content.Body = std::string(body);
  notify_.Notify(std::move(e));
  // Comes after Notify, so the channels get the notice even with pushes off.
  if (!push_.Enabled()) return;
  for (const port::SignerPtr& s : signers_.List()) {
    if (!s->Approved || s->PushToken.empty()) continue;
    if (!core::access::IsAdmin(*s)) continue;
    // The request does not wait for the pushes; each runs to its own end.
    static_cast<void>(pushes_->Post([push = &push_, token = s->PushToken, sandbox = s->PushSandbox,
                                     topic = std::string(topic), title = std::string(title), body = std::string(body)] {
      push->SendAdminNotify(token, sandbox, topic, title, body);
    }));
  }
}

}  // namespace kovrin::api::common
