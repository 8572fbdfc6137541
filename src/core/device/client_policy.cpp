/*
 * Parses client versions, judges them against admin-set minimums and builds the fleet views from
 * the verdicts. ParseClientVersion turns text into number groups, CompareVersions orders them, and
 * Judge joins both with the deadline. MachinesBelow applies Judge to the approved devices of one
 * component, and OverviewClientPolicies calls it for each component. MarkOutdatedClients uses
 * another yardstick: the newest version found among approved devices, not a policy. No state is
 * kept between calls; the time and the policy lookup come from the caller.
 */
#include "core/device/client_policy.h"

#include <algorithm>
#include <limits>

namespace kovrin::core::device {

std::string_view ComponentLabel(std::string_view component) {
  if (component == kComponentClient) return "ZOR Client Desktop";
  if (component == kComponentCLI) return "ZOR CLI";
  return component;
}

std::string_view PolicyComponent(std::string_view client_name) {
  return client_name == "ZOR-Client" ? kComponentClient : kComponentCLI;
}

std::optional<std::vector<int64_t>> ParseClientVersion(std::string_view text) {
  std::vector<int64_t> groups;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const int digit = text[i] - '0';
      // Checked before the multiplication, because signed overflow is undefined. The largest int64
      // is 9223372036854775807: with n at 922337203685477580 a next digit 7 still fits, while 8
      // lowers the limit to 922337203685477579 and the whole text is rejected.
      if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
      ++i;
    }
    // No digit was read: the text starts with something else, or a dot is followed by a non-digit
    // or the end. Groups read earlier stand, so "1." gives just 1.
    if (i == start) break;
    groups.push_back(n);
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  if (groups.empty()) return std::nullopt;
  return groups;
}

