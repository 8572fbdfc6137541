/*
 * Builds errors as linked, immutable nodes: wrapping or classifying adds a node on top and shares
 * the old chain as its cause. Questions about kind or identity walk from the top node down the
 * causes and stop at the first match.
 */
#include "base/error.h"

#include <cstdio>

namespace kovrin::base {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}, {}, nullptr})) {}

Error Error::Sentinel(std::string message, ErrorKind kind) {
  auto node = std::make_shared<Node>(Node{std::move(message), {}, {}, nullptr, kind});
  // The node's own address serves as the identity; copies share the node, so they all match, while
  // another sentinel with the same text does not.
  node->sentinel = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Of(ErrorKind kind, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}, nullptr, kind}));
}

Error Error::WithKind(ErrorKind kind) const {
  // The current node becomes the cause, so its detail and sentinel are still found below the new
  // kind.
  return Error(std::make_shared<const Node>(Node{node_->text, node_, {}, nullptr, kind}));
}

ErrorKind Error::Kind() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind != ErrorKind::kUnset) return n->kind;
  }
  return ErrorKind::kUnset;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::move(detail), nullptr}));
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + node_->text.size());
  text.append(context).append(": ").append(node_->text);
  return WrapAs(std::move(text));
}

Error Error::WrapAs(std::string message) const {
  return Error(std::make_shared<const Node>(Node{std::move(message), node_, {}, nullptr}));
}

bool Error::Is(const Error& sentinel) const {
  const void* id = sentinel.node_->sentinel;
  // Without this, an ordinary error as argument would match every node that has no sentinel.
  if (id == nullptr) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == id) return true;
  }
  return false;
}

void CheckFailed(const char* expr, const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "%s:%d: check failed: %s %.*s\n", file, line, expr, static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kovrin::base
