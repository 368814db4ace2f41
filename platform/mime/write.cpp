#include "platform/mime/write.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/base/strings.h"

namespace zivudez::mime {

namespace {

constexpr size_t kMaxLine = 998;         // RFC 5322 line limit, CRLF excluded
constexpr size_t kMaxEncodedWord = 75;   // RFC 2047
constexpr std::string_view kWordStart = "=?UTF-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr std::string_view kCRLF = "\r\n";

// The length of the UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one well-formed sequence.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (!base::ValidUTF8(s.substr(i, n))) return 0;
  return n;
}

bool IsAtext(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(ch) != std::string_view::npos;
}

// True when every character of `s` is a well-formed UTF-8 sequence beyond
// ASCII or an ASCII byte that `ascii_ok` accepts (given the byte's index).
template <class Pred>
bool EveryChar(std::string_view s, Pred ascii_ok) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      const size_t n = SequenceLength(s, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (!ascii_ok(i)) return false;
    ++i;
  }
  return true;
}

// dot-atom-text with UTF-8 beyond ASCII allowed in the atoms.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  // The last byte is never '.', so i + 1 is in range after one.
  return EveryChar(s, [s](size_t i) { return s[i] == '.' ? s[i + 1] != '.' : IsAtext(s[i]); });
}

// "[" *dtext "]" without folding white space.
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  s = s.substr(1, s.size() - 2);
  return EveryChar(s, [s](size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c >= 33 && c <= 126 && c != '[' && c != ']' && c != '\\';
  });
}

bool Plain(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Characters written as themselves in a Q-encoded word: the set that is safe
// in every header position (RFC 2047 section 5, rule 3).
bool QLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

void QEncode(std::string_view unit, std::string& out) {
  for (char ch : unit) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ')
      out += '_';
    else if (QLiteral(c))
      out += ch;
    else
      out += fmt::format("={:02X}", c);
  }
}

}  // namespace

bool IsBareAddress(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  return IsDotAtom(local) && (IsDotAtom(domain) || IsDomainLiteral(domain));
}

std::string QEncodeWords(std::string_view text, std::string_view separator) {
  constexpr size_t kMaxPayload = kMaxEncodedWord - kWordStart.size() - kWordEnd.size();
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += separator;
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  std::string unit;
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceLength(text, i);
    if (n == 0) n = 1;  // a stray byte travels on its own
    unit.clear();
    QEncode(text.substr(i, n), unit);
    if (word.size() + unit.size() > kMaxPayload) flush();
    word += unit;
    i += n;
  }
  flush();
  return out;
}

std::string SubjectField(std::string_view subject) {
  constexpr std::string_view kName = "Subject: ";
  std::string line(kName);
  if (Plain(subject)) {
    line += subject;
  } else {
    line += QEncodeWords(subject);
  }
  if (line.size() > kMaxLine) line = std::string(kName) + QEncodeWords(subject, "\r\n ");
  line += kCRLF;
  return line;
}

std::string Base64Lines(std::string_view bytes) {
  constexpr size_t kLine = 76;
  const std::string encoded = base::Base64Encode(bytes);
  std::string out;
  out.reserve(encoded.size() + (encoded.size() / kLine + 1) * 2);
  for (size_t i = 0; i < encoded.size(); i += kLine) {
    out.append(encoded, i, kLine);
    out += kCRLF;
  }
  return out;
}

std::string FormatDate(base::SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zivudez::mime
