// A port::Approvals that holds no request and no rule: every read finds
// nothing, a rule added is forgotten, a request can't be submitted and an
// approval finds no request. Tests and benchmarks that need an engine to
// hold something derive from it and override what they serve.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "port/approvals.h"

namespace kovrin::testing {

class EmptyApprovals : public port::Approvals {
 public:
  core::access::RuleList Rules() const override { return {}; }
  void AddRule(core::access::RulePtr) override {}
  void DeleteRule(std::string_view) override {}
  core::access::RulePtr GetRule(std::string_view) const override { return nullptr; }
  bool AddRuleIfAbsent(core::access::RulePtr) override { return false; }
  void UpdateRule(core::access::RulePtr) override {}
  bool ReplaceRuleIf(std::string_view, const std::function<bool(const core::access::ConditionAccessRule*)>&,
                     core::access::RulePtr) override {
    return false;
  }
  Result<port::RequestPtr> SubmitRequest(const port::Approvals::Submission&) override {
    return Error::Of(base::ErrorKind::kUnavailable, "approval engine not available");
  }
  Status StoreEphemeralKey(std::string_view, ByteView) override { return Ok(); }
  Status ProcessApproval(std::string_view id, const core::access::ApprovalSignature&) override {
    return Error(StrCat("request ", id, " not found"));
  }
  Result<port::RequestPtr> GetRequest(std::string_view) override { return port::RequestPtr(); }
  Result<std::optional<Bytes>> GetSignedCert(std::string_view) override { return std::optional<Bytes>(); }
  Result<int64_t> PendingCount() override { return int64_t{0}; }
  Result<std::vector<port::ApprovalRequestView>> PendingForSigner(std::string_view) override {
    return std::vector<port::ApprovalRequestView>{};
  }
  Result<std::optional<port::ApprovalRequestView>> RequestView(std::string_view) override {
    return std::optional<port::ApprovalRequestView>();
  }
  Result<std::optional<port::KeyBinding>> ApprovalBinding(std::string_view) override {
    return std::optional<port::KeyBinding>();
  }
};

}  // namespace kovrin::testing
