// The CA link as the consoles and the client and phone API see it: whether a
// CA service is connected, the details of each connection, the shared token.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "json/writer.h"

namespace kovrin::port {

// One connected CA service, as it introduced itself.
struct CAConnectionInfo {
  std::string CAID;
  std::string Fingerprint;
  Time ConnectedAt;
  std::string SSHPublicKeyB64;  // the CA's SSH public key, base64 as the CA sent it
  std::string SSHKeyType;
  // The key as a line for an SSH authorized-keys or known-CA file:
  // "<key type name> <base64> ca@<CA id>"; "" when the CA sent no key.
  std::string SSHAuthorizedLine;
  bool operator==(const CAConnectionInfo&) const = default;
};

// The connected CA services in CA id order (byte order).
struct CAStatusView {
  std::vector<CAConnectionInfo> CAs;
  bool operator==(const CAStatusView&) const = default;
};

// {"ca_id", "connected_at", "fingerprint", "ssh_authorized_line",
// "ssh_key_type", "ssh_public_key_b64"}, keys in byte order.
inline void WriteJSON(json::Writer& w, const CAConnectionInfo& c) {
  w.BeginObject();
  w.Field("ca_id", c.CAID);
  w.Field("connected_at", c.ConnectedAt);
  w.Field("fingerprint", c.Fingerprint);
  w.Field("ssh_authorized_line", c.SSHAuthorizedLine);
  w.Field("ssh_key_type", c.SSHKeyType);
  w.Field("ssh_public_key_b64", c.SSHPublicKeyB64);
  w.EndObject();
}

// Without a CA {"ca_count":0,"connected":false}; otherwise nine members, keys
// in byte order: "ca_count", the first CA's six members, "cas" (every CA) and
// "connected": true.
inline void WriteJSON(json::Writer& w, const CAStatusView& s) {
  w.BeginObject();
  w.Field("ca_count", static_cast<int64_t>(s.CAs.size()));
  if (s.CAs.empty()) {
    w.Field("connected", false);
    w.EndObject();
    return;
  }
  const CAConnectionInfo& first = s.CAs.front();
  w.Field("ca_id", first.CAID);
  w.Field("cas", s.CAs);
  w.Field("connected", true);
  w.Field("connected_at", first.ConnectedAt);
  w.Field("fingerprint", first.Fingerprint);
  w.Field("ssh_authorized_line", first.SSHAuthorizedLine);
  w.Field("ssh_key_type", first.SSHKeyType);
  w.Field("ssh_public_key_b64", first.SSHPublicKeyB64);
  w.EndObject();
}

// Safe to share between threads.
class CALink {
 public:
  virtual ~CALink() = default;
  // The connected CA services, for the consoles' views.
  [[nodiscard]] virtual CAStatusView CAStatus() const = 0;
  // Whether at least one CA service is connected.
  [[nodiscard]] virtual bool IsConnected() const = 0;
  // The shared token CA services present ("" when none is configured).
  [[nodiscard]] virtual std::string Token() const = 0;
};

}  // namespace kovrin::port
