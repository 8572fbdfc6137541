// The catalogue over real ports: registries, the record store and the
// client-policy store on the test's database, the approval engine, the
// freeze manager, the firewall granter running a shell hook of the test
// tree, the admin changes made as units (the signers', the devices', the
// system's and the inventory's) on real units (the stores and the ledger on
// the test's database, faults on demand), and fakes for the ledger of the
// other actions (capturing), the channel console (over the units' channel
// store), the relay enroller and the notifier. A fixed clock and numbered ids
// make every output repeatable.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/repo/client_policy_admin.h"
#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/state/state_store.h"
#include "admin/devices.h"
#include "admin/inventory.h"
#include "admin/lane.h"
#include "admin/signers.h"
#include "admin/system.h"
#include "api/common/error_status.h"
#include "base/local_writes.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "gateway/net_granter.h"
#include "orchestrator/orchestrator.h"
#include "support/fake_audit_log.h"
#include "support/fake_ca_signer.h"
#include "support/fake_notifier.h"
#include "support/fake_notify_console.h"
#include "support/fake_relay_enroller.h"
#include "support/test_env.h"
#include "support/test_signer.h"
#include "support/test_units.h"
#include "webadmin/webadmin.h"

namespace kovrin::webadmin::testing {

using core::signer::SignerRecord;
using kovrin::testing::FakeClock;

// 2026-03-01T10:00:00Z.
inline Time WorldStart() { return Time::FromCivil(2026, 3, 1, 10, 0, 0); }

// An action's refusal as (status, text); (0, "") for a success.
template <class T>
std::pair<int, std::string> Refusal(const Result<T>& r) {
  if (r.ok()) return {0, ""};
  // The status comes from the same mapping the action route uses, so a test can compare what a
  // caller would be answered and the text in one equality check.
  return {api::common::StatusOf(r.error(), api::common::ErrorRoute::kAction), r.error().message()};
}

// Members with initializers in the class are ready before the constructor body runs; the body then
// fills the pointers in dependency order: store and units, lane, engine, hook, the four sets of
// admin changes, then the service. The id lambdas capture `this`, so a World must stay at the
// address where it was built. The members are public so that a test can reach any port directly.
class World {
 public:
  // `dir` holds the hook; it must be private to this user (0700).
  World(dbx::DB& db, const std::string& dir) : clock_(WorldStart()) {
    auto store = adapter::repo::New(db, logging::Default(), clock_);
    KOVRIN_CHECK(store.ok());
    store_ = std::move(*store);
    auto units = kovrin::testing::TestUnits::Open(db, clock_);
    KOVRIN_CHECK(units.ok());
    units_ = std::move(*units);
    // Built after units_ because it takes the units themselves; the four sets of admin changes
    // below all receive this one lane.
    lane_ = std::make_unique<admin::Lane>(*units_, writes_);
    // The policy copy the units refresh after each commit.
    fleet_ = std::make_unique<adapter::repo::ClientPolicyFleet>(units_->policies(), devices_);
    console_ = std::make_unique<kovrin::testing::FakeNotifyConsole>(units_->channels());
    // The engine's state is kept in memory and not in `db`, so it ends with this World.
    state_ = adapter::state::NewMemStore();
    orchestrator::Options o;
    o.clock = &clock_;
    // The engine records to the capturing audit_, not to the units' ledger, which is why
    // AllEntries has to read two places.
    const orchestrator::Deps deps{.ca = ca_, .freeze = freeze_, .store = *state_, .leader = leader_, .ledger = &audit_};
    engine_ = std::make_unique<orchestrator::Orchestrator>(deps, 300, o);

    // These paths are pasted between single quotes into the script below, so `dir` must not
    // contain a single quote.
    hook_ = dir + "/hook.sh";
    exit_file_ = dir + "/hook-exit";
    runs_file_ = dir + "/hook-runs";
    // Prints its arguments, notes them as one line of the runs file, and
    // exits with the status the test leaves in the exit file (0 without
    // one).
    std::ofstream(hook_) << "#!/bin/sh\nprintf '%s|' \"$@\"\n"
                         << "{ printf '%s|' \"$@\"; echo; } >> '" << runs_file_ << "'\ncode=0\n"
                         << "[ -f '" << exit_file_ << "' ] && code=$(cat '" << exit_file_ << "')\nexit $code\n";
    // The temporary stream above is closed at the end of its statement, so the script is complete
    // on disk and no longer open for writing here. A file made by ofstream has no execute bit, and
    // without this call the hook could not be run by its path.
    KOVRIN_CHECK(::chmod(hook_.c_str(), 0700) == 0);
    netaccess::Config cfg;
    cfg.Hook = hook_;
    auto g = netaccess::Granter::New(cfg);
    KOVRIN_CHECK(g.ok());
    net_ = std::make_unique<gateway::NetGranter>(std::move(*g), clock_);

    // One registry serves as both `.devices` and `.installs`, so what a change installs is what
    // later lookups read. The signers below and the inventory's servers are wired the same way.
    device_changes_ = std::make_unique<admin::Devices>(admin::Devices::Deps{.lane = *lane_,
                                                                            .devices = devices_,
                                                                            .installs = devices_,
                                                                            .signers = signers_,
                                                                            .records = units_->writes(),
                                                                            .ca = ca_,
                                                                            .identity = *key_,
                                                                            .clock = clock_});
    signer_changes_ = std::make_unique<admin::Signers>(admin::Signers::Deps{.signers = signers_,
                                                                            .installs = signers_,
                                                                            .lane = *lane_,
                                                                            .direct = units_->writes(),
                                                                            .ca = ca_,
                                                                            .key = *key_,
                                                                            .enroll_ttl = Duration(),
                                                                            .clock = clock_});

    inventory_ = std::make_unique<admin::Inventory>(admin::Inventory::Deps{.lane = *lane_,
                                                                           .servers = servers_,
                                                                           .installs = servers_,
                                                                           .engine = *engine_,
                                                                           .signers = signers_,
                                                                           .clock = clock_,
                                                                           .new_id = [this] { return NewID(); }});

    // Seeding needs store_, and it fills the registries before the system and the service are
    // built over them.
    Seed();
    // system_ has to exist before the next line, because MakeDeps copies its raw pointer; in the
    // other order the service would be given a null one.
    system_ = std::make_unique<admin::System>(SystemDeps());
    service_ = std::make_unique<Service>(MakeDeps());
  }