int CompareVersions(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  // Runs to the longer length so that extra groups count: 1.2 against 1.2.1 compares 0 with 1 in
  // the third place and gives -1.
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < a.size() ? a[i] : 0;
    const int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool ValidMinVersion(std::string_view text) {
  size_t dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  const auto groups = ParseClientVersion(text);
  // A text of n dots must yield n + 1 groups. "1..2" has two dots, but parsing stops after one
  // group, so 1 != 3 and it fails; "1." fails as 1 != 2. Empty text and a group too large for 64
  // bits give no groups at all and fail too.
  return groups && groups->size() == dots + 1;
}

ClientVerdict ClientPolicy::Judge(std::string_view client_version, Time now) const {
  const auto min = ParseClientVersion(MinVersion);
  // Tested before the client's version, so that without a usable minimum even an unreported client
  // passes. MachinesBelow with an empty minimum depends on this.
  if (!min) return ClientVerdict::kUpToDate;
  const auto have = ParseClientVersion(client_version);
  if (have && CompareVersions(*have, *min) >= 0) return ClientVerdict::kUpToDate;
  // Before is strict, so a client below the minimum is already refused at the exact moment of the
  // deadline.
  return now.Before(Deadline) ? ClientVerdict::kWarn : ClientVerdict::kRefuse;
}

void WriteJSON(json::Writer& w, const ClientPolicy& p) {
  w.BeginObject();
  w.Field("component", p.Component);
  w.Field("min_version", p.MinVersion);
  w.Field("deadline", p.Deadline);
  w.FieldOmitEmpty("reason", p.Reason);
  w.FieldOmitEmpty("set_by", p.SetBy);
  w.Field("set_at", p.SetAt);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ClientPolicy& p) {
  r.Field("component", p.Component);
  r.Field("min_version", p.MinVersion);
  r.Field("deadline", p.Deadline);
  r.Field("reason", p.Reason);
  r.Field("set_by", p.SetBy);
  r.Field("set_at", p.SetAt);
}

void WriteJSON(json::Writer& w, const ClientPolicyMachine& m) {
  w.BeginObject();
  w.Field("device_id", m.DeviceID);
  w.Field("name", m.Name);
  w.Field("client_version", m.ClientVersion);
  w.FieldOmitEmpty("owner_signer_id", m.OwnerSignerID);
  w.Field("last_seen", m.LastSeen);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ClientPolicyMachine& m) {
  r.Field("device_id", m.DeviceID);
  r.Field("name", m.Name);
  r.Field("client_version", m.ClientVersion);
  r.Field("owner_signer_id", m.OwnerSignerID);
  r.Field("last_seen", m.LastSeen);
}

void WriteJSON(json::Writer& w, const ClientPolicyStatus& s) {
  w.BeginObject();
  w.Field("component", s.Component);
  w.Field("label", s.Label);
  w.FieldOmitEmpty("policy", s.Policy);
  w.FieldOmitEmpty("latest", s.Latest);
  w.Field("enforcing", s.Enforcing);
  w.Field("machines", s.Machines);
  w.Field("machines_below", s.MachinesBelow);
  w.FieldOmitEmpty("below", s.Below);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ClientPolicyStatus& s) {
  r.Field("component", s.Component);
  r.Field("label", s.Label);
  r.Field("policy", s.Policy);
  r.Field("latest", s.Latest);
  r.Field("enforcing", s.Enforcing);
  r.Field("machines", s.Machines);
  r.Field("machines_below", s.MachinesBelow);
  r.Field("below", s.Below);
}

void WriteJSON(json::Writer& w, const ClientPolicyOverview& o) {
  w.BeginObject();
  w.Field("enabled", o.Enabled);
  w.Field("machines", o.Machines);
  w.FieldOmitEmpty("newest_client_version", o.NewestClientVersion);
  w.Field("components", o.Components);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ClientPolicyOverview& o) {
  r.Field("enabled", o.Enabled);
  r.Field("machines", o.Machines);
  r.Field("newest_client_version", o.NewestClientVersion);
  r.Field("components", o.Components);
}

MachinesBelowResult MachinesBelow(std::span<const EnrolledDevice> devices, std::string_view component,
                                  std::string_view min_version) {
  // No deadline: a machine below the minimum is judged as refused.
  const ClientPolicy policy{.MinVersion = std::string(min_version)};
  MachinesBelowResult out;
  for (const EnrolledDevice& d : devices) {
    if (!d.Approved || PolicyComponent(d.ClientName) != component) continue;
    // Counted before the verdict, so Machines includes the up-to-date devices as well.
    ++out.Machines;
    // kWarn and kRefuse both count as below, so the time passed here does not affect who is
    // listed.
    if (policy.Judge(d.ClientVersion, Time()) == ClientVerdict::kUpToDate) continue;
    const std::string& name = !d.Name.empty() ? d.Name : !d.Hostname.empty() ? d.Hostname : d.DeviceID;
    out.Below.push_back(ClientPolicyMachine{
        .DeviceID = d.DeviceID,
        .Name = name,
        .ClientVersion = d.ClientVersion.empty() ? std::string(kUnreportedVersion) : d.ClientVersion,
        .OwnerSignerID = d.OwnerSignerID,
        .LastSeen = d.LastSeen,
    });
  }
  // std::sort is not stable; the DeviceID tie-break keeps machines that share a name in the same
  // order on every call.
  std::sort(out.Below.begin(), out.Below.end(), [](const ClientPolicyMachine& a, const ClientPolicyMachine& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.DeviceID < b.DeviceID;
  });
  return out;
}

namespace {

// The approved device with the newest parseable version (the
// first on a tie) and its groups.
struct Newest {
  // Points into the caller's span, so it must not outlive those records. Null means no approved
  // device had a parseable version, and groups is then empty.
  const EnrolledDevice* device = nullptr;
  std::vector<int64_t> groups;
};

Newest NewestVersion(std::span<const EnrolledDevice> devices) {
  Newest best;
  for (const EnrolledDevice& d : devices) {
    if (!d.Approved) continue;
    auto groups = ParseClientVersion(d.ClientVersion);
    if (!groups) continue;
    // The null test is needed: a first version of "0" compares equal to the empty groups and would
    // otherwise not be picked. The strict comparison keeps the earlier device on a tie.
    if (best.device == nullptr || CompareVersions(*groups, best.groups) > 0) {
      best.device = &d;
      best.groups = std::move(*groups);
    }
  }
  return best;
}

}  // namespace

ClientPolicyOverview OverviewClientPolicies(const ClientPolicyLookup& lookup, std::span<const EnrolledDevice> devices,
                                            Time now) {
  ClientPolicyOverview out;
  const Newest newest = NewestVersion(devices);
  // The text as reported, not rebuilt from the groups, so a suffix such as "-beta" stays visible.
  if (newest.device != nullptr) out.NewestClientVersion = newest.device->ClientVersion;
  out.Machines = static_cast<int>(
      std::count_if(devices.begin(), devices.end(), [](const EnrolledDevice& d) { return d.Approved; }));
  for (std::string_view component : kComponents) {
    ClientPolicyStatus st;
    st.Component = std::string(component);
    st.Label = std::string(ComponentLabel(component));
    // The empty minimum puts nobody below, so this call only serves to count the component's
    // devices, with or without a policy.
    st.Machines = MachinesBelow(devices, component, "").Machines;
    // Calling an empty std::function throws, so a missing lookup is treated as no policy set.
    if (auto policy = lookup ? lookup(component) : std::nullopt) {
      // The same boundary as in Judge: enforcing starts at the deadline itself.
      st.Enforcing = !now.Before(policy->Deadline);
      st.Below = MachinesBelow(devices, component, policy->MinVersion).Below;
      st.MachinesBelow = static_cast<int>(st.Below.size());
      // Moved last, because the deadline and the minimum are read from it above.
      st.Policy = std::move(policy);
    }
    out.Components.push_back(std::move(st));
  }
  return out;
}

MarkedDevices MarkOutdatedClients(std::span<const EnrolledDevice> devices) {
  MarkedDevices out;
  const Newest newest = NewestVersion(devices);
  if (newest.device != nullptr) out.NewestVersion = newest.device->ClientVersion;
  out.Devices.reserve(devices.size());
  for (const EnrolledDevice& d : devices) {
    EnrolledDevice copy = d;
    // Clears a mark carried in by the input, which would otherwise survive when there is no newest
    // version to compare with.
    copy.ClientOutdated = false;
    if (newest.device != nullptr) {
      if (auto groups = ParseClientVersion(copy.ClientVersion)) {
        // Devices awaiting approval are marked too, though they had no say in the newest version;
        // one that runs something newer is not outdated.
        copy.ClientOutdated = CompareVersions(*groups, newest.groups) < 0;
      } else {
        // Other text that does not parse, empty included, stays unmarked, whereas Judge counts it
        // as below a minimum.
        copy.ClientOutdated = copy.ClientVersion == kUnreportedVersion;
      }
    }
    out.Devices.push_back(std::move(copy));
  }
  return out;
}

}  // namespace kovrin::core::device
