// Registered target servers and server groups, and the pure checks that clean
// what admins type for them: host names, display names and ports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::server {

// A registered target server. Certificate requests name it by Hostname;
// rules refer to it by ID.
struct Server {
  std::string ID;  // random UUID given at creation
  std::string Name;  // display name, cleaned by NormalizeName
  std::string Hostname;  // IP address or DNS name, checked by ValidateHostname
  std::string IP;  // optional network address, stored and shown as given
  int Port = 0;  // primary port; 0 means unset
  std::vector<int> Ports;  // all ports, primary first (NormalizePorts)
  std::string GroupID;
  std::vector<std::string> Principals;  // login names offered on the server
  std::vector<std::string> Tags;
  Time CreatedAt;
  std::string CreatedBy;  // signer id of the creator, "unknown" when there was none
  bool operator==(const Server&) const = default;
};

// A group of servers; admins can be scoped to one.
struct ServerGroup {
  std::string ID;
  std::string Name;
  Time CreatedAt;
  std::string CreatedBy;
  bool operator==(const ServerGroup&) const = default;
};

void WriteJSON(json::Writer& w, const Server& s);
void ReadJSON(json::ObjectReader& r, Server& s);
void WriteJSON(json::Writer& w, const ServerGroup& g);
void ReadJSON(json::ObjectReader& r, ServerGroup& g);

// Accepts an IPv4 or IPv6 address, or a DNS name of at most 253 bytes (one
// trailing dot allowed) whose labels are 1 to 63 ASCII letters, digits and
// hyphens, not beginning or ending with a hyphen. Callers trim surrounding
// white space first. Errors: "hostname is required",
// "hostname must be 253 characters or fewer (got %d)",
// "hostname %q must be an IP or DNS name (use the name field for a display name)".
[[nodiscard]] Status ValidateHostname(std::string_view hostname);

// Latin-1 control characters become spaces, runs of white space collapse to
// one space, the ends are trimmed; the result is at most 64 bytes, cut at a
// character boundary and trimmed again.
std::string NormalizeName(std::string_view name);

// 0 to 65535 pass; anything else: "port must be between 1 and 65535 (got %d)".
[[nodiscard]] Status ValidatePort(int port);

struct NormalizedPorts {
  int Port = 0;
  std::vector<int> Ports;
  bool operator==(const NormalizedPorts&) const = default;
};

// Drops zeros and duplicates from `ports`, adds a non-zero `primary`, and
// returns the primary (the given one, else the first port taken) followed by
// the other ports in the order they were taken. The first invalid port is
// returned as ValidatePort's error.
[[nodiscard]] Result<NormalizedPorts> NormalizePorts(int primary, const std::vector<int>& ports);

// "22, 2222".
std::string FormatPortList(const std::vector<int>& ports);

// "10.0.0.5 (ports 22, 2222)" for a list of two or more ports, else
// "10.0.0.5:22" with a port above 0, else the address alone.
std::string FormatAddress(std::string_view address, int port, const std::vector<int>& ports);

}  // namespace kovrin::core::server