  // The system's admin changes over this world's ports.
  admin::System::Deps SystemDeps() {
    // The pointers here stay owned by this World. A test can take this value, clear or swap one
    // field, and hand it to RebuildSystem.
    return {.lane = *lane_,
            .freeze = freeze_state_,
            .clock = clock_,
            .new_id = [this] { return NewID(); },
            .channels = console_.get(),
            .net = net_.get(),
            .relay = &relay_,
            .client_policies = true,
            .announce = &notifier_};
  }
  // The system's changes on other ports (one left out), and the service on
  // them.
  void RebuildSystem(admin::System::Deps d) {
    // The assignment destroys the previous system, whose pointer the current service was given, so
    // the service must be replaced right after and not used in between. Since it is rebuilt from a
    // fresh MakeDeps, ports a test swapped through an earlier Rebuild are back to this World's
    // own.
    system_ = std::make_unique<admin::System>(std::move(d));
    Rebuild(MakeDeps());
  }
  // The counter is raised before use, so the first id is 00000000-0000-4000-8000-000000000001. The
  // system and the inventory draw from the same counter, so the numbers follow the order of calls
  // across both.
  std::string NewID() { return StrCat("00000000-0000-4000-8000-", std::string(11, '0'), ++ids_); }

  // Every entry the actions wrote: the capturing ledger's, then the units'.
  std::vector<core::ledger::LedgerEntry> AllEntries() {
    // The two ledgers are joined end to end, not merged by time: a unit's entry comes after every
    // captured one even if it was written earlier.
    std::vector<core::ledger::LedgerEntry> out = audit_.Entries();
    for (auto& e : Recorded()) out.push_back(std::move(e));
    return out;
  }
  // The entries the units wrote, in sequence order.
  std::vector<core::ledger::LedgerEntry> Recorded() {
    std::vector<core::ledger::LedgerEntry> out;
    // The count is used as the last sequence number, which relies on sequences starting at 1 with
    // no gaps: a count of 3 reads 1, 2 and 3, and a missing one fails the check. An empty ledger
    // gives an empty list.
    auto n = units_->ledger().Count();
    KOVRIN_CHECK(n.ok());
    for (int64_t seq = 1; seq <= *n; ++seq) {
      auto e = units_->ledger().GetBySequence(seq);
      KOVRIN_CHECK(e.ok() && e->has_value());
      // The first star unwraps the Result, the second the optional inside it; both were checked on
      // the line before.
      out.push_back(std::move(**e));
    }
    return out;
  }

