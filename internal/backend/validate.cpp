/*
 * Checks a printer's name, URI and document formats and returns the first broken rule as an error.
 * Validate goes from the name to the URI parts common to all schemes, then to the rules of the
 * scheme and last to the formats. ValidateNew refuses control and format characters in the name
 * before it calls Validate, which does not look for them.
 */
#include <re2/re2.h>

#include "internal/backend/backend.h"
#include "platform/base/casefold.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace zivudez::backend {

using base::Error;

namespace {

// At most 253 characters. A colon is not allowed, which rules out IPv6 addresses.
const RE2& SMBHost() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,252}$");
  return re;
}
// "$" may follow the first character, so "print$" passes.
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

constexpr std::string_view kBadName = "printer name must contain 1–128 bytes";

}  // namespace

base::Status Validate(const queue::Printer& printer) {
  // Trimming only detects a blank name; the limit counts the bytes of the name as given.
  if (base::TrimUnicodeSpace(printer.name).empty() || printer.name.size() > 128) return Error::New(std::string(kBadName));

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
    // Stopping once the value passes 65535 keeps it at 655359 or less, so a long row of digits
    // cannot overflow. Leading zeros are harmless: "09100" gives 9100.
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
    // Only one slash is removed, so "/a/b" leaves "a/b" and fails the pattern.
    if (!share.empty() && share[0] == '/') share.remove_prefix(1);
    if (!RE2::FullMatch(share, SMBShare())) return smb;
    // Written without percent-escapes: the escaped form is the share itself.
    if (u.EscapedPath() != "/" + std::string(share) || printer.uri.find('%') != std::string::npos) return smb;
  } else {
    return Error::New("supported URI schemes: socket, ipp, ipps, smb");
  }

  // Duplicates count towards the 16.
  if (printer.formats.empty() || printer.formats.size() > 16)
    return Error::New("specify the document formats accepted by this printer");
  for (const std::string& f : printer.formats) {
    bool known = false;
    for (std::string_view k : kFormats) known = known || f == k;
    if (!known) return Error::New("unsupported document format " + base::Quote(f));
  }
  return base::Ok();
}

base::Status ValidateNew(const queue::Printer& printer) {
  if (base::HasControlOrFormatCharacter(printer.name)) return Error::New(std::string(kBadName));
  return Validate(printer);
}

}  // namespace zivudez::backend
