// Team notification channels as their raisers see them.
#pragma once

#include "core/notify/notify.h"

namespace kovrin::port {

// Safe to share between threads.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Takes the event, starts its delivery to the configured channels in a task
  // of its own and returns at once. Never fails towards the caller and
  // reports nothing back.
  virtual void Notify(core::notify::Event event) = 0;
};

// The notifier of a gateway without team channels: drops every event.
class NoNotifier final : public Notifier {
 public:
  void Notify(core::notify::Event) override {}
};

}  // namespace kovrin::port
