// URLs (RFC 3986 references) and host:port addresses.
//
// The parser keeps what a checker needs to see: the scheme exactly as written
// (so "IPP://" can be refused), user information, the host with its IPv6
// brackets and port, the path both unescaped and in the escaped form it came
// in, the raw query, and the fragment. Whether "?" or "#" stood with nothing
// after them is kept too, but counts as an empty query or fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::net {

struct Userinfo {
  std::string username;                 // unescaped
  std::optional<std::string> password;  // unescaped; absent without ':'
};

// Query parameters in the order they appear; a name may repeat.
class Values {
 public:
  // The first value of `key`, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  // Replaces every value of `key` by one.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=2", names and values query-escaped, in insertion order.
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct URL {
  std::string scheme;  // as written, without ':'; "" for a relative reference
  std::string opaque;  // "mailto:x@y" keeps "x@y" here; then host and path are empty
  std::optional<Userinfo> user;
  std::string host;      // "host", "host:port", "[v6]" or "[v6]:port"; zone ids unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the escaped path as written, when it differs from the default escaping
  bool omit_host = false;    // "scheme:/path" style, no "//"
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;     // without '?', not unescaped
  std::string fragment;      // unescaped, without '#'
  std::string raw_fragment;  // the escaped fragment as written, when it differs

  // The host without brackets and port.
  std::string Hostname() const;
  // The port as written after the host, "" when there is none.
  std::string Port() const;
  // The path in escaped form: raw_path when it is a valid escaping of path,
  // else the default escaping.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // "path?query" (or the opaque part) as sent in an HTTP request line.
  std::string RequestURI() const;
  // The whole URL, reassembled.
  std::string String() const;
  // Like String, with the password replaced by "xxxxx".
  std::string Redacted() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The reference resolved against this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
  // The parsed query; malformed pairs are skipped.
  Values Query() const;
};

// Parses a URL or relative reference. Errors read
// `parse "<raw>": <reason>`; the scheme is kept as written.
base::Result<URL> ParseURL(std::string_view raw);
// Parses the target of an HTTP request line: an absolute URL or an absolute
// path; no fragment.
base::Result<URL> ParseRequestURI(std::string_view raw);

// Query strings: "a=1&b=%20" with '+' as space.
base::Result<Values> ParseQuery(std::string_view query);

std::string QueryEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);  // one path segment
base::Result<std::string> PathUnescape(std::string_view s);

// Splits "host:port", "[v6]:port" or ":port". Errors are
// "address <addr>: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins a host and port; a host containing ':' gets brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when the text is an IPv4 or IPv6 literal (IPv6 without brackets; a
// "%zone" suffix allowed).
bool IsIPLiteral(std::string_view host);
// True for 127.0.0.0/8 and ::1 (and IPv4-mapped loopback).
bool IsLoopbackIP(std::string_view host);

}  // namespace zivudez::net
