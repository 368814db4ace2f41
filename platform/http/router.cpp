/*
 * Picks the handler for a request by method and path. Add parses a pattern into segments, compares
 * it with those already held, refuses ambiguous pairs and inserts it so that more specific
 * patterns come first; Serve can then take the first match. Matching works on the escaped path
 * split at its slashes, and decodes one part at a time, so an escaped slash never splits a
 * segment. Nothing here locks, so patterns must be added before other threads start serving.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/base/strings.h"

namespace zivudez::http {

namespace {

// One segment of a pattern. A trailing slash is an anonymous multi-segment
// wildcard; {$} is the literal end-slash.
struct Segment {
  enum Kind { kLiteral, kWild, kMulti, kEndSlash };
  Kind kind;
  std::string text;  // the decoded literal, or the wildcard's name ("" for anonymous)
};

// A parsed route. When inner_limits is set it decides the body limit for each request, and limit
// is not looked at.
struct Pattern {
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;
  BodyLimit limit;
  BodyLimits inner_limits;  // set for a route that serves another router

  // A multi-segment wildcard can only be the last segment, since ParsePattern refuses it anywhere
  // else, so looking at the back is enough.
  bool EndsInMulti() const { return !segments.empty() && segments.back().kind == Segment::kMulti; }
};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "x1" passes, "1x" does
// not. The empty name fails too, which is how "{}" and "{...}" are refused.
bool IsWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Splits "GET /a/{id}/" into the method "GET" and the segments literal "a", wildcard "id" and an
// anonymous multi wildcard for the trailing slash. A plain "/" becomes that last wildcard alone,
// so it matches every path.
base::Result<Pattern> ParsePattern(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Error::New("http: invalid pattern " + base::Quote(text) + ": " + std::string(why));
  };
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t space = rest.find_first_of(" \t");
  if (space != std::string_view::npos) {
    p.method = std::string(rest.substr(0, space));
    rest = rest.substr(space);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Text that starts with a blank has an empty method and fails here, rather than passing as a
    // pattern for every method.
    if (p.method.empty() || !std::all_of(p.method.begin(), p.method.end(), IsTokenChar))
      return fail("bad method");
  }
  if (rest.empty()) return fail("empty path");
  if (rest.front() != '/') return fail("the path must begin with '/' (host patterns are not supported)");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    // Each round starts at a slash: the first was checked above, and the cut below leaves the next
    // one at the front of rest.
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p.segments.push_back({Segment::kMulti, ""});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literals are stored decoded, so "a%2Fb" is kept as the single segment "a/b" and compared
      // with request parts after they are decoded too.
      auto literal = net::PathUnescape(seg);
      if (!literal) return fail("bad escape in segment " + base::Quote(seg));
      p.segments.push_back({Segment::kLiteral, std::move(*literal)});
      continue;
    }
    // Past this test the segment holds at least both braces, so the size() - 2 below cannot wrap.
    if (brace != 0 || seg.back() != '}') return fail("a wildcard must be a whole segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} must come last");
      p.segments.push_back({Segment::kEndSlash, ""});
      break;
    }
    bool multi = name.ends_with("...");
    // The dots go before the name is checked, so {x} and {x...} in one pattern count as
    // duplicates.
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("a {name...} wildcard must come last");
    if (!IsWildcardName(name)) return fail("bad wildcard name " + base::Quote(name));
    if (!names.emplace(name).second) return fail("duplicate wildcard name " + base::Quote(name));
    p.segments.push_back({multi ? Segment::kMulti : Segment::kWild, std::string(name)});
  }
  return p;
}

// How the sets of requests two patterns match relate.
enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// The same relation seen from the other pattern: only the two one-sided answers change.
Relation Inverse(Relation r) {
  if (r == Relation::kMoreGeneral) return Relation::kMoreSpecific;
  if (r == Relation::kMoreSpecific) return Relation::kMoreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as two segments or method and path.
// Equivalent changes nothing and disjoint settles the result. Opposite directions overlap:
// "/a/{x}" is more specific than "/{y}/b" in the first segment and more general in the second, so
// "/a/b" matches both and neither wins.
Relation Combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::kEquivalent: return r2;
    case Relation::kDisjoint: return Relation::kDisjoint;
    case Relation::kOverlaps: return r2 == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (r2 == Relation::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Relation::kOverlaps;
      return r2;
  }
  return Relation::kOverlaps;
}

// Must agree with MethodMatches: a GET pattern also serves HEAD, so GET is more general than HEAD,
// and an empty method covers them all.
Relation CompareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Relation::kEquivalent;
  if (a.method.empty()) return Relation::kMoreGeneral;
  if (b.method.empty()) return Relation::kMoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Relation::kMoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

// The multi wildcard is tested first because it covers every other kind, the end slash included.
// At the last line a literal and an end slash differ in kind and so are disjoint.
Relation CompareSegments(const Segment& a, const Segment& b) {
  bool a_multi = a.kind == Segment::kMulti, b_multi = b.kind == Segment::kMulti;
  if (a_multi && b_multi) return Relation::kEquivalent;
  if (a_multi) return Relation::kMoreGeneral;
  if (b_multi) return Relation::kMoreSpecific;
  bool a_wild = a.kind == Segment::kWild, b_wild = b.kind == Segment::kWild;
  if (a_wild && b_wild) return Relation::kEquivalent;
  // A one-segment wildcard never matches the end slash.
  if (a_wild) return b.kind == Segment::kEndSlash ? Relation::kDisjoint : Relation::kMoreGeneral;
  if (b_wild) return a.kind == Segment::kEndSlash ? Relation::kDisjoint : Relation::kMoreSpecific;
  return a.kind == b.kind && a.text == b.text ? Relation::kEquivalent : Relation::kDisjoint;
}

Relation ComparePaths(const Pattern& a, const Pattern& b) {
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  // Without a multi wildcard a pattern matches just one number of parts, so different lengths
  // share no request.
  if (sa.size() != sb.size() && !a.EndsInMulti() && !b.EndsInMulti()) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; ++i) {
    // For "/a/" against "/a/b/c" the segment "a" is equivalent and the wildcard against "b" is
    // more general. The length rule below then adds more general once more, and the answer stays
    // so.
    rel = Combine(rel, CompareSegments(sa[i], sb[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (sa.size() == sb.size()) return rel;
  // Only a shorter pattern ending in a multi wildcard can cover the longer.
  if (sa.size() < sb.size() && a.EndsInMulti()) return Combine(rel, Relation::kMoreGeneral);
  if (sb.size() < sa.size() && b.EndsInMulti()) return Combine(rel, Relation::kMoreSpecific);
  // The longer pattern may end in a multi wildcard and still be disjoint: "/a/b/" needs a part
  // after "b", even an empty one, which "/a/b" does not have.
  return Relation::kDisjoint;
}

// Method and path count together. "GET /a/" has the narrower method but the wider path when set
// against "/a/b", so the two overlap and Add refuses the second.
Relation Compare(const Pattern& a, const Pattern& b) {
  Relation m = CompareMethods(a, b);
  if (m == Relation::kDisjoint) return m;
  return Combine(m, ComparePaths(a, b));
}

// The escaped path split at '/', after the leading one: "/" is {""},
// "/a/" is {"a", ""}; an empty last element stands for the trailing slash.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // The path must not be empty. The parts are views into the caller's string, which has to outlive
  // them.
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool MethodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// Whether the path matches the pattern's segments; the wildcard values go to
// `values` when it is given.
bool PathMatches(const Pattern& p, const std::vector<std::string_view>& parts,
                 std::vector<std::pair<std::string, std::string>>* values) {
  size_t i = 0;
  for (const Segment& seg : p.segments) {
    if (seg.kind == Segment::kMulti) {
      // The wildcard needs at least one part, but that part may be empty: "/a/" matches the
      // pattern "/a/", while "/a" does not.
      if (i >= parts.size()) return false;
      if (values && !seg.text.empty()) {
        // The parts are joined again while still escaped and decoded once: for "/f/{p...}", the
        // path "/f/x%2Fy/z" gives p the value "x/y/z".
        std::string rest;
        for (size_t k = i; k < parts.size(); ++k) {
          if (k > i) rest.push_back('/');
          rest.append(parts[k]);
        }
        auto decoded = net::PathUnescape(rest);
        if (!decoded) return false;
        values->emplace_back(seg.text, std::move(*decoded));
      }
      return true;
    }
    if (i >= parts.size()) return false;
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    switch (seg.kind) {
      case Segment::kEndSlash:
        if (!part.empty() || !last) return false;
        break;
      case Segment::kWild: {
        // A single wildcard wants some text, so "/a/{x}" does not match "/a/".
        if (part.empty()) return false;
        if (values) {
          auto decoded = net::PathUnescape(part);
          if (!decoded) return false;
          values->emplace_back(seg.text, std::move(*decoded));
        }
        break;
      }
      case Segment::kLiteral: {
        if (part.empty()) return false;
        // Most of the decoding can be skipped: only a part with an escape needs it before the
        // comparison, as when "%61" has to match "a".
        if (part.find('%') == std::string_view::npos) {
          if (part != seg.text) return false;
        } else {
          auto decoded = net::PathUnescape(part);
          if (!decoded || *decoded != seg.text) return false;
        }
        break;
      }
      // Handled before the switch; listed so that the switch names every kind.
      case Segment::kMulti: break;
    }
    ++i;
  }
  // Parts left over mean that the path is longer than the pattern, as with "/a" against "/a/b".
  return i == parts.size();
}

// Characters that may stand in a Location path as they are; everything else
// (a backslash, which browsers read as a slash, among them) is escaped.
bool IsLocationPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

// The input is already escaped, so '%' passes through and existing escapes are not escaped twice.
// A backslash, 0x5C, becomes "%5C": the high half gives 5, the low half 12, which is 'C'.
std::string EscapeLocationPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (IsLocationPathChar(c)) {
      out.push_back(c);
    } else {
      // A plain char may be negative for bytes above 127 and would then index outside kHex.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Whether CleanPath gives `p` back as it is: it starts with a slash and has
// no empty (but a last), "." or ".." segment.
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::string_view rest = p.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    // Stands before the test for an empty segment, so "/a/" is clean while "/a//b" is not.
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

// Returns a path that starts with a slash, whatever the input. For "/a/./b//../c/" the kept list
// grows to a, b, loses b at the ".." and takes c, giving "/a/c/". A trailing slash survives, but
// "/a/.." ends up as "/".
std::string CleanPath(std::string_view p) {
  if (IsClean(p)) return std::string(p);  // the common case, without the work below
  if (p.empty()) return "/";
  // Lexical cleaning: drop empty and "." segments, let ".." remove the one
  // before it (never above the root).
  std::vector<std::string_view> kept;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

struct Router::Impl {
  // Kept so that a more specific pattern always comes before a more general
  // one it overlaps: the first match is the most specific.
  std::vector<std::shared_ptr<Pattern>> patterns;

  // Relies on the order of patterns to return the most specific match. Passing no values keeps
  // rejected candidates from leaving any behind.
  const Pattern* Match(std::string_view method, const std::vector<std::string_view>& parts) const {
    for (const auto& p : patterns)
      if (MethodMatches(*p, method) && PathMatches(*p, parts, nullptr)) return p.get();
    return nullptr;
  }

  // Whether the pattern matches the path exactly, not through a non-empty
  // trailing wildcard.
  static bool Exact(const Pattern* p, std::string_view path) {
    if (!p) return false;
    if (!p->EndsInMulti()) return true;
    if (path.empty() || path.back() != '/') return false;
    // The multi wildcard stands for nothing more than the trailing slash when slashes and segments
    // are equal in number. The pattern "/a/" has two segments: "/a/" has two slashes and is exact,
    // "/a/b/" has three and is not.
    return p->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }

  std::vector<std::string> AllowedMethods(const std::vector<std::string_view>& parts) const {
    std::set<std::string> methods;
    for (const auto& p : patterns) {
      // A pattern without a method names nothing to list. The set drops duplicates and gives the
      // Allow header a stable order.
      if (p->method.empty() || !PathMatches(*p, parts, nullptr)) continue;
      methods.insert(p->method);
      if (p->method == "GET") methods.insert("HEAD");
    }
    return {methods.begin(), methods.end()};
  }

  // The pattern that serves a clean path, if any.
  const Pattern* Find(const Request& req) const;
  void Serve(Request& req, ResponseWriter& w) const;
  BodyLimit Limit(const Request& req) const;
};

const Pattern* Router::Impl::Find(const Request& req) const {
  std::string_view escaped = req.raw_path;
  if (escaped.empty() || escaped.front() != '/') return nullptr;
  std::string clean = CleanPath(escaped);
  // The parts point into clean, but the result points to a stored pattern, so it stays valid after
  // clean is gone.
  return clean == escaped ? Match(req.method, SplitPath(clean)) : nullptr;
}

BodyLimit Router::Impl::Limit(const Request& req) const {
  // A path that is not clean is redirected, one that matches nothing
  // refused: neither reads the body.
  const Pattern* p = Find(req);
  if (!p) return {};
  // An inner router is asked with the same request, so its own patterns choose the limit.
  return p->inner_limits ? p->inner_limits(req) : p->limit;
}

void Router::Impl::Serve(Request& req, ResponseWriter& w) const {
  std::string_view escaped = req.raw_path;
  if (escaped.empty() || escaped.front() != '/') {
    Error(w, "404 page not found", 404);
    return;
  }
  std::string clean = CleanPath(escaped);
  auto parts = SplitPath(clean);
  const Pattern* p = Match(req.method, parts);
  std::string query = req.raw_query.empty() ? "" : "?" + req.raw_query;
  // Tried before the cleaning redirect, so "//a" goes to "/a/" in one step when the pattern "/a/"
  // exists. A pattern "/" matches "/a" as well, but not exactly, so the redirect to the registered
  // "/a/" still takes place.
  if (!Exact(p, clean) && clean.back() != '/') {
    std::string with_slash = clean + "/";
    auto slash_parts = SplitPath(with_slash);
    if (Exact(Match(req.method, slash_parts), with_slash)) {
      Redirect(req, w, EscapeLocationPath(with_slash) + query, 301);
      return;
    }
  }
  // Below this point clean equals escaped, so handlers run only for clean paths.
  if (clean != escaped) {
    Redirect(req, w, EscapeLocationPath(clean) + query, 301);
    return;
  }
  if (!p) {
    // Tells a wrong method from an unknown path: with only "GET /a" added, POST to "/a" gets 405
    // with "GET, HEAD", and "/b" gets 404.
    auto allowed = AllowedMethods(parts);
    if (allowed.empty()) {
      Error(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  // Runs the match again for the chosen pattern alone, this time to collect the wildcard values
  // the handler may read.
  PathMatches(*p, parts, &values);
  for (auto& [name, value] : values) req.SetPathValue(name, std::move(value));
  p->handler(req, w);
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here, after Impl, because the unique_ptr needs the complete type to delete it.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

base::Status Router::Handle(std::string_view text, Handler handler, BodyLimits limits) {
  // Refused here because Add takes empty inner limits to mean that the fixed limit applies.
  if (!limits) return base::Error::New("http: nil body limits for pattern " + base::Quote(text));
  return Add(text, std::move(handler), {}, std::move(limits));
}

base::Status Router::Handle(std::string_view text, Handler handler, BodyLimit limit) {
  return Add(text, std::move(handler), std::move(limit), nullptr);
}

// Compares the new pattern with all the others before it changes the list, so a refused pattern
// leaves the router as it was.
base::Status Router::Add(std::string_view text, Handler handler, BodyLimit limit, BodyLimits inner_limits) {
  ZV_ASSIGN(Pattern parsed, ParsePattern(text));
  if (!handler) return base::Error::New("http: nil handler for pattern " + base::Quote(text));
  parsed.handler = std::move(handler);
  parsed.limit = std::move(limit);
  parsed.inner_limits = std::move(inner_limits);
  auto p = std::make_shared<Pattern>(std::move(parsed));
  size_t insert_at = 0;
  for (size_t i = 0; i < impl_->patterns.size(); ++i) {
    const Pattern& q = *impl_->patterns[i];
    switch (Compare(*p, q)) {
      case Relation::kEquivalent:
        return base::Error::New("http: pattern " + base::Quote(p->text) + " conflicts with pattern " +
                                base::Quote(q.text) + ": they match the same requests");
      case Relation::kOverlaps:
        return base::Error::New("http: pattern " + base::Quote(p->text) + " conflicts with pattern " +
                                base::Quote(q.text) + ": some requests match both and neither is more specific");
      // Later matches overwrite the position, so the last more specific pattern counts. Adding
      // "/a/" to "/a/b", "/" sets it to 1 and yields "/a/b", "/a/", "/".
      case Relation::kMoreGeneral: insert_at = i + 1; break;
      case Relation::kMoreSpecific:
      case Relation::kDisjoint: break;
    }
  }
  // Every pattern more specific than this one sits before every pattern more
  // general than it, so placing it after the last more specific one keeps
  // the order.
  impl_->patterns.insert(impl_->patterns.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(p));
  return base::Ok();
}

void Router::Serve(Request& req, ResponseWriter& w) const { impl_->Serve(req, w); }

Handler Router::AsHandler() const {
  // Captures the Impl instead of the Router, so the handler still works after the Router is moved.
  // It does not own it: the table must outlive the handler.
  const Impl* impl = impl_.get();
  return [impl](Request& req, ResponseWriter& w) { impl->Serve(req, w); };
}

BodyLimit Router::Limit(const Request& req) const { return impl_->Limit(req); }

// False for a path that is not clean, even though Serve would answer it with a redirect.
bool Router::Serves(const Request& req) const { return impl_->Find(req) != nullptr; }

BodyLimits Router::AsBodyLimits() const {
  // The same lifetime rule as in AsHandler applies. Together the two let an outer router mount
  // this one with its own limits.
  const Impl* impl = impl_.get();
  return [impl](const Request& req) { return impl->Limit(req); };
}

}  // namespace zivudez::http
