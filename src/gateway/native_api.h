// The client and phone API as the assembly builds it: the outer chain, the
// four route families (views, operator, client, phone) and what they are built
// on that no other component uses.
#pragma once

#include <memory>

#include "api/client/api.h"
#include "api/common/admin_notices.h"
#include "api/common/clients.h"
#include "api/operator/api.h"
#include "api/outer/chain.h"
#include "api/phone/api.h"
#include "api/views/api.h"
#include "base/rw_mutex.h"
#include "port/archive_reader.h"
#include "port/nonce_guard.h"
#include "port/relay_console.h"

namespace kovrin::gateway {

// Lets the CA link's CA-ready tasks reach the operator family only while it
// lives: each task holds it shared for its run, and its end waits for them.
struct CAReadyGate {
  base::RWMutex mu;
  bool open = true;  // guarded by mu
};

struct NativeAPIParts {
  // Closes the gate before the API goes.
  ~NativeAPIParts();
  std::shared_ptr<CAReadyGate> ca_ready = std::make_shared<CAReadyGate>();
  // On Redis when the gateway has it; otherwise in the browser-session store.
  std::unique_ptr<port::NonceGuard> nonces;
  // Where minimum client versions are off.
  port::NoClientPolicyConsole no_client_policy;
  // Where the relay keeps no archive, and where this gateway operates no relay.
  port::NoArchiveReader no_archive;
  port::NoRelayConsole no_relay_console;
  // The client tally: filled by the outer chain, shown by the views.
  api::common::ClientRegistry clients;
  std::unique_ptr<api::common::AdminNotices> notices;
  std::unique_ptr<api::outer::Chain> outer;
  std::unique_ptr<api::views::API> views;
  std::unique_ptr<api::operators::API> operators;
  std::unique_ptr<api::client::API> client;
  std::unique_ptr<api::phone::API> phone;
};

}  // namespace kovrin::gateway
