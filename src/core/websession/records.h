// The short-lived records of the browser console and of signed admin actions:
// logins waiting for a phone, console sessions, actions waiting for a phone's
// signature, and what an action will do. Plain data; they live only in the
// memory of the gateway that made them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "json/reader.h"

namespace kovrin::core::websession {

// A browser login waiting for a phone's approval.
struct PendingLogin {
  std::string LoginID;  // 32 hex characters; the store's key
  std::string Nonce;  // 64 hex characters; the approving phone presents it and signs over it
  Bytes BrowserPub;  // the browser's public key; empty when it sent none or it did not decode
  std::string BrowserPubFP;  // that key's fingerprint as the browser gave it
  std::string UALabel;  // a label of the browser, shown to the phone
  std::string RequestedRole;  // recorded and logged only
  Time CreatedAt;
  Time ExpiresAt;  // CreatedAt plus the console's login lifetime
  std::string Status;  // "pending", then "approved"
  // Empty until approval; then the new session's token and id, its role and
  // the approving signer.
  std::string SessionToken;
  std::string SessionID;
  std::string Role;
  std::string SignerID;
};

// A console session bound to a signer and to the browser's key.
struct Session {
  std::string SessionID;  // public id (16 hex characters), used in logs, ledger entries and actions
  std::string Token;  // the bearer token (64 hex characters); the store's key
  std::string SignerID;  // the signer whose phone approved the login
  std::string Role;  // that signer's role at approval time
  Bytes BrowserPub;  // copied from the login; checks each request's proof of possession; may be empty
  std::string BrowserPubFP;
  Time IssuedAt;
  Time ExpiresAt;  // IssuedAt plus the console's session lifetime
  Time ElevatedUntil;  // carried along, never set: stays the zero time
};

// An admin change waiting for a phone's signature.
struct PendingAction {
  std::string ActionID;  // 24 hex characters; the store's key
  std::string SessionID;  // the proposing console session, or "phone:" + signer id
  std::string SignerID;  // who must sign it
  std::string Action;  // the action's name in the action catalogue
  std::string ResourceType;  // from the action's Descriptor
  std::string ResourceID;  // from the action's Descriptor
  std::map<std::string, json::Value> Params;  // as proposed
  std::string ParamsHash;  // hex SHA-256 of the JSON text of Params as the proposer wrote it
  std::string Nonce;  // 48 hex characters; the approving phone presents it
  std::string Title;  // from the Descriptor
  std::vector<std::string> Details;  // from the Descriptor
  Time CreatedAt;
  Time ExpiresAt;  // 3 minutes after CreatedAt for a console action, 5 for a phone's
  std::string Status;  // "pending", "approving", "done" or "failed"
  std::map<std::string, json::Value> Result;  // set with "done"
  std::string Err;  // set with "failed"
};

// What an admin action will do, as the phone shows it before signing.
struct Descriptor {
  std::string ResourceType;  // the ledger resource type concerned ("system", "server", ...)
  std::string ResourceID;
  std::string Title;  // one line naming the change
  std::vector<std::string> Details;  // further lines, one statement each
};

}  // namespace kovrin::core::websession
