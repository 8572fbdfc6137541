// The request router: method-and-path patterns with path parameters, with the
// matching rules of Go's net/http ServeMux (Go 1.22 and later).
//
// A pattern is "[METHOD ]PATH". PATH is made of "/"-separated segments, each a
// literal, a wildcard "{name}" (one whole segment), or, as the last segment,
// "{name...}" (the rest of the path) or "{$}" (only the path ending in "/").
// A PATH ending in "/" covers its whole subtree ("/v1/web/" matches
// "/v1/web/anything/below"). Without a method a pattern matches every method;
// "GET" also matches HEAD.
//
// When several patterns match a request, the most specific wins: the one that
// matches a strict subset of the requests the others match (a literal segment
// beats a wildcard, a longer literal prefix beats a subtree, a method beats no
// method). Two patterns that match the same requests, or that overlap with
// neither more specific ("GET /a/{x}" and "/a/b"), are refused at
// registration.
//
// Serving: the path is cleaned first ("/a/../b" and "/a//b" are redirected
// with 301 to "/b" and "/a/b"); segments are matched one by one after
// percent-decoding each ("/v1/x/a%2Fb" gives {id} = "a/b" for "/v1/x/{id}").
// A path that only matches a subtree pattern with a trailing "/" added is
// redirected there with 301. A path that matches with another method answers
// 405 "Method Not Allowed" with "Allow"; any other path answers 404 with
// "404 page not found".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/httpapi/message.h"
#include "base/error.h"

namespace kovrin::adapter::httpapi {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`. Errors: a malformed pattern
  // ("invalid pattern \"x\": ..."), or a pattern that conflicts with one
  // registered before ("pattern \"a\" conflicts with pattern \"b\": ...").
  // Register every route before serving starts: registration is not
  // synchronised with Serve. `blocking`: whether the handler may block (see
  // Blocking); kNever only for a handler that plainly never does.
  [[nodiscard]] Status Handle(std::string_view pattern, Handler handler, Blocking blocking = Blocking::kMay);

  // Routes one request: sets `pattern` and `path_params` on it and runs the
  // matching handler, or answers 301, 404 or 405 itself. Safe to call from
  // many threads at once.
  Response Serve(Request& req) const;

  // A handler that calls Serve; the router must outlive it.
  Handler AsHandler() const;

  // Whether Serve may block on `req`: kNever when the router answers it
  // itself (a redirect, 404, 405) or its route was registered kNever. Reads
  // the method and the path only; as thread-safe as Serve.
  Blocking Blocks(const Request& req) const;

  // Implementation types, defined in router.cpp.
  struct Segment;
  struct Pattern;
  struct Node;

 private:
  struct Match {
    const Pattern* pattern = nullptr;
    std::vector<std::string> values;
  };
  Match Find(std::string_view method, std::string_view path) const;
  std::vector<std::string> AllowedMethods(std::string_view path) const;

  std::vector<std::unique_ptr<Pattern>> patterns_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method; "" = any method
};

// Go's path.Clean for a request path, keeping a trailing "/": "/a/./b/../c/"
// -> "/a/c/"; "" -> "/".
std::string CleanPath(std::string_view path);
// Whether CleanPath leaves `path` as it is (checked without building it).
bool IsCleanPath(std::string_view path);

}  // namespace kovrin::adapter::httpapi
