// The client and phone API's route table: every "/v1/" route it serves, in
// one list, each with its guards and the family that answers it; and the
// mounting of each family's handlers on a router, checked against the rows
// tagged with that family, with a book of what every family mounted so that
// the assembly can tell that each row is served exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"
#include "base/error.h"

namespace kovrin::api::common {

// The per-route guards, outermost first.
enum Guard : uint8_t {
  kFreeze = 1,  // F: 503 while frozen, then the last-seen touch
  kSigner = 2,  // S: 401 without an approved signer
  kScope = 4,  // G: a group admin's own group in "X-Scope-Group"
  // Not a guard: the handler never blocks (Blocking::kNever), so the server
  // may run it on the I/O thread. Only for handlers that read memory alone.
  kNeverBlocks = 8,
};

// Who a route is for.
enum class Family : uint8_t {
  kClient,  // the workstation client: enrolment, certificate requests and polls
  kPhone,  // the approver's phone: its own record, approvals, proposed changes
  kOperator,  // admins and operators: signers, devices, servers, rules, freeze
  kViews,  // read-only overviews: analytics, logs, health, the change feed
};

// "client", "phone", "operator" or "views".
std::string_view FamilyName(Family f);

// One row of the route table.
struct Route {
  std::string_view pattern;  // "METHOD /path", as the router takes it
  uint8_t guards;  // Guard bits
  Family family;
};

// The route table: 77 patterns in registration order.
const std::vector<Route>& RouteTable();

// A family's handler of one route of the table.
struct Served {
  std::string_view pattern;
  adapter::httpapi::Handler handler;
};

// One row of a family's handler table: a route's pattern and the member
// function of the family class `T` that answers it.
template <class T>
struct Endpoint {
  std::string_view pattern;
  adapter::httpapi::Response (T::*handler)(adapter::httpapi::Request&);
};

// The rows of `table` bound to `family`, which must outlive the handlers.
template <class T, size_t N>
std::vector<Served> Bind(T& family, const Endpoint<T> (&table)[N]) {
  std::vector<Served> out;
  out.reserve(N);
  for (const Endpoint<T>& e : table) {
    out.push_back({e.pattern, [&family, h = e.handler](adapter::httpapi::Request& req) { return (family.*h)(req); }});
  }
  return out;
}

// Wraps a handler in the guards its route names.
using GuardWrap = std::function<adapter::httpapi::Handler(const Route&, adapter::httpapi::Handler)>;

// Checks that `served` answers every route of `table` exactly once and
// nothing else; error: "route table: <pattern> not served", "... served
// twice" or "... not in the table".
[[nodiscard]] Status CheckServed(const std::vector<Route>& table, const std::vector<Served>& served);

// CheckServed, then registers every route of `table` on `router` in table
// order, each wrapped by `guards`; the first registration error is returned.
[[nodiscard]] Status Mount(adapter::httpapi::Router& router, const std::vector<Route>& table,
                           std::vector<Served> served, const GuardWrap& guards);

// The rows of the route table tagged with `family`, in table order.
std::vector<Route> FamilyRoutes(Family family);

// Replaces, in `served`, the handler of each pattern `stand_ins` names: the
// stand-in answer of a route whose collaborator this gateway lacks. Error
// "route table: <pattern> stood in but not served" for a pattern `served`
// does not hold.
[[nodiscard]] Status StandIn(std::vector<Served>& served, std::vector<Served> stand_ins);

// What the families have mounted of the route table. Not thread-safe: the
// assembly fills it while it registers routes, before serving starts.
class RouteBook {
 public:
  // Notes the rows of `family` as mounted. Error "route table: <pattern>
  // served twice" when the family was noted before.
  [[nodiscard]] Status Note(Family family);
  // Error "route table: <pattern> not served" for the first row of the table
  // whose family nobody noted.
  [[nodiscard]] Status CheckComplete() const;

 private:
  std::set<Family> mounted_;
};

// One family's mounting: `stand_ins` put in the place of the handlers they
// name (StandIn), then Mount of the rows tagged with `family`, which `served`
// must answer exactly once each and nothing else, then the family noted in
// `book`.
[[nodiscard]] Status MountFamily(adapter::httpapi::Router& router, Family family, std::vector<Served> served,
                                 std::vector<Served> stand_ins, const GuardWrap& guards, RouteBook& book);

}  // namespace kovrin::api::common
