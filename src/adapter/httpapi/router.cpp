/*
 * Registration parses a pattern into segments, compares them with those of each pattern already
 * held, and then links the new one into a tree chosen by its method, with one level per path
 * segment. Serving cleans the escaped path, walks the trees from the most specific branch to the
 * least, and ends in a redirect, a handler call, a 405 or a 404. patterns_ owns the patterns; the
 * trees only borrow pointers to them. The lookup relies on the conflict check: it takes the first
 * hit, which is the right one only because ambiguous pairs were refused.
 */
#include "adapter/httpapi/router.h"

#include <algorithm>
#include <set>

#include "base/http_text.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi {

using base::Quote;
using base::StrCat;

// What the parser makes of each form: "a" is {"a", false, false}, "{x}" is {"x", true, false},
// "{x...}" is {"x", true, true}, a trailing "/" is {"", true, true}, and "{$}" is the literal "/".
struct Router::Segment {
  std::string s;  // literal text (decoded), or the wildcard's name
  bool wild = false;
  bool multi = false;  // "{name...}" or a trailing "/"
};

struct Router::Pattern {
  std::string text;
  std::string method;  // "" = every method
  std::vector<Segment> segments;
  // Same order as the values MatchPath collects, since Serve pairs the two by index.
  std::vector<std::string> names;  // named wildcards in order
  Handler handler;
  Blocking blocking = Blocking::kMay;

  bool EndsInMulti() const { return !segments.empty() && segments.back().multi; }
};

// One position in a tree. The Pattern pointers are borrowed from Router::patterns_. The
// transparent comparator lets MatchPath look up a string_view without building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;  // "{name}" at this position
  const Pattern* multi = nullptr;  // "{name...}" or trailing "/" at this position
  const Pattern* leaf = nullptr;  // a pattern that ends here
};

