#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace zivudez::net {
namespace {

struct ParseCase {
  std::string raw;
  std::string scheme, host, hostname, port, path, raw_path, raw_query, fragment, opaque;
  bool has_user = false;
  bool force_query = false;
};

TEST(URL, ParsesParts) {
  const ParseCase cases[] = {
      {"ipp://prn1/ipp/print", "ipp", "prn1", "prn1", "", "/ipp/print", "", "", "", ""},
      {"IPP://prn1/ipp", "IPP", "prn1", "prn1", "", "/ipp", "", "", "", ""},
      {"ipps://[2001:db8::5]/ipp", "ipps", "[2001:db8::5]", "2001:db8::5", "", "/ipp", "", "", "", ""},
      {"ipps://[2001:db8::5]:8443/ipp", "ipps", "[2001:db8::5]:8443", "2001:db8::5", "8443", "/ipp", "", "", "", ""},
      {"socket://10.0.0.5:09100", "socket", "10.0.0.5:09100", "10.0.0.5", "09100", "", "", "", "", ""},
      {"smb://srv/print$", "smb", "srv", "srv", "", "/print$", "", "", "", ""},
      {"smb://srv/%71", "smb", "srv", "srv", "", "/q", "/%71", "", "", ""},
      {"http://h/a%2Fb?x=1&y=%20#frag%20x", "http", "h", "h", "", "/a/b", "/a%2Fb", "x=1&y=%20", "frag x", ""},
      {"http://h/p?", "http", "h", "h", "", "/p", "", "", "", "", false, true},
      {"http://h/p#", "http", "h", "h", "", "/p", "", "", "", ""},
      {"mailto:a@b.example", "mailto", "", "", "", "", "", "", "", "a@b.example"},
      {"/relative/path?q", "", "", "", "", "/relative/path", "", "q", "", ""},
      {"//host:1/x", "", "host:1", "host", "1", "/x", "", "", "", ""},
      {"http://u:p@h:80/", "http", "h:80", "h", "80", "/", "", "", "", "", true},
      {"http://[fe80::1%25en0]:8080/", "http", "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->user.has_value(), c.has_user);
    EXPECT_EQ(u->force_query, c.force_query);
    // Reassembly gives back what was written (the empty fragment aside).
    std::string expect = c.raw.back() == '#' ? c.raw.substr(0, c.raw.size() - 1) : c.raw;
    EXPECT_EQ(u->String(), expect);
  }
}

TEST(URL, UserInfo) {
  auto u = ParseURL("smb://user%40corp:pa%3Ass@srv/q");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user@corp");
  EXPECT_EQ(u->user->password, "pa:ss");
  EXPECT_EQ(u->Redacted(), "smb://user%40corp:xxxxx@srv/q");
  auto only_name = ParseURL("ipp://bob@prn/ipp");
  ASSERT_TRUE(only_name);
  ASSERT_TRUE(only_name->user);
  EXPECT_EQ(only_name->user->username, "bob");
  EXPECT_FALSE(only_name->user->password);
}

TEST(URL, Refuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"a:b/c", ""},  // a valid opaque URL
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h\n/", "parse \"http://h\\n/\": net/url: invalid control character in URL"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h%2F/", "parse \"http://h%2F/\": invalid URL escape \"%2F\""},
      {"http://us er@h/", "parse \"http://us er@h/\": net/url: invalid userinfo"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto u = ParseURL(raw);
    if (want.empty()) {
      EXPECT_TRUE(u);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), want);
    }
  }
}

TEST(URL, RequestURIKeepsEscapedPath) {
  auto u = ParseURL("http://h/a%2fb/../c?x=%41");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->RequestURI(), "/a%2fb/../c?x=%41");
  auto root = ParseURL("http://h");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->RequestURI(), "/");
  EXPECT_FALSE(ParseRequestURI("relative"));
  auto req = ParseRequestURI("/ipp/print?x#y");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/ipp/print");
  EXPECT_EQ(req->raw_query, "x#y");
}

TEST(URL, PathNeverReadsAsAuthority) {
  // A path of "//host/x" without a host must not come back as that host.
  URL rel;
  rel.path = "//evil.example/x";
  EXPECT_EQ(rel.String(), "/.//evil.example/x");
  URL abs;
  abs.scheme = "http";
  abs.omit_host = true;
  abs.path = "//evil.example/x";
  EXPECT_EQ(abs.String(), "http:////evil.example/x");
  for (const URL& u : {rel, abs}) {
    auto again = ParseURL(u.String());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Hostname(), "");
  }
}

TEST(URL, ResolveReference) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // RFC 3986 section 5.4.
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other.example/x", "https://other.example/x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = ParseURL(ref);
    ASSERT_TRUE(r);
    EXPECT_EQ(base->ResolveReference(*r).String(), want);
  }
}

TEST(URL, QueryValues) {
  auto v = ParseQuery("a=1&b=x+y&a=2&c=%2B&&d");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->Get("b"), "x y");
  EXPECT_EQ(v->Get("c"), "+");
  EXPECT_TRUE(v->Has("d"));
  EXPECT_EQ(v->items().size(), 5u);
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
  EXPECT_FALSE(ParseQuery("a=%zz"));
  Values out;
  out.Add("name", "a b&c");
  out.Add("x", "é");
  EXPECT_EQ(out.Encode(), "name=a+b%26c&x=%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?"), "a%20b%2Fc%3F");
  EXPECT_EQ(*PathUnescape("a%20b+c"), "a b+c");
  EXPECT_EQ(*QueryUnescape("a%20b+c"), "a b c");
}

TEST(HostPort, Split) {
  const std::tuple<std::string, std::string, std::string> ok[] = {
      {"127.0.0.1:8631", "127.0.0.1", "8631"},
      {"[::1]:8631", "::1", "8631"},
      {":8631", "", "8631"},
      {"localhost:", "localhost", ""},
      {"[fe80::1%en0]:80", "fe80::1%en0", "80"},
  };
  for (const auto& [in, host, port] : ok) {
    auto r = SplitHostPort(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    EXPECT_EQ(r->first, host);
    EXPECT_EQ(r->second, port);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"localhost", "address localhost: missing port in address"},
      {"", "missing port in address"},
      {"::1:8631", "address ::1:8631: too many colons in address"},
      {"[::1]8631:", "address [::1]8631:: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"[[a]:80", "address [[a]:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& [in, want] : bad) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(JoinHostPort("::1", "631"), "[::1]:631");
  EXPECT_EQ(JoinHostPort("prn1", "631"), "prn1:631");
}

TEST(HostPort, IPLiterals) {
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("2001:db8::5"));
  EXPECT_TRUE(IsIPLiteral("fe80::1%eth0"));
  EXPECT_FALSE(IsIPLiteral("[::1]"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
  EXPECT_FALSE(IsIPLiteral("1.2.3"));
  EXPECT_FALSE(IsIPLiteral("fe80::1%"));
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIP(host)) << host;
  }
  for (const char* host : {"localhost", "", "0.0.0.0", "128.0.0.1", "::", "::2", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackIP(host)) << host;
  }
}

}  // namespace
}  // namespace zivudez::net
