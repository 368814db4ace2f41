#include <re2/re2.h>

#include "internal/backend/backend.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace zivudez::backend {

using base::Error;

namespace {

const RE2& SMBHost() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,252}$");
  return re;
}
const RE2& SMBShare() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._$-]{0,127}$");
  return re;
}

constexpr std::string_view kFormats[] = {"application/pdf", "application/postscript", "application/octet-stream",
                                         "image/jpeg",      "image/png",              "image/pwg-raster"};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Unicode white space at either end, as the name rule counts it.
std::string_view TrimUnicodeSpace(std::string_view s) {
  // ASCII white space plus U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
  // U+2029, U+202F, U+205F and U+3000.
  auto leading = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
      return 2;
    if (t.size() >= 3) {
      unsigned char c1 = static_cast<unsigned char>(t[1]), c2 = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
    }
    return 0;
  };
  while (size_t n = leading(s)) s.remove_prefix(n);
  // Trailing: test each candidate length ending at the back.
  while (!s.empty()) {
    size_t cut = 0;
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}})
      if (s.size() >= n && leading(s.substr(s.size() - n)) == n) {
        cut = n;
        break;
      }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace

base::Status Validate(const queue::Printer& printer) {
  if (TrimUnicodeSpace(printer.name).empty() || printer.name.size() > 128)
    return Error::New("printer name must contain 1–128 bytes");

  auto parsed = net::ParseURL(printer.uri);
  if (!parsed) return Error::New("invalid printer URI");
  const net::URL& u = *parsed;
  if (u.user || !u.raw_query.empty() || !u.fragment.empty() || u.Hostname().empty())
    return Error::New("URI requires host, without credentials, query or fragment");

  if (u.scheme == "ipp" || u.scheme == "ipps") {
    if (u.path.empty()) return Error::New("IPP URI requires printer path");
  } else if (u.scheme == "socket") {
    if (u.Port().empty() || !u.path.empty()) return Error::New("socket URI must be socket://host:port");
    const std::string port = u.Port();
    size_t value = 0;
    bool ok = AllDigits(port);
    for (char c : port) {
      if (!ok) break;
      value = value * 10 + static_cast<size_t>(c - '0');
      if (value > 65535) ok = false;
    }
    if (!ok || value < 1) return Error::New("invalid socket port");
  } else if (u.scheme == "smb") {
    const Error smb = Error::New("SMB URI must be smb://host/share; use letters, digits, dots, underscores or hyphens");
    if (!RE2::FullMatch(u.Hostname(), SMBHost()) || !u.Port().empty() || u.host != u.Hostname()) return smb;
    std::string_view share = u.path;
    if (!share.empty() && share[0] == '/') share.remove_prefix(1);
    if (!RE2::FullMatch(share, SMBShare())) return smb;
    // Written without percent-escapes: the escaped form is the share itself.
    if (u.EscapedPath() != "/" + std::string(share) || printer.uri.find('%') != std::string::npos) return smb;
  } else {
    return Error::New("supported URI schemes: socket, ipp, ipps, smb");
  }

  if (printer.formats.empty() || printer.formats.size() > 16)
    return Error::New("specify the document formats accepted by this printer");
  for (const std::string& f : printer.formats) {
    bool known = false;
    for (std::string_view k : kFormats) known = known || f == k;
    if (!known) return Error::New("unsupported document format " + base::Quote(f));
  }
  return base::Ok();
}

}  // namespace zivudez::backend