  // The pointers are read at the time of the call, so call it again after replacing a member such
  // as system_. A test drops a port by clearing its field before passing the value to Rebuild.
  Deps MakeDeps() {
    Deps d;
    d.Signers = &signers_;
    d.SignerChanges = signer_changes_.get();
    d.DeviceChanges = device_changes_.get();
    d.Servers = &servers_;
    d.Inventory = inventory_.get();
    d.System = system_.get();
    d.ClientPolicy = fleet_.get();
    return d;
  }
  // A service on other ports (one left out, or wrapped).
  void Rebuild(const Deps& d) { service_ = std::make_unique<Service>(d); }

  // The hook's next runs exit with `code`.
  void SetHookExit(int code) { std::ofstream(exit_file_) << code << "\n"; }
  // The hook's runs so far, each its arguments joined by "|".
  std::vector<std::string> HookRuns() const {
    std::vector<std::string> out;
    // Before the first run the file does not exist, the stream fails to open, and the list is
    // empty. The script puts "|" after each argument, so a run with a and b reads "a|b|", with the
    // bar at the end. An argument holding a newline would show up as two runs.
    std::ifstream in(runs_file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Returns a copy, so a record taken before SetRole keeps the old role. An unknown id fails the
  // check.
  SignerRecord Signer(const std::string& id) {
    auto s = signers_.Get(id);
    KOVRIN_CHECK(s != nullptr);
    return *s;
  }

  // The proposer is looked up on each call, so a role set just before counts. Nothing is kept for
  // Approve, which builds its own pending action and can be called without a Propose first.
  Result<Descriptor> Propose(const std::string& action, const std::string& proposer, const ActionParams& params) {
    return service_->Describe(action, Signer(proposer), params);
  }
  Result<ActionResult> Approve(const std::string& action, const std::string& approver, const ActionParams& params) {
    PendingAction p;
    // Every approval carries this same id, and the fields not set here keep their defaults.
    p.ActionID = "a1";
    p.Action = action;
    p.Params = params;
    // One snapshot serves as both the approver and the source of the signature, so the id and role
    // in the two agree.
    const SignerRecord s = Signer(approver);
    return service_->Execute(action, s, p, SignaturesOf(s));
  }
  Signatures SignaturesOf(const SignerRecord& s) const {
    // The signature bytes are fixed filler, not computed with a key; the time is the fixed
    // clock's, so the value repeats from run to run.
    return {core::ledger::Signature{s.SignerID, s.Role, Bytes{0x01, 0x02, 0xfe}, clock_.Now()}};
  }

  void SetRole(const std::string& id, const std::string& role) {
    // This changes the record in the registry only; store_ is not called, so the row written by
    // AddSigner is not updated here. An unknown id fails the check.
    KOVRIN_CHECK(signers_.UpdateIfPresent(id, nullptr, [&](SignerRecord& r) { r.Role = role; }));
  }

  // Declared first because the registries, the freeze manager and the audit log take it in their
  // initializers, which run in declaration order; it is also destroyed last.
  FakeClock clock_;
  adapter::repo::SignerRegistry signers_{clock_};
  adapter::repo::EnrolledDeviceRegistry devices_{clock_};
  adapter::repo::ServerRegistry servers_;
  std::unique_ptr<adapter::repo::Store> store_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  base::LocalWrites writes_;
  std::unique_ptr<admin::Lane> lane_;
  std::unique_ptr<kovrin::testing::TestSigner> key_ = kovrin::testing::TestSigner::Generate();
  std::unique_ptr<adapter::repo::ClientPolicyFleet> fleet_;
  freeze::Manager freeze_{clock_};
  // Wraps the same manager the engine is given directly, so a freeze made through the system is
  // the one the engine sees.
  gateway::ManagerFreezeState freeze_state_{freeze_};
  kovrin::testing::FakeAuditLog audit_{clock_};
  kovrin::testing::FakeCASigner ca_;
  orchestrator::LocalLeader leader_;
  std::unique_ptr<port::StateStore> state_;
  std::unique_ptr<orchestrator::Orchestrator> engine_;
  std::string hook_, exit_file_, runs_file_;
  std::unique_ptr<gateway::NetGranter> net_;
  std::unique_ptr<kovrin::testing::FakeNotifyConsole> console_;
  kovrin::testing::FakeRelayEnroller relay_;
  kovrin::testing::FakeNotifier notifier_;
  int ids_ = 0;
  std::unique_ptr<admin::Devices> device_changes_;
  std::unique_ptr<admin::Signers> signer_changes_;
  std::unique_ptr<admin::System> system_;
  std::unique_ptr<admin::Inventory> inventory_;  // on lane_, the server registry and the engine
  // Declared last so that it is destroyed first, while the ports whose pointers it was given still
  // exist.
  std::unique_ptr<Service> service_;

 private:
  void AddSigner(std::string id, std::string name, std::string role, std::string group = "", bool approved = true) {
    SignerRecord s;
    s.SignerID = std::move(id);
    s.Name = std::move(name);
    // Every seeded signer has this same filler key, so tests must tell signers apart by id and not
    // by key.
    s.PublicKey = Bytes(32, 7);
    s.KeyType = "ed25519";
    s.Role = std::move(role);
    s.ServerGroup = std::move(group);
    // 48 hours before the world's start, that is 2026-02-27T10:00:00Z; devices are enrolled a day
    // later.
    s.RegisteredAt = WorldStart().Add(Duration::Hours(-48));
    s.LastSeen = s.RegisteredAt;
    s.Approved = approved;
    // The database row and the registry entry are written separately and must match. The insert
    // comes first because the next line moves the record away.
    KOVRIN_CHECK(store_->InsertSigner(s).ok());
    signers_.Replace(std::move(s));
  }
  void AddDevice(std::string id, std::string name, std::string host, std::string client, std::string version,
                 bool approved = true) {
    core::device::EnrolledDevice d;
    d.DeviceID = std::move(id);
    d.Name = std::move(name);
    d.Hostname = std::move(host);
    d.PublicKey = Bytes(32, 9);
    d.KeyType = "ed25519";
    d.EnrolledAt = WorldStart().Add(Duration::Hours(-24));
    d.LastSeen = d.EnrolledAt;
    d.Approved = approved;
    d.ClientName = std::move(client);
    d.ClientVersion = std::move(version);
    // As for signers, the row is stored before the record is moved into the registry.
    KOVRIN_CHECK(store_->InsertDevice(d).ok());
    devices_.Replace(std::move(d));
  }
  // The rows cover edge cases as well as plain ones: two super admins so that one can propose and
  // another approve, empty names, a name with angle brackets that shows whether output is escaped,
  // a role unlike the others, a scoped admin and an unapproved signer.
  void Seed() {
    AddSigner("root-1", "Rita Root", "root");
    AddSigner("super-1", "Sam <Super>", "super_admin");
    AddSigner("super-2", "Sue Super", "super_admin");
    AddSigner("admin-0123456789abcdef", "", "admin");
    AddSigner("admin-scoped", "Ann Scoped", "admin", "grp-a");
    AddSigner("user-1", "Ulla User", "user");
    AddSigner("odd-1", "Odd Role", "operator");
    AddSigner("pending-1", "Pat Pending", "user", "", false);
    core::server::ServerGroup a{"grp-a", "Alpha", WorldStart().Add(Duration::Hours(-72)), "root-1"};
    core::server::ServerGroup b{"grp-b", "", WorldStart().Add(Duration::Hours(-71)), "root-1"};
    // Groups are stored before the servers that name them, and each is then put in the registry
    // too.
    KOVRIN_CHECK(store_->SaveGroup(a).ok() && store_->SaveGroup(b).ok());
    servers_.ReplaceGroup(a);
    servers_.ReplaceGroup(b);
    core::server::Server sa;
    sa.ID = "srv-a";
    sa.Hostname = "web-1.example.com";
    sa.GroupID = "grp-a";
    sa.CreatedAt = WorldStart().Add(Duration::Hours(-70));
    sa.CreatedBy = "root-1";
    // Copied once the shared fields are set, so both servers have the same creator and creation
    // time; only the id, host and group differ.
    core::server::Server sb = sa;
    sb.ID = "srv-b";
    sb.Hostname = "db-1.example.com";
    sb.GroupID = "grp-b";
    KOVRIN_CHECK(store_->SaveServer(sa).ok() && store_->SaveServer(sb).ok());
    servers_.ReplaceServer(sa);
    servers_.ReplaceServer(sb);
    // The client names differ in letter case and form, and the later devices lack a name, or the
    // name, host and version together, so a listing has to cope with blanks.
    AddDevice("dev-1", "Laptop", "lap.local", "ZOR-Client", "2.3.0");
    AddDevice("dev-2", "", "ws-2", "zor-cli", "1.0.0");
    AddDevice("device-3-abcdefghij", "", "", "ZOR-Client", "");
  }
};

}  // namespace kovrin::webadmin::testing
