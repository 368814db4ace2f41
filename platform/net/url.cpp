/*
 * Turns URL text into its parts and back, resolves one URL against another, and handles query
 * strings and host:port addresses. Parse does the main cutting: scheme, then query, then
 * authority, then path, each cut made before the pieces are percent-decoded, so an escaped
 * delimiter cannot move a boundary. Escape and Unescape work by an Encoding mode, which lets one
 * pair of routines serve the parts of a URL. Paths and fragments are held decoded, with the
 * written form beside them when default escaping would not give it back; the writers use that form
 * only while it still decodes to the current value. The internal splitters return views into their
 * argument, so that text must outlive them.
 */
#include "platform/net/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/base/strings.h"

namespace zivudez::net {

using base::Error;
using base::Result;

namespace {

// Names the part of a URL whose escaping rules apply. ShouldEscape treats kHost and kZone alike;
// they differ in Unescape, which accepts more escapes in a zone.
enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked the character with IsHex, since whatever is not a digit or 'a' to
// 'f' is computed as if it were 'A' to 'F'.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `c` must be percent-escaped in the given part of a URL.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  // strchr also finds the terminating zero of its list, so without the c != 0 test a NUL byte
  // would count as a character to leave alone.
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delimiters, and the brackets and colon of IPv6 literals and ports,
    // stay as they are in a host; so do '<', '>' and '"', which some
    // resolvers accept.
    if (std::strchr("!$&'()*+,;=:[]<>\"", c) && c != 0) return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These ten characters are delimiters somewhere in a URL, so the answer depends on which of
      // them would end or split the part being written.
      switch (mode) {
        case Encoding::kPath:
          // A '?' would start the query; '/' stays because it separates the segments of a whole
          // path.
          return c == '?';
        case Encoding::kPathSegment:
          // Here '/' is data inside one segment, so it is escaped too: PathEscape turns "a/b" into
          // "a%2Fb".
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          // '@' would end the user information and ':' would split name from password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          // unused
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + base::Quote(s)); }

// Works in two passes: the first checks every escape and, for hosts and zones, every raw byte; the
// second decodes without further bounds checks because the first has passed. Nothing is decoded
// from input that fails.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the '%'. For "%4" at the end, i + 2 equals the size and the
      // check fails before any digit is read; substr clamps, so the message quotes just "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError(s.substr(i, 3));
      // In a host, percent-escapes may only spell non-ASCII bytes (and
      // "%25", the zone separator); anything else would let an escape smuggle
      // a delimiter past the checks.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Encoding::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // Non-ASCII bytes may stand raw in a zone, so their escapes are
        // accepted too (that is how String writes them).
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Encoding::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up are let through, so a host may hold unescaped UTF-8; a raw space or
    // '/' is an error.
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error::New("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // For "%2F" this gives 2 << 4 | 15 = 47, which is '/'. The step of 2 below and the loop's
      // own ++i together pass the three characters.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a negative char, c >> 4 would index before kHex. The byte 0xC3
  // gives the digits 12 and 3, written "%C3".
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Encoding::kQueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True when `s` is a plausible escaped form in `mode`: every byte that
// would need escaping is either escaped or one of the sub-delimiters that
// writers leave alone.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    // '[' and ']' pass here although Escape would encode them in a path, so a path written with
    // raw brackets keeps its form. '%' passes without a look at its digits; the callers run
    // Unescape afterwards, which checks them.
    if (c != 0 && std::strchr("!$&'()*+,;=:@[]%", c)) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  // A bare ":" passes as an empty port. Only digits are required and no range is checked, so
  // ":99999" passes as well.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    // '%' is let through here and its digits are checked later by Unescape. '@' is allowed because
    // ParseAuthority splits at the last one.
    if (c != 0 && std::strchr("-._:~!$&'()*+,;=%@", c)) continue;
    return false;
  }
  return true;
}

// Splits the scheme off; a leading ':' is an error, anything that is not a
// scheme leaves the whole text as the rest.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" is handed back whole, with no scheme.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Some other character came before any ':', so a later colon belongs to the rest: "a/b:c" has
    // no scheme.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Error::New("invalid port " + base::Quote(colon_port) + " after host");
    // RFC 6874: "[fe80::1%25en0]"; the zone may hold characters a host may not.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different rules. "[fe80::1%25en0]:80" splits into "[fe80::1",
      // "%25en0" and "]:80", which decode and join to "[fe80::1%en0]:80".
      ZV_ASSIGN(std::string a, Unescape(host.substr(0, zone), Encoding::kHost));
      ZV_ASSIGN(std::string b, Unescape(host.substr(zone, close - zone), Encoding::kZone));
      ZV_ASSIGN(std::string c, Unescape(host.substr(close), Encoding::kHost));
      return a + b + c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Error::New("invalid port " + base::Quote(colon_port) + " after host");
  }
  return Unescape(host, Encoding::kHost);
}

