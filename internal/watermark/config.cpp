/*
 * Supplies the default watermark policy, checks a policy before use and fills in the stamp text.
 * Validation walks the text by code point to classify characters but limits its length in bytes,
 * while expansion works on bytes alone. The functions share no mutable state.
 */
#include "internal/watermark/config.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/base/strings.h"

namespace zivudez::watermark {

namespace {

using base::Error;

// Counts bytes, not characters: a Cyrillic letter takes two in UTF-8, so 512 of them fill the
// limit.
constexpr size_t kMaxTextBytes = 1024;

// Decodes the code point at `i` and advances past it. Bytes that do not
// form a valid sequence come out as U+FFFD one at a time, so they are never
// taken for control characters or white space.
char32_t NextRune(std::string_view s, size_t& i) {
  const int32_t r = base::DecodeRune(s, i);
  return r < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(r);
}

// Unicode white space (the Pattern_White_Space and Zs characters).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Covers 0 to 31, delete (127) and the C1 range 128 to 159; 160, the no-break space, is outside
// it.
bool IsControl(char32_t r) { return r <= 31 || (r >= 127 && r <= 159); }

}  // namespace

Config Default() {
  Config c;
  c.enabled = false;
  c.text = "КОНФИДЕНЦИАЛЬНО · {{user}}";
  c.opacity = 0.15;
  c.angle = 45;
  c.font_size = 32;
  return c;
}

base::Status Validate(const Config& config) {
  const std::string& text = config.text;
  bool blank = true;
  bool control = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r = NextRune(text, i);
    if (!IsSpace(r)) blank = false;
    // A line feed is let through so that a stamp can have several lines; a tab or carriage return
    // is not.
    if (r != '\n' && IsControl(r)) control = true;
  }
  // Blankness is tested before control characters, so a text of tabs alone gets this message,
  // while "a\tb" gets the next one.
  if (text.empty() || text.size() > kMaxTextBytes || blank) {
    return Error::New("текст watermark должен содержать от 1 до 1024 байт");
  }
  if (control) return Error::New("управляющие символы в тексте запрещены");
  // Written so that NaN fails too.
  if (!(config.opacity >= 0.05 && config.opacity <= 0.8)) {
    return Error::New("непрозрачность должна быть от 0.05 до 0.8");
  }
  if (config.angle < -90 || config.angle > 90) return Error::New("угол должен быть от -90 до 90");
  if (config.font_size < 8 || config.font_size > 100) return Error::New("размер шрифта должен быть от 8 до 100");
  return base::Ok();
}

std::string ExpandText(std::string_view text, std::string_view owner, std::string_view job_id, base::SysTime now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Fractions of a second are not
  // printed.
  std::string date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  struct Placeholder {
    std::string_view name;
    std::string_view value;
  };
  // The values are views, so `date` has to stay alive and unchanged while the loop below runs. No
  // name is a prefix of another, so their order does not matter.
  const Placeholder placeholders[] = {{"{{user}}", owner}, {"{{job}}", job_id}, {"{{date}}", date}};

  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const Placeholder& p : placeholders) {
        // substr stops at the end of the text, so a cut-off "{{user" compares unequal instead of
        // reading past it.
        if (text.substr(i, p.name.size()) == p.name) {
          out += p.value;
          i += p.name.size();
          replaced = true;
          break;
        }
      }
    }
    // Moves on by one byte only, so in "{{{user}}}" the first brace is copied and the placeholder
    // is found at the second.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace zivudez::watermark
