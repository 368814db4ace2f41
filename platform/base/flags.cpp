/*
 * Turns command-line arguments into typed variables owned by the caller. String, Int and Bool
 * register a name with a target pointer and write the default at once; Parse then walks the
 * arguments and hands each option to Set, which converts the text and writes through the pointer.
 * Options must be registered before parsing, and their targets must still be alive then. What
 * follows the options ends up in rest_. ParseOrExit adds the printed usage text and the process
 * exit.
 */
#include "platform/base/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "platform/base/strings.h"

namespace zivudez::base {

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return kParseError;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Accepts an optional sign and a base prefix: 0x, 0o, 0b, or a bare leading 0 for octal. So 010 is
// 8, 08 is a parse error, and a single 0 stays decimal.
Result<int64_t> ParseInteger(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
    if (s.empty()) return kParseError;
  }
  // Accumulate as unsigned, then check the signed range.
  unsigned long long value = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  bool overflow = false;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return kParseError;
    }
    if (digit >= base) return kParseError;
    // Rearranged from value * base + digit > limit so that the test itself cannot overflow. With
    // limit 9223372036854775807 and value 922337203685477580, digit 7 gives 922337203685477580 on
    // the right and fits, while digit 8 gives 922337203685477579 and counts as overflow.
    if (value > (limit - digit) / base) {
      // Scanning goes on, so a bad character further along still gives a parse error rather than a
      // range error.
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  if (overflow) return kRangeError;
  // Negating 2^63 as an int64_t would overflow, so the minimum is returned directly.
  if (negative) return value == 9223372036854775808ULL ? std::numeric_limits<int64_t>::min()
                                                       : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

void FlagSet::String(std::string* target, const std::string& name, std::string def, std::string help) {
  *target = def;
  // An empty default is kept as empty text, as are 0 and false in the two methods below, and
  // Usage() then prints no default.
  options_[name] = Option{Type::kString, target, std::move(help), def.empty() ? "" : Quote(def)};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, std::string help) {
  *target = def;
  options_[name] = Option{Type::kInt, target, std::move(help), def == 0 ? "" : std::to_string(def)};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, std::string help) {
  *target = def;
  options_[name] = Option{Type::kBool, target, std::move(help), def ? "true" : ""};
}

bool FlagSet::WasSet(const std::string& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.set;
}

// Relies on opt.type matching what opt.target points to, which the registration methods ensure. On
// a bad value the target and the set mark stay as they were, but options handled earlier in the
// same Parse keep their new values.
Status FlagSet::Set(Option& opt, const std::string& name, const std::string& value) {
  switch (opt.type) {
    case Type::kString:
      *static_cast<std::string*>(opt.target) = value;
      break;
    case Type::kInt: {
      auto v = ParseInteger(value);
      if (!v) return Error::New("invalid value " + Quote(value) + " for flag -" + name + ": " + v.error().message());
      *static_cast<int64_t*>(opt.target) = *v;
      break;
    }
    case Type::kBool: {
      auto v = ParseBool(value);
      if (!v) return Error::New("invalid boolean value " + Quote(value) + " for -" + name + ": " + v.error().message());
      *static_cast<bool*>(opt.target) = *v;
      break;
    }
  }
  opt.set = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;  // a lone "--" ends the options and is consumed
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when no option of that name was registered, so a program can define its own
      // -h or -help.
      if (name == "help" || name == "h") return ErrHelp;
      return Error::New("flag provided but not defined: -" + name);
    }
    Option& opt = it->second;
    // A bool option does not take the next argument: -v false sets v to true and leaves false in
    // rest_. Only -v=false turns it off.
    if (opt.type == Type::kBool) {
      ZV_TRY(Set(opt, name, has_value ? value : "true"));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New("flag needs an argument: -" + name);
      value = args[++i];
    }
    ZV_TRY(Set(opt, name, value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::string out = (usage_line_.empty() ? "Usage of " + program_ + ":" : usage_line_) + "\n";
  for (const auto& [name, opt] : options_) {
    std::string line = "  -" + name;
    if (opt.type == Type::kString) line += " string";
    if (opt.type == Type::kInt) line += " int";
    // Short entries keep the help on the same line, as a tab-aligned column.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    std::string help = opt.help;
    // The replacement is 6 characters long, so p moves past it and does not find its newline
    // again.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
    line += help;
    if (!opt.def_text.empty()) line += " (default " + opt.def_text + ")";
    out += line + "\n";
  }
  return out;
}

void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  Status st = flags.Parse(args);
  if (st) return;
  if (st.error().Is(ErrHelp)) {
    // Asking for help is not a failure: the exit status is 0, against 2 for bad arguments.
    WriteAll(STDERR_FILENO, flags.Usage());
    std::exit(0);
  }
  WriteAll(STDERR_FILENO, st.error().message() + "\n" + flags.Usage());
  std::exit(2);
}

}  // namespace zivudez::base
