#include "platform/mime/sniff.h"

#include <array>

#include "platform/base/strings.h"

namespace zivudez::mime {

namespace {

constexpr std::array<bool, 256> TextTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (int c : {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kText = TextTable();

// The length of `s` without a UTF-8 sequence that its end cuts short.
size_t WithoutCutSequence(std::string_view s) {
  // A lead byte within the last three bytes whose sequence runs past the end.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

bool PlainTextBytes(std::string_view bytes) {
  for (char c : bytes) {
    if (!kText[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

Sniffed SniffDocument(std::string_view head, bool whole) {
  if (head.size() > kSniffBytes) {
    head = head.substr(0, kSniffBytes);
    whole = false;
  }
  if (base::HasPrefix(head, "%PDF-")) return {"application/pdf"};
  std::string_view ps = head;
  if (!ps.empty() && ps[0] == '\x04') ps.remove_prefix(1);
  if (base::HasPrefix(ps, "%!") || base::HasPrefix(head, "\xC5\xD0\xD3\xC6")) return {"application/postscript"};
  if (base::HasPrefix(head, "RaS2")) return {"image/pwg-raster"};
  if (base::HasPrefix(head, "\xFF\xD8\xFF")) return {"image/jpeg"};
  if (base::HasPrefix(head, std::string_view("\x89PNG\r\n\x1A\n", 8))) return {"image/png"};
  if (head.empty() || !PlainTextBytes(head)) return {};
  return {kPlainText, base::ValidUTF8(head.substr(0, whole ? head.size() : WithoutCutSequence(head)))};
}

}  // namespace zivudez::mime
