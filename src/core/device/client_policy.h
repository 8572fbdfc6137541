// Minimum client versions: admins set a minimum version with a deadline for
// each workstation client component; before the deadline an older client is
// warned, from the deadline on it is refused. Pure functions of their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "core/device/device.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::device {

inline constexpr std::string_view kComponentClient = "zor-client";  // the desktop client
inline constexpr std::string_view kComponentCLI = "zor-cli";  // the command-line client
// The components in their fixed order.
inline constexpr std::array<std::string_view, 2> kComponents = {kComponentClient, kComponentCLI};
// The version text recorded for a client that reported none.
inline constexpr std::string_view kUnreportedVersion = "unreported";

// "ZOR Client Desktop", "ZOR CLI"; any other component shows as itself.
std::string_view ComponentLabel(std::string_view component);

// "ZOR-Client" (exactly) is the desktop client; every other name, "" included,
// counts as the command-line client.
std::string_view PolicyComponent(std::string_view client_name);

// The groups of decimal digits separated by single dots at the start of
// `text` ("1.4.2-beta" -> 1, 4, 2; "1..2" -> 1). nullopt when no group is
// read or a group does not fit in 64 bits.
std::optional<std::vector<int64_t>> ParseClientVersion(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`, group by
// group, a missing group counting as 0 (1.2 == 1.2.0, 1.10 > 1.9).
int CompareVersions(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// Only digits and dots, with no leading, trailing or doubled dot.
bool ValidMinVersion(std::string_view text);

enum class ClientVerdict : int {
  kUpToDate = 0,  // allowed
  kWarn = 1,  // below the minimum before the deadline
  kRefuse = 2,  // below the minimum at or after the deadline
};

struct ClientPolicy {
  std::string Component;  // "zor-client" or "zor-cli"
  std::string MinVersion;
  Time Deadline;  // from this moment on older clients are refused
  std::string Reason;
  std::string SetBy;  // signer id of the admin
  Time SetAt;

  // A minimum that does not parse lets every client pass; a client version
  // that does not parse ("unreported" included) counts as below the minimum.
  ClientVerdict Judge(std::string_view client_version, Time now) const;

  bool operator==(const ClientPolicy&) const = default;
};

// An approved machine below a minimum.
struct ClientPolicyMachine {
  std::string DeviceID;
  std::string Name;  // the device's Name, else its Hostname, else its DeviceID
  std::string ClientVersion;  // "unreported" when empty
  std::string OwnerSignerID;
  Time LastSeen;
  bool operator==(const ClientPolicyMachine&) const = default;
};

// One component in the overview.
struct ClientPolicyStatus {
  std::string Component;
  std::string Label;
  std::optional<ClientPolicy> Policy;
  std::string Latest;  // newest released version, filled by the caller
  bool Enforcing = false;  // a policy exists and its deadline has been reached
  int Machines = 0;  // approved devices of this component
  int MachinesBelow = 0;
  std::vector<ClientPolicyMachine> Below;
  bool operator==(const ClientPolicyStatus&) const = default;
};

struct ClientPolicyOverview {
  bool Enabled = true;
  int Machines = 0;  // all approved devices
  std::string NewestClientVersion;
  std::vector<ClientPolicyStatus> Components;  // one per component, in the fixed order
  bool operator==(const ClientPolicyOverview&) const = default;
};

void WriteJSON(json::Writer& w, const ClientPolicy& p);
void ReadJSON(json::ObjectReader& r, ClientPolicy& p);
void WriteJSON(json::Writer& w, const ClientPolicyMachine& m);
void ReadJSON(json::ObjectReader& r, ClientPolicyMachine& m);
void WriteJSON(json::Writer& w, const ClientPolicyStatus& s);
void ReadJSON(json::ObjectReader& r, ClientPolicyStatus& s);
void WriteJSON(json::Writer& w, const ClientPolicyOverview& o);
void ReadJSON(json::ObjectReader& r, ClientPolicyOverview& o);

struct MachinesBelowResult {
  std::vector<ClientPolicyMachine> Below;  // sorted by Name, then DeviceID (byte order)
  int Machines = 0;  // approved devices of the component
};

// The approved devices of `component` and those whose client is below
// `min_version`; with an empty or unparseable minimum nobody is below.
MachinesBelowResult MachinesBelow(std::span<const EnrolledDevice> devices, std::string_view component,
                                  std::string_view min_version);

// A component -> its policy, or nullopt when none is set.
using ClientPolicyLookup = std::function<std::optional<ClientPolicy>(std::string_view component)>;

// The fleet overview the consoles show; Latest is left for the caller.
ClientPolicyOverview OverviewClientPolicies(const ClientPolicyLookup& lookup, std::span<const EnrolledDevice> devices,
                                            Time now);

struct MarkedDevices {
  std::vector<EnrolledDevice> Devices;  // copies in input order, ClientOutdated set
  std::string NewestVersion;  // as reported; empty when no approved device reports a parseable one
};

// Copies of `devices` with ClientOutdated set for those below the newest
// version among approved devices (and for "unreported" ones while a newest
// version exists). The input records are not changed.
MarkedDevices MarkOutdatedClients(std::span<const EnrolledDevice> devices);

}  // namespace kovrin::core::device
