/*
 * Serves lookups and changes of groups and servers from two maps of shared pointers to constant
 * records. A change builds a new record and swaps its pointer in, so a pointer handed out earlier
 * goes on showing the values it had. Because one lock covers both maps, a check that spans them,
 * such as whether a server's group exists, still holds at the moment of the change. Checked
 * operations return their error before they alter a map. A record that a method replaces or
 * removes is kept in a local until the lock is released, so its destruction does not lengthen the
 * locked section.
 */
#include "adapter/repo/server_registry.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"

namespace kovrin::adapter::repo {

using core::server::AffectedRuleCheck;
using core::server::MoveResult;
using core::server::RuleRef;
using core::server::Server;
using core::server::ServerEdit;
using core::server::ServerGroup;

namespace {

Error ServerNotFound(std::string_view server_id) {
  return Error::Of(base::ErrorKind::kNotFound, StrCat("server ", server_id, " not found"));
}

// Hands SortStable the ID as a second key beside CreatedAt, so servers created at the same time do
// not depend on the order of the map.
void SortByCreation(std::vector<ServerPtr>& servers) {
  SortStable(servers, [](const Server& s) { return s.CreatedAt; },
             [](const Server& s) -> const std::string& { return s.ID; });
}

}  // namespace

void ServerRegistry::AddGroup(ServerGroup group) {
  GroupPtr rec = std::make_shared<const ServerGroup>(std::move(group));
  const std::string id = rec->ID;
  // Declared after `rec`, so it is destroyed first and the old group outlives the lock. For a new
  // ID, operator[] first makes a null entry; the write lock hides it from readers until the swap
  // fills it.
  std::unique_lock lock(mu_);
  // After the swap `rec` holds the replaced group, released after the lock.
  std::swap(groups_[id], rec);
}

GroupPtr ServerRegistry::GetGroup(std::string_view group_id) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(group_id);
  return it == groups_.end() ? nullptr : it->second;
}

// Scans the servers before looking for the group, so a group ID that servers still name gives a
// conflict even if no such group is stored. Deleting an unknown group that no server names
// succeeds, which makes a repeated delete harmless.
Status ServerRegistry::DeleteGroup(std::string_view group_id) {
  std::unique_lock lock(mu_);
  for (const auto& [id, server] : servers_) {
    if (server->GroupID == group_id) {
      return Error::Of(base::ErrorKind::kConflict, StrCat("group ", group_id, " still has servers, remove them first"));
    }
  }
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return Ok();
  GroupPtr removed = std::move(it->second);
  groups_.erase(it);
  // `removed` is declared after `lock` and would be destroyed before it, so the lock has to be
  // released by hand for the group to be freed outside it.
  lock.unlock();
  return Ok();
}

std::vector<GroupPtr> ServerRegistry::ListGroups() const {
  std::vector<GroupPtr> out;
  {
    // The lock covers only the copying of pointers; sorting reads the constant records and needs
    // no lock.
    std::shared_lock lock(mu_);
    out = Values(groups_);
  }
  SortStable(out, [](const ServerGroup& g) { return g.CreatedAt; },
             [](const ServerGroup& g) -> const std::string& { return g.ID; });
  return out;
}

// The caller must hold mu_ in either mode. Methods that already hold it call this instead of
// FindServerByHostname, which would take the lock a second time and could block forever. It is a
// linear scan, since the map is keyed by ID.
ServerPtr ServerRegistry::FindByHostnameLocked(std::string_view hostname) const {
  for (const auto& [id, server] : servers_) {
    if (base::EqualFold(server->Hostname, hostname)) return server;
  }
  return nullptr;
}

Status ServerRegistry::AddServer(Server server) {
  auto rec = std::make_shared<const Server>(std::move(server));
  std::unique_lock lock(mu_);
  if (!groups_.contains(rec->GroupID)) {
    return Error::Of(base::ErrorKind::kNotFound, StrCat("group ", rec->GroupID, " does not exist"));
  }
  // The scan does not leave out the server's own ID. With s1 stored as host a, adding s1 with host
  // a again is a conflict, while adding s1 with a free host b replaces the record.
  if (ServerPtr existing = FindByHostnameLocked(rec->Hostname)) {
    return Error::Of(base::ErrorKind::kConflict,
                     StrCat("server with hostname ", rec->Hostname, " already exists (id=", existing->ID, ")"));
  }
  const std::string id = rec->ID;
  std::swap(servers_[id], rec);
  lock.unlock();  // `rec` now holds a replaced server with the same id, if any
  return Ok();
}