base::Status ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' is the divider, so "a@b@c" gives host "c" and user information "a@b".
  size_t at = authority.rfind('@');
  ZV_ASSIGN(url.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return base::Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = userinfo.find(':');
  ZV_ASSIGN(user.username, Unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
  // The password is set only when a ':' was written: "u:@h" has an empty password, "u@h" has none,
  // and UserinfoString keeps that difference.
  if (colon != std::string_view::npos) {
    ZV_ASSIGN(user.password, Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
  }
  url.user = std::move(user);
  return base::Ok();
}

base::Status SetPath(URL& url, std::string_view escaped) {
  ZV_ASSIGN(url.path, Unescape(escaped, Encoding::kPath));
  // The written form is kept only when default escaping would lose it. "/a%20b" decodes to "/a b"
  // and escapes back to the same text, so raw_path stays empty; "/a%2Fb" decodes to "/a/b", which
  // escapes to "/a/b", so the written form is stored.
  url.raw_path = Escape(url.path, Encoding::kPath) == escaped ? "" : std::string(escaped);
  return base::Ok();
}

base::Status SetFragment(URL& url, std::string_view escaped) {
  ZV_ASSIGN(url.fragment, Unescape(escaped, Encoding::kFragment));
  url.raw_fragment = Escape(url.fragment, Encoding::kFragment) == escaped ? "" : std::string(escaped);
  return base::Ok();
}

Result<URL> Parse(std::string_view raw, bool via_request) {
  if (base::HasControlCharacter(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Error::New("empty url");
  URL url;
  // A lone "*" is the request target that means the server as a whole, and would otherwise fail
  // the leading '/' test for requests.
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  ZV_ASSIGN(auto scheme_rest, GetScheme(raw));
  url.scheme = std::string(scheme_rest.first);
  std::string_view rest = scheme_rest.second;

  // The query goes first, so that '/', ':' or '@' inside it cannot be read as part of the path or
  // authority.
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme but no leading '/', the rest is opaque and is stored without decoding, as in
  // "mailto:x@y".
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (via_request) return Error::New("invalid URI for request");
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || (!via_request && !base::HasPrefix(rest, "///"))) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ZV_TRY(ParseAuthority(authority, url));
  } else if (!url.scheme.empty() && base::HasPrefix(rest, "/")) {
    url.omit_host = true;
  }
  ZV_TRY(SetPath(url, rest));
  return url;
}

Error ParseError(std::string_view raw, const Error& why) {
  return Error::WithCause("parse " + base::Quote(raw) + ": " + why.message(), why);
}

// Removes "." and ".." segments from the merge of `base` and `ref`.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    // A relative reference replaces what follows the last '/' of the base: "/a/b" with "c" gives
    // "/a/c". A base without any '/' contributes nothing.
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // The output starts with "/" and `first` means that no separator is due yet. For "/a/b/../c" the
  // empty first segment clears `first`, so dst grows to "//a/b", falls back to "//a" and ends as
  // "//a/c"; the extra slash is removed at the end, giving "/a/c".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to go up from, so ".." stays at the root and "/../a" becomes "/a".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so the result keeps a trailing slash: "/a/b/.." gives
  // "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string UserinfoString(const Userinfo& user) {
  std::string s = Escape(user.username, Encoding::kUserPassword);
  if (user.password) s += ":" + Escape(*user.password, Encoding::kUserPassword);
  return s;
}

std::pair<std::string_view, std::string_view> SplitURLHost(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  size_t colon = host.rfind(':');
  // For "[::1]" the last colon starts ":1]", which is no port, so the text stays whole and only
  // the brackets go. "[::1]:80" gives "::1" and "80".
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  // The fragment is cut off before Parse runs, because a '?' after '#' belongs to the fragment.
  size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto url = Parse(before, false);
  if (!url) return ParseError(before, url.error());
  if (hash == std::string_view::npos) return url;
  if (auto st = SetFragment(*url, raw.substr(hash + 1)); !st) return ParseError(raw, st.error());
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  // No fragment is split off: "/a#b" yields the path "/a#b", which EscapedPath writes as "/a%23b".
  auto url = Parse(raw, true);
  if (!url) return ParseError(raw, url.error());
  return url;
}

std::string URL::Hostname() const { return std::string(SplitURLHost(host).first); }
std::string URL::Port() const { return std::string(SplitURLHost(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    // If path was changed after parsing, raw_path no longer decodes to it and is passed over, so
    // callers may assign path without clearing raw_path.
    if (p && *p == path) return raw_path;
  }
  // Default path escaping would turn the "*" target into "%2A".
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (base::HasPrefix(result, "//")) {
    // Parse does not store an opaque part that begins with '/', so this serves URLs whose fields
    // were filled in directly; the scheme is added to make the target a full URL.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        // With only a scheme set, no "//" is written and the result is just "name:".
        if (!host.empty() || !path.empty() || user) {
          buf += "//";
          authority = true;
        }
        if (user) buf += UserinfoString(*user) + "@";
        // The host is stored decoded, so a zone's '%' is escaped again: "[fe80::1%en0]" is written
        // "[fe80::1%25en0]".
        if (!host.empty()) buf += Escape(host, Encoding::kHost);
      }
    }
    std::string p = EscapedPath();
    // Without an authority a path may not begin with "//" (it would read as
    // one): an empty authority goes first, or "/." in a relative reference.
    if (!authority && base::HasPrefix(p, "//")) buf += scheme.empty() ? "/." : "//";
    // Keeps a path without a leading slash from running into the host: "h" and "p" give "//h/p".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A relative path whose first segment holds ':' would read as a scheme.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Redacted() const {
  if (!user || !user->password) return String();
  // The change is made on a copy, so this URL keeps its password. Only the password is masked; the
  // user name and query appear as they are.
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

URL URL::ResolveReference(const URL& ref) const {
  // Starts from the reference and fills in from this URL what the reference lacks. Paths are
  // merged in escaped form, so an encoded "%2F" is not taken for a separator.
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // The reference names its own authority: only its dot segments go.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // A reference with neither path nor query keeps this URL's query, and an empty one its fragment
  // as well. A bare "?" sets force_query and so drops the old query.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  // An opaque URL has no path to merge with, so "mailto:x@y" with "#f" gives "mailto:x@y#f".
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // From here the reference has no authority of its own, so host and user come from this URL. Base
  // path "/a/b" with "../c" merges to "/a/../c" and resolves to "/c".
  url.host = host;
  url.user = user;
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Values URL::Query() const {
  Values values;
  std::string_view query = raw_query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Pairs holding a ';' are skipped here, where ParseQuery reports them as an error.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first '=' only: "a=b=c" is "a" with "b=c", and "a" alone gets an empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Unlike URL::Query, one bad pair fails the whole query. Empty pairs, as in "a=1&&b=2", are
    // still skipped.
    if (pair.find(';') != std::string_view::npos) return Error::New("invalid semicolon separator in query");
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    ZV_ASSIGN(std::string key, QueryUnescape(pair.substr(0, eq)));
    ZV_ASSIGN(std::string value,
              QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
    values.Add(std::move(key), std::move(value));
  }
  return values;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  // An absent key and an empty value look the same here; Has tells them apart.
  return "";
}

bool Values::Has(std::string_view key) const {
  for (const auto& item : items_) {
    if (item.first == key) return true;
  }
  return false;
}

void Values::Set(std::string key, std::string value) {
  // Del must run before key is moved from. The new pair goes to the end, not to the place of the
  // old one.
  Del(key);
  Add(std::move(key), std::move(value));
}

// `key` must not view a string held in items_, because pairs are moved while the comparison runs.
void Values::Del(std::string_view key) {
  std::erase_if(items_, [&](const auto& item) { return item.first == key; });
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : items_) {
    // Each pair writes at least "=", so an empty `out` means that this is the first one, even when
    // its key and value are empty.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// A space becomes '+', and a real '+' becomes "%2B", so the two stay distinct when decoded.
std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
// '+' stays a plus sign here; only query decoding turns it into a space.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    std::string text = hostport.empty() ? std::string(why) : "address " + std::string(hostport) + ": " + std::string(why);
    return Error::New(std::move(text));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // Where the searches for stray brackets begin; for a bracketed host they move past its own '['
  // and ']'.
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must stand directly before the last colon: "[::1]:80:90" has too many
    // colons, and "[::1]x:80" counts as a missing port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address without brackets ends here, since in "::1:80" the port could not be told
    // from the address.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is returned unchecked: it may be empty, as in "h:", or a name, as in "h:http".
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets; "[::1]" would be wrapped a second time.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs zero-terminated text, which a string_view does not promise.
  std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return true;
  size_t zone = h.find('%');
  if (zone != std::string::npos) {
    if (zone + 1 == h.size()) return false;
    h.resize(zone);
  }
  return h.find(':') != std::string::npos && ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kLoopback6, 16) == 0) return true;
  return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
}

}  // namespace zivudez::net