namespace {

// How the set of requests matched by a first pattern relates to that of a second; argument order
// matters.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Merges the verdicts on two independent parts of a pattern. Equivalent is neutral and disjoint
// wins over everything; opposite directions make an overlap. For "/a/{x}" against "/{y}/b" the
// first segment is more specific and the second more general, so the result is kOverlaps.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

bool IsValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and fail the test below,
    // which lets non-ASCII name bytes through.
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Text that does not decode is kept as it stands, so a bad escape is compared literally instead of
// failing the match.
std::string Unescape(std::string_view s) {
  auto d = PercentDecode(s);
  return d ? std::move(*d) : std::string(s);
}

// The first segment of `path` (which starts with "/"), percent-decoded, and
// the rest; "/" alone is the segment "/" (a trailing slash). A segment with
// no escape in it is a view of `path`; one with escapes is decoded into
// `decoded`, which the view then points into.
std::string_view FirstSegment(std::string_view path, std::string& decoded, std::string_view& rest) {
  if (path == "/") {
    rest = {};
    return "/";
  }
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  // The rest keeps its leading "/" or is empty: "/a/b" gives "a" and "/b", while "/a/" gives "a"
  // and then "/", which the next call reports as the trailing slash.
  rest = path.substr(i);
  const std::string_view seg = path.substr(0, i);
  if (seg.find('%') == std::string_view::npos) return seg;
  decoded = Unescape(seg);
  return decoded;
}

// The multi tests come first because a multi segment is also marked wild; otherwise "{x...}"
// against "{y}" would pass for equivalent.
Rel CompareSegments(const Router::Segment& s1, const Router::Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  if (s1.wild) return s2.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;  // a wildcard never matches the trailing "/"
  if (s2.wild) return s1.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

// Mirrors the fallbacks in Find: the empty method covers every method, and GET covers HEAD. A
// change to one needs the same change in the other.
Rel CompareMethods(const std::string& m1, const std::string& m2) {
  if (m1 == m2) return Rel::kEquivalent;
  if (m1.empty()) return Rel::kMoreGeneral;
  if (m2.empty()) return Rel::kMoreSpecific;
  if (m1 == "GET" && m2 == "HEAD") return Rel::kMoreGeneral;
  if (m1 == "HEAD" && m2 == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

}  // namespace

// Defined here because destroying the unique_ptr members needs Pattern and Node to be complete
// types, which they are not in the header.
Router::Router() = default;
Router::~Router() = default;

// Every error return comes before the trees and patterns_ are touched, so a refused pattern leaves
// the routes as they were.
Status Router::Handle(std::string_view pattern_text, Handler handler, Blocking blocking) {
  auto fail = [&](std::string_view why) {
    return Error(StrCat("invalid pattern ", Quote(pattern_text), ": ", why));
  };
  if (!handler) return fail("nil handler");
  auto p = std::make_unique<Pattern>();
  p->text = std::string(pattern_text);
  p->handler = std::move(handler);
  p->blocking = blocking;

  std::string_view rest = base::TrimSpace(pattern_text);
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = base::TrimSpace(rest.substr(sp));
    if (!base::IsHTTPToken(p->method)) return fail(StrCat("invalid method ", Quote(p->method)));
  }
  if (rest.empty()) return fail("empty pattern");
  if (rest.front() != '/') return fail("host patterns are not supported; the path must begin with \"/\"");

  std::set<std::string, std::less<>> seen;
  // At the top of each round `rest` starts with "/". "/a/{x}/" yields the literal "a", the
  // wildcard "x" and, from the final slash, an unnamed multi segment.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" in front of every segment
    if (rest.empty()) {
      p->segments.push_back({"", true, true});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p->segments.push_back({Unescape(seg), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    // A lone "{" fails here too, so the size() - 2 below cannot wrap around.
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      // Stored as the literal "/", which is what FirstSegment returns for a remaining path of "/";
      // it therefore matches the trailing slash and nothing below it.
      p->segments.push_back({"/", false, false});
      break;
    }
    bool multi = false;
    if (name.ends_with("...")) {
      multi = true;
      name.remove_suffix(3);
      if (!rest.empty()) return fail("{...} wildcard not at end");
    }
    if (name.empty()) return fail("empty wildcard");
    if (!IsValidWildcardName(name)) return fail(StrCat("bad wildcard name ", Quote(name)));
    if (!seen.insert(std::string(name)).second) return fail(StrCat("duplicate wildcard name ", Quote(name)));
    p->segments.push_back({std::string(name), true, multi});
    p->names.emplace_back(name);
  }

  for (const auto& old : patterns_) {
    Rel mrel = CompareMethods(p->method, old->method);
    if (mrel == Rel::kDisjoint) continue;
    Rel prel = Rel::kEquivalent;
    const auto& s1 = p->segments;
    const auto& s2 = old->segments;
    // Without a multi segment a pattern matches one fixed number of segments, so different lengths
    // cannot share a request.
    if (s1.size() != s2.size() && !p->EndsInMulti() && !old->EndsInMulti()) continue;
    size_t n = std::min(s1.size(), s2.size());
    for (size_t k = 0; k < n && prel != Rel::kDisjoint; ++k) prel = Combine(prel, CompareSegments(s1[k], s2[k]));
    // The common positions are compared; the longer pattern's tail is covered only if the shorter
    // one ends in a multi. "/a/" against "/a/b/c" comes out more general, while "/a" against
    // "/a/b/" is disjoint.
    if (prel != Rel::kDisjoint && s1.size() != s2.size()) {
      if (s1.size() < s2.size() && p->EndsInMulti()) {
        prel = Combine(prel, Rel::kMoreGeneral);
      } else if (s2.size() < s1.size() && old->EndsInMulti()) {
        prel = Combine(prel, Rel::kMoreSpecific);
      } else {
        prel = Rel::kDisjoint;
      }
    }
    // Method and path count together: "GET /" against "/a" has the narrower method but the wider
    // path, hence an overlap. "GET /a" against "/a" is simply more specific and is accepted.
    Rel rel = Combine(mrel, prel);
    if (rel == Rel::kEquivalent) {
      return Error(StrCat("pattern ", Quote(p->text), " conflicts with pattern ", Quote(old->text), ": ", p->text,
                          " matches the same requests as ", old->text));
    }
    if (rel == Rel::kOverlaps) {
      return Error(StrCat("pattern ", Quote(p->text), " conflicts with pattern ", Quote(old->text), ": ", p->text,
                          " and ", old->text, " both match some requests, but neither is more specific"));
    }
  }

  auto& root = trees_[p->method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (const Segment& seg : p->segments) {
    if (seg.multi) {
      // A multi segment is last, so the walk stops; clearing `node` keeps the leaf assignment
      // below from running as well.
      node->multi = p.get();
      node = nullptr;
      break;
    }
    std::unique_ptr<Node>* next;
    if (seg.wild) {
      next = &node->wild;
    } else {
      next = &node->literals[seg.s];
    }
    if (!*next) *next = std::make_unique<Node>();
    node = next->get();
  }
  if (node != nullptr) node->leaf = p.get();
  // Moving the unique_ptr, or growing the vector later, does not move the Pattern itself, so the
  // pointers just stored in the tree stay valid.
  patterns_.push_back(std::move(p));
  return Ok();
}

namespace {

// Depth-first with backtracking: literal, then wildcard, then multi. With "/a/{x}/c" and
// "/{y}/b/d", the path "/a/b/d" first goes through "a", collects "b", fails at "d", drops that
// value, and then matches the second pattern with y = "a".
const Router::Pattern* MatchPath(const Router::Node* node, std::string_view path, std::vector<std::string>& values) {
  if (node == nullptr) return nullptr;
  if (path.empty()) return node->leaf;
  std::string decoded;
  std::string_view rest;
  const std::string_view seg = FirstSegment(path, decoded, rest);
  if (auto it = node->literals.find(seg); it != node->literals.end()) {
    size_t mark = values.size();
    if (const auto* p = MatchPath(it->second.get(), rest, values)) return p;
    values.resize(mark);
  }
  if (node->wild && seg != "/") {
    size_t mark = values.size();
    // Copied, because `seg` may point into the local `decoded`.
    values.emplace_back(seg);
    if (const auto* p = MatchPath(node->wild.get(), rest, values)) return p;
    values.resize(mark);
  }
  if (node->multi != nullptr) {
    // Only a named multi yields a value; a trailing "/" has an empty name. The remainder is
    // decoded as a whole, and is empty when the path stops at the slash.
    if (!node->multi->segments.back().s.empty()) values.push_back(Unescape(path.substr(1)));
    return node->multi;
  }
  return nullptr;
}

}  // namespace

// The narrowest method is tried first and the first hit wins. That cannot hide a more specific
// path in a later tree, since Handle refuses such a pair as an overlap.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  auto try_tree = [&](std::string_view key) {
    auto it = trees_.find(key);
    if (it == trees_.end()) return false;
    m.values.clear();
    m.pattern = MatchPath(it->second.get(), path, m.values);
    return m.pattern != nullptr;
  };
  if (try_tree(method)) return m;
  if (method == "HEAD" && try_tree("GET")) return m;
  if (!method.empty() && try_tree("")) return m;
  m.values.clear();
  return m;
}

std::vector<std::string> Router::AllowedMethods(std::string_view path) const {
  // The trees' methods, and HEAD beside GET, in byte order without repeats.
  std::vector<std::string_view> methods;
  std::string with_slash;
  std::vector<std::string> values;
  for (const auto& [method, tree] : trees_) {
    if (method.empty()) continue;
    values.clear();
    bool hit = MatchPath(tree.get(), path, values) != nullptr;
    // A method that would match with a "/" added counts as well, as Serve looks for that form too.
    if (!hit && !path.ends_with('/')) {
      if (with_slash.empty()) with_slash = StrCat(path, "/");
      values.clear();
      hit = MatchPath(tree.get(), with_slash, values) != nullptr;
    }
    if (!hit) continue;
    methods.push_back(method);
    if (method == "GET") methods.push_back("HEAD");
  }
  std::sort(methods.begin(), methods.end());
  // HEAD can come in twice, from a tree of its own and from beside GET; unique needs the sort
  // before it.
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return {methods.begin(), methods.end()};
}

namespace {

// The match is exact when a subtree pattern matched nothing below its root.
bool ExactMatch(const Router::Pattern* p, std::string_view path, size_t segment_count) {
  if (p == nullptr) return false;
  if (!p->EndsInMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  // The pattern "/v1/web/" has three segments, counting the multi. The path "/v1/web/" has three
  // slashes and is exact; "/v1/web/a/" has four and is not.
  return segment_count == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Response Redirect(const Request& req, std::string location) {
  Response r;
  r.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    // Built before `location` is moved into the header below.
    r.body = StrCat("<a href=\"", HTMLEscape(location), "\">Moved Permanently</a>.\n\n");
  }
  r.headers.Set("Location", std::move(location));
  return r;
}

}  // namespace

Response Router::Serve(Request& req) const {
  std::string_view escaped = req.raw_path.empty() ? std::string_view("/") : std::string_view(req.raw_path);
  std::string path = IsCleanPath(escaped) ? std::string(escaped) : CleanPath(escaped);
  auto with_query = [&](std::string p) {
    if (!req.raw_query.empty()) p += StrCat("?", req.raw_query);
    return p;
  };

  Match m = Find(req.method, path);
  // A missing or merely enclosing match gives way to a subtree root: with "/" and "/a/"
  // registered, "/a" first finds "/" and is then sent to "/a/". The exactness test on the slashed
  // path stops "/" alone from redirecting "/a".
  if (!ExactMatch(m.pattern, path, m.pattern ? m.pattern->segments.size() : 0) && !path.ends_with('/')) {
    std::string slashed = StrCat(path, "/");
    Match m2 = Find(req.method, slashed);
    if (m2.pattern != nullptr && ExactMatch(m2.pattern, slashed, m2.pattern->segments.size())) {
      return Redirect(req, with_query(std::move(slashed)));
    }
  }
  // Comes after the slash check, so a path needing both corrections takes one redirect, and before
  // the handler, which thus only runs for a clean path.
  if (path != escaped) return Redirect(req, with_query(std::move(path)));

  if (m.pattern == nullptr) {
    std::vector<std::string> allowed = AllowedMethods(path);
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& a : allowed) allow += allow.empty() ? a : StrCat(", ", a);
      Response r = Response::Text(405, "Method Not Allowed");
      r.headers.Set("Allow", std::move(allow));
      return r;
    }
    return Response::Text(404, "404 page not found");
  }
  req.pattern = m.pattern->text;
  req.path_params = Params();
  for (size_t i = 0; i < m.pattern->names.size() && i < m.values.size(); ++i) {
    req.path_params.Add(m.pattern->names[i], std::move(m.values[i]));
  }
  return m.pattern->handler(req);
}

Handler Router::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

// Has to follow the same steps as Serve, so that the answer concerns the route Serve will pick.
// For a clean path both call Find with the same text.
Blocking Router::Blocks(const Request& req) const {
  std::string_view escaped = req.raw_path.empty() ? std::string_view("/") : std::string_view(req.raw_path);
  if (!IsCleanPath(escaped)) return Blocking::kNever;  // a redirect
  const Pattern* p = Find(req.method, escaped).pattern;
  // No pattern: a redirect to the path with "/" added, 404 or 405. A
  // pattern's own redirect of that kind runs where its handler would.
  return p == nullptr ? Blocking::kNever : p->blocking;
}

// Must agree with CleanPath. In "/a//b" the empty part ends before the end of the path, so it
// fails; in "/a/" the loop stops right after the last slash, so it passes.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Every segment between slashes is a name: none empty (but the one after
  // a trailing slash), none "." or "..".
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if ((part.empty() && j < p.size()) || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root is dropped: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) out += StrCat("/", part);
  // "/a/.." leaves no parts and does not end in a slash, so without this line the result would be
  // empty.
  if (out.empty()) return "/";
  if (p.back() == '/') out += "/";
  return out;
}

}  // namespace kovrin::adapter::httpapi