ServerPtr ServerRegistry::GetServer(std::string_view server_id) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(server_id);
  return it == servers_.end() ? nullptr : it->second;
}

Status ServerRegistry::UpdateServer(std::string_view server_id, const ServerEdit& edit) {
  // The edited copy is made outside the lock and installed only if the server
  // is still the one it was made from; the hostname check and the swap happen
  // in one hold of the write lock.
  ServerPtr current = GetServer(server_id);
  while (true) {
    // Can be null only on the first pass; a retry takes its pointer from an entry found in the
    // map.
    if (!current) return ServerNotFound(server_id);
    auto copy = std::make_shared<Server>(*current);
    copy->Name = edit.Name;
    copy->Hostname = edit.Hostname;
    copy->IP = edit.IP;
    copy->Port = edit.Port;
    copy->Ports = edit.Ports;
    // Principals are replaced only when the edit carries them; the other edited fields are
    // overwritten even with empty values. ID, GroupID and CreatedAt stay as copied.
    if (edit.Principals) copy->Principals = *edit.Principals;
    copy->Tags = edit.Tags;

    ServerPtr replaced;  // released after the lock
    std::unique_lock lock(mu_);
    auto it = servers_.find(server_id);
    if (it == servers_.end()) return ServerNotFound(server_id);
    // Comparing pointers is enough: stored records are constant, and `current` keeps the old one
    // alive, so its address cannot be reused for a newer one. On a mismatch the edit is applied
    // afresh to the newer record, which keeps, for example, a group change made by MoveServer in
    // between.
    if (it->second != current) {
      current = it->second;
      continue;
    }
    // An unchanged hostname skips the scan, so a server that came in through ReplaceServer with a
    // hostname already in use can still have its other fields edited.
    if (edit.Hostname != current->Hostname) {
      for (const auto& [id, other] : servers_) {
        if (id != server_id && base::EqualFold(other->Hostname, edit.Hostname)) {
          return Error::Of(base::ErrorKind::kConflict, StrCat("hostname ", edit.Hostname, " already in use"));
        }
      }
    }
    replaced = std::exchange(it->second, std::move(copy));
    return Ok();
  }
}

// The first rule that targets this ID ends the search and is named in the error, before anything
// has changed. The rules are the caller's list, read as passed in.
Status ServerRegistry::DeleteServer(std::string_view server_id, const std::vector<RuleRef>& rules) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return ServerNotFound(server_id);
  for (const RuleRef& rule : rules) {
    for (const std::string& target : rule.TargetServers) {
      if (target == server_id) {
        return Error::Of(base::ErrorKind::kConflict,
                         StrCat("server ", server_id, " is referenced by rule ", rule.RuleID, ", remove rule first"));
      }
    }
  }
  ServerPtr removed = std::move(it->second);
  servers_.erase(it);
  lock.unlock();
  return Ok();
}

// An unknown group gives an empty list, not an error.
std::vector<ServerPtr> ServerRegistry::ServersInGroup(std::string_view group_id) const {
  std::vector<ServerPtr> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, server] : servers_) {
      if (server->GroupID == group_id) out.push_back(server);
    }
  }
  SortByCreation(out);
  return out;
}

std::vector<ServerPtr> ServerRegistry::ListServers() const {
  std::vector<ServerPtr> out;
  {
    std::shared_lock lock(mu_);
    out = Values(servers_);
  }
  SortByCreation(out);
  return out;
}

ServerPtr ServerRegistry::FindServerByHostname(std::string_view hostname) const {
  std::shared_lock lock(mu_);
  return FindByHostnameLocked(hostname);
}

