// The URL parser and host:port splitter on arbitrary bytes. A URL that
// parses must reassemble into text that parses again to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/net/url.h"

using zivudez::net::ParseRequestURI;
using zivudez::net::ParseURL;
using zivudez::net::SplitHostPort;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)SplitHostPort(in);
  (void)ParseRequestURI(in);
  (void)zivudez::net::ParseQuery(in);
  auto u = ParseURL(in);
  if (!u) return 0;
  (void)u->Hostname();
  (void)u->Port();
  (void)u->RequestURI();
  (void)u->Query();
  std::string text = u->String();
  auto again = ParseURL(text);
  if (!again) std::abort();
  if (again->String() != text) std::abort();
  auto base = ParseURL("http://a/b/c/d;p?q");
  (void)base->ResolveReference(*u).String();
  return 0;
}
