/*
 * Checks the minimum-version policy for client programs, from reading a version text to the
 * overview with its JSON form. A version text becomes a list of integer groups that compare
 * numerically, and the verdicts and machine lists expected here follow that order. A policy adds a
 * deadline, which turns a warning into a refusal. The list tests share the Device helper, whose
 * records are approved unless told otherwise, because pending devices are left out of the counts.
 */
#include "core/device/client_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "json/writer.h"

namespace kovrin::core::device {
namespace {

using Groups = std::vector<int64_t>;

// Parsing takes the leading dotted digits and stops at the first thing that doesn't fit, so
// 1.4.2-beta gives {1, 4, 2} and 1..2 gives {1}. The text must start with a digit. A group beyond
// int64 voids the whole version, even when the groups before it were fine.
TEST(ClientVersion, Parse) {
  struct Case {
    std::string text;
    std::optional<Groups> want;
  };
  const Case cases[] = {
      {"1.4.2", Groups{1, 4, 2}},
      {"1.4.2-beta", Groups{1, 4, 2}},
      {"1.4.2 (build 77)", Groups{1, 4, 2}},
      {"1..2", Groups{1}},
      {"1.2.", Groups{1, 2}},
      {"007.1", Groups{7, 1}},
      {"9223372036854775807", Groups{9223372036854775807}},
      {"9223372036854775808", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
      {"v1.2", std::nullopt},
      {"unreported", std::nullopt},
      {"", std::nullopt},
      {".1", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseClientVersion(c.text), c.want) << c.text;
}

// Missing trailing groups count as zero, so 1.2 equals 1.2.0 and the empty list equals 0.0. Groups
// compare as numbers, which puts 1.10 above 1.9. The result is exactly -1, 0 or 1.
TEST(ClientVersion, Compare) {
  EXPECT_EQ(CompareVersions({1, 2}, {1, 2, 0}), 0);
  EXPECT_EQ(CompareVersions({1, 10}, {1, 9}), 1);
  EXPECT_EQ(CompareVersions({1, 9, 9}, {2}), -1);
  EXPECT_EQ(CompareVersions({2, 0, 0, 1}, {2}), 1);
  EXPECT_EQ(CompareVersions({}, {0, 0}), 0);
}

// A minimum is held to a stricter form than a reported version: ParseClientVersion reads 1.2-beta
// and 1..2 up to the odd part, while here both are refused. A group too large for int64 is refused
// too.
TEST(ClientVersion, ValidMinVersion) {
  for (const char* ok : {"1", "1.2", "0.29.0", "10.0.0.0"}) EXPECT_TRUE(ValidMinVersion(ok)) << ok;
  for (const char* bad : {"", ".", ".1", "1.", "1..2", "1.2a", "v1.2", "1.2-beta", " 1.2", "99999999999999999999"}) {
    EXPECT_FALSE(ValidMinVersion(bad)) << bad;
  }
}

// The argument of PolicyComponent is the client name as reported, not a component name. Only the
// exact text ZOR-Client maps to zor-client; other spellings, a trailing space and even zor-client
// itself fall to zor-cli.
TEST(ClientVersion, PolicyComponentAndLabels) {
  EXPECT_EQ(PolicyComponent("ZOR-Client"), "zor-client");
  for (const char* other : {"zor-client", "ZOR-CLIENT", "zor-cli", "", "ZOR-Client "}) {
    EXPECT_EQ(PolicyComponent(other), "zor-cli") << other;
  }
  EXPECT_EQ(ComponentLabel("zor-client"), "ZOR Client Desktop");
  EXPECT_EQ(ComponentLabel("zor-cli"), "ZOR CLI");
  // An unknown component is its own label.
  EXPECT_EQ(ComponentLabel("zor-x"), "zor-x");
}

// Below the minimum, a client is warned before the deadline and refused from the deadline on. A
// version that can't be parsed counts as below, so v2.1 is refused at the deadline although its
// number is above 2.0. 2.0.0-rc1 parses to {2, 0, 0} and therefore meets 2.0.
TEST(ClientPolicy, Judge) {
  const Time now = Time::FromUnix(1767225600);
  const Time tomorrow = now.Add(Duration::Hours(24));
  const ClientPolicy p{.Component = "zor-cli", .MinVersion = "2.0", .Deadline = tomorrow};
  struct Case {
    std::string version;
    Time at;
    ClientVerdict want;
  };
  const Case cases[] = {
      {"1.9.9", now, ClientVerdict::kWarn},
      {"2.0", now, ClientVerdict::kUpToDate},
      {"2.0.0", now, ClientVerdict::kUpToDate},
      {"10.0", now, ClientVerdict::kUpToDate},
      {"2.0.0-rc1", now, ClientVerdict::kUpToDate},
      {"1.9.9", tomorrow, ClientVerdict::kRefuse},  // the deadline itself refuses
      {"1.9.9", tomorrow.Add(-Duration::Nanoseconds(1)), ClientVerdict::kWarn},
      {"unreported", now, ClientVerdict::kWarn},
      {"unreported", tomorrow.Add(Duration::Seconds(1)), ClientVerdict::kRefuse},
      {"v2.1", now, ClientVerdict::kWarn},
      {"v2.1", tomorrow, ClientVerdict::kRefuse},
      {"", now, ClientVerdict::kWarn},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Judge(c.version, c.at), c.want) << c.version;

  // A minimum that can't be parsed holds nobody back, even after the deadline and even for clients
  // without a readable version.
  const ClientPolicy nonsense{.MinVersion = "latest", .Deadline = now};
  for (const char* v : {"0.1", "unreported", ""}) EXPECT_EQ(nonsense.Judge(v, tomorrow), ClientVerdict::kUpToDate);
}

// Builds a device record for the list tests. The last-seen time is the same for each device,
// 2026-01-01T00:00:00Z, so expected values and JSON can be written out in full.
EnrolledDevice Device(std::string id, std::string name, std::string host, std::string client, std::string version,
                      bool approved = true) {
  EnrolledDevice d;
  d.DeviceID = std::move(id);
  d.Name = std::move(name);
  d.Hostname = std::move(host);
  d.ClientName = std::move(client);
  d.ClientVersion = std::move(version);
  d.Approved = approved;
  d.LastSeen = Time::FromUnix(1767225600);
  return d;
}

TEST(ClientPolicy, MachinesBelow) {
  // d5 is pending and d6 belongs to the other component, which leaves four machines. d4 runs 3.0
  // and meets the minimum, so three are below. They are ordered by shown name and then by device
  // id: alpha-host, then d1 and d3, which are both called same.
  std::vector<EnrolledDevice> devices = {
      Device("d3", "same", "h3", "ZOR-Client", "1.0"),
      Device("d1", "same", "h1", "ZOR-Client", "1.1"),
      Device("d2", "", "alpha-host", "ZOR-Client", ""),
      Device("d4", "", "", "ZOR-Client", "3.0"),
      Device("d5", "", "", "ZOR-Client", "0.1", /*approved=*/false),
      Device("d6", "cli", "", "zor-cli", "0.1"),
  };
  // The owner is set on d3, first in the input and last in the result, to show that it travels
  // with its device through the sorting.
  devices[0].OwnerSignerID = "s1";
  MachinesBelowResult got = MachinesBelow(devices, "zor-client", "2.0");
  EXPECT_EQ(got.Machines, 4);
  ASSERT_EQ(got.Below.size(), 3u);
  // d2 has no name and no version: the host name stands in for the first and the word unreported
  // for the second.
  EXPECT_EQ(got.Below[0], (ClientPolicyMachine{"d2", "alpha-host", "unreported", "", Time::FromUnix(1767225600)}));
  EXPECT_EQ(got.Below[1].DeviceID, "d1");
  EXPECT_EQ(got.Below[2].DeviceID, "d3");
  EXPECT_EQ(got.Below[2].OwnerSignerID, "s1");

  // Without a usable minimum the machines are still counted, but none is listed as below. An empty
  // text and one that can't be parsed behave alike.
  MachinesBelowResult count_only = MachinesBelow(devices, "zor-client", "");
  EXPECT_EQ(count_only.Machines, 4);
  EXPECT_TRUE(count_only.Below.empty());
  EXPECT_TRUE(MachinesBelow(devices, "zor-client", "garbage").Below.empty());
  EXPECT_EQ(MachinesBelow(devices, "zor-cli", "1.0").Below.size(), 1u);
  // A machine without name or host name shows its device id.
  EXPECT_EQ(MachinesBelow(std::vector{Device("d9", "", "", "ZOR-Client", "1.0")}, "zor-client", "2").Below[0].Name,
            "d9");
}

// The newest version is the highest readable one among the approved devices, here 1.10.0, and
// approved devices behind it are marked. The result keeps the order of the input.
TEST(ClientPolicy, MarkOutdatedClients) {
  std::vector<EnrolledDevice> devices = {
      Device("a", "", "", "", "1.9.5"),
      Device("b", "", "", "", "1.10.0"),
      Device("c", "", "", "", "unreported"),
      Device("d", "", "", "", "weird"),
      Device("e", "", "", "", "9.9", /*approved=*/false),  // pending devices set no newest version
      Device("f", "", "", "", "1.10"),  // ties with b; b came first
  };
  devices[0].ClientOutdated = true;
  MarkedDevices got = MarkOutdatedClients(devices);
  EXPECT_EQ(got.NewestVersion, "1.10.0");
  ASSERT_EQ(got.Devices.size(), devices.size());
  // a is marked because 9 is less than 10 in the second group. The text unreported is marked as
  // well, while weird, which can't be parsed either, is not. f has 1.10, equal to 1.10.0, and e is
  // pending.
  const bool want[] = {true, false, true, false, false, false};
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(got.Devices[i].DeviceID, devices[i].DeviceID);
    EXPECT_EQ(got.Devices[i].ClientOutdated, want[i]) << devices[i].DeviceID;
  }
  // The marks are set on a copy: c is marked in the result but stays unmarked in the list passed
  // in.
  EXPECT_TRUE(devices[0].ClientOutdated);  // input untouched
  EXPECT_FALSE(devices[2].ClientOutdated);

  // The only readable version, 5.0, belongs to a pending device, so there is no newest version to
  // compare with.
  std::vector<EnrolledDevice> none = {Device("a", "", "", "", "unreported"), Device("b", "", "", "", "x"),
                                      Device("c", "", "", "", "5.0", false)};
  // A mark already present must be cleared when there is no newest version.
  none[0].ClientOutdated = true;
  MarkedDevices nobody = MarkOutdatedClients(none);
  EXPECT_EQ(nobody.NewestVersion, "");
  for (const EnrolledDevice& d : nobody.Devices) EXPECT_FALSE(d.ClientOutdated) << d.DeviceID;
}

TEST(ClientPolicy, Overview) {
  const Time now = Time::FromUnix(1767225600);
  // p1 is pending, so it adds neither to the three machines nor to those below the minimum.
  std::vector<EnrolledDevice> devices = {
      Device("d1", "desk", "", "ZOR-Client", "1.0"),
      Device("d2", "desk2", "", "ZOR-Client", "2.5"),
      Device("c1", "cli", "", "zor-cli", "0.3"),
      Device("p1", "pending", "", "ZOR-Client", "0.1", false),
  };
  std::map<std::string, ClientPolicy> policies;
  // Only zor-client gets a policy. The zor-cli entry must still appear, with no policy and nothing
  // below, although its machine runs 0.3.
  policies["zor-client"] = ClientPolicy{.Component = "zor-client", .MinVersion = "2.0", .Deadline = now};
  // The lookup holds a reference to policies, so the map must outlive it. The key is copied to a
  // std::string because find on this map doesn't take a string_view.
  ClientPolicyLookup lookup = [&](std::string_view c) -> std::optional<ClientPolicy> {
    auto it = policies.find(std::string(c));
    if (it == policies.end()) return std::nullopt;
    return it->second;
  };
  ClientPolicyOverview o = OverviewClientPolicies(lookup, devices, now);
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.Machines, 3);
  EXPECT_EQ(o.NewestClientVersion, "2.5");
  ASSERT_EQ(o.Components.size(), 2u);
  const ClientPolicyStatus& desk = o.Components[0];
  EXPECT_EQ(desk.Component, "zor-client");
  EXPECT_EQ(desk.Label, "ZOR Client Desktop");
  ASSERT_TRUE(desk.Policy);
  EXPECT_EQ(desk.Policy->MinVersion, "2.0");
  EXPECT_TRUE(desk.Enforcing);  // deadline reached exactly now
  EXPECT_EQ(desk.Machines, 2);
  EXPECT_EQ(desk.MachinesBelow, 1);
  ASSERT_EQ(desk.Below.size(), 1u);
  EXPECT_EQ(desk.Below[0].DeviceID, "d1");
  const ClientPolicyStatus& cli = o.Components[1];
  EXPECT_EQ(cli.Component, "zor-cli");
  EXPECT_EQ(cli.Label, "ZOR CLI");
  EXPECT_FALSE(cli.Policy);
  EXPECT_FALSE(cli.Enforcing);
  EXPECT_EQ(cli.Machines, 1);
  EXPECT_EQ(cli.MachinesBelow, 0);

  // One second before the deadline the policy is present but not yet enforced.
  EXPECT_FALSE(OverviewClientPolicies(lookup, devices, now.Add(-Duration::Seconds(1))).Components[0].Enforcing);
  // A missing policy and an empty below list are left out of the JSON, while zero counts and false
  // flags are written. An unset set_at appears as year 1 rather than being omitted.
  EXPECT_EQ(json::Encode(o),
            R"({"enabled":true,"machines":3,"newest_client_version":"2.5","components":[)"
            R"({"component":"zor-client","label":"ZOR Client Desktop","policy":{"component":"zor-client",)"
            R"("min_version":"2.0","deadline":"2026-01-01T00:00:00Z","set_at":"0001-01-01T00:00:00Z"},)"
            R"("enforcing":true,"machines":2,"machines_below":1,"below":[{"device_id":"d1","name":"desk",)"
            R"("client_version":"1.0","last_seen":"2026-01-01T00:00:00Z"}]},)"
            R"({"component":"zor-cli","label":"ZOR CLI","enforcing":false,"machines":1,"machines_below":0}]})");

  // A null lookup is accepted and means no policies; both components are listed even without
  // devices.
  ClientPolicyOverview empty = OverviewClientPolicies(nullptr, {}, now);
  EXPECT_EQ(empty.Machines, 0);
  EXPECT_EQ(empty.NewestClientVersion, "");
  EXPECT_EQ(empty.Components.size(), 2u);
}

}  // namespace
}  // namespace kovrin::core::device