std::string ServerRegistry::FindGroupForHost(std::string_view hostname) const {
  // The lock is already released when GroupID is read; the returned pointer keeps the record alive
  // for that.
  ServerPtr server = FindServerByHostname(hostname);
  return server ? server->GroupID : std::string();
}

// Moves the server and reports which of the given rules lose it as a target; the rules themselves
// are not changed. The checks, the copy and the swap share one hold of the write lock, so the
// target group cannot be deleted in between.
Result<MoveResult> ServerRegistry::MoveServer(std::string_view server_id, std::string_view target_group_id,
                                              const std::vector<AffectedRuleCheck>& checks) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return ServerNotFound(server_id);
  if (!groups_.contains(target_group_id)) {
    return Error::Of(base::ErrorKind::kNotFound, StrCat("target group ", target_group_id, " does not exist"));
  }
  if (it->second->GroupID == target_group_id) {
    return Error::Of(base::ErrorKind::kConflict, StrCat("server already in group ", target_group_id));
  }

  auto moved = std::make_shared<Server>(*it->second);
  MoveResult result;
  // Takes the old group out of the copy before the new one is written. Moving from g1 to g2 gives
  // FromGroup g1 and ToGroup g2, and the loop below then considers only rules whose ServerGroupID
  // is g1.
  result.FromGroup = std::move(moved->GroupID);
  moved->GroupID = std::string(target_group_id);
  result.ToGroup = moved->GroupID;
  for (const AffectedRuleCheck& check : checks) {
    if (check.ServerGroupID != result.FromGroup) continue;
    for (const std::string& target : check.TargetServers) {
      // Exact comparison on purpose: rules name hostnames as typed.
      if (target == moved->ID || target == moved->Hostname) {
        result.AffectedRules.push_back(
            {check.RuleID, check.Name, std::string(core::server::kStatusOrphanedReference)});
        // Stops at the first match, so a rule that names both the ID and the hostname is reported
        // once.
        break;
      }
    }
  }
  // Must come before the exchange below, which leaves `moved` null.
  result.Server = *moved;
  ServerPtr replaced = std::exchange(it->second, std::move(moved));
  lock.unlock();
  return result;
}

int ServerRegistry::ServerCount(std::string_view group_id) const {
  std::shared_lock lock(mu_);
  int count = 0;
  for (const auto& [id, server] : servers_) {
    if (server->GroupID == group_id) ++count;
  }
  return count;
}

void ServerRegistry::ReplaceServer(Server server) {
  ServerPtr rec = std::make_shared<const Server>(std::move(server));
  const std::string id = rec->ID;
  std::unique_lock lock(mu_);
  std::swap(servers_[id], rec);  // `rec` then holds the replaced server, released after the lock
}

// AddGroup makes no checks, so it serves as the unchecked replacement too.
void ServerRegistry::ReplaceGroup(ServerGroup group) { AddGroup(std::move(group)); }

void ServerRegistry::RemoveServerLocal(std::string_view server_id) {
  ServerPtr removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return;
  removed = std::move(it->second);
  servers_.erase(it);
}

void ServerRegistry::RemoveGroupLocal(std::string_view group_id) {
  GroupPtr removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return;
  removed = std::move(it->second);
  groups_.erase(it);
}

bool ServerRegistry::ReplaceGroupIf(std::string_view group_id, const std::function<bool(const ServerGroup*)>& still,
                                    std::optional<ServerGroup> group) {
  // The record is built before the helper gets the lock; a null pointer stands for removal.
  GroupPtr fresh = group ? std::make_shared<const ServerGroup>(std::move(*group)) : nullptr;
  return repo::ReplaceIf(mu_, groups_, group_id, still, std::move(fresh));
}

bool ServerRegistry::ReplaceServerIf(std::string_view server_id, const std::function<bool(const Server*)>& still,
                                     std::optional<Server> server) {
  ServerPtr fresh = server ? std::make_shared<const Server>(std::move(*server)) : nullptr;
  return repo::ReplaceIf(mu_, servers_, server_id, still, std::move(fresh));
}

}  // namespace kovrin::adapter::repo
