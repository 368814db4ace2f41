// Command-line options in the standard single-dash syntax:
//   -name value   -name=value   -bool   -bool=false   (two dashes work alike)
// Parsing stops at the first non-option argument or after a lone "--".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::base {

// Returned by FlagSet::Parse for -h or -help (when not defined as options).
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, const std::string& name, std::string def, std::string help);
  void Int(int64_t* target, const std::string& name, int64_t def, std::string help);
  void Bool(bool* target, const std::string& name, bool def, std::string help);

  // Parses `args` (without the program name). The error text is the one
  // printed to the user ("flag provided but not defined: -x").
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool WasSet(const std::string& name) const;

  // "Usage of <program>:" (or the line set by SetUsageLine) followed by
  // every option, sorted by name, with its kind, help text and non-zero
  // default.
  std::string Usage() const;
  // The first line of Usage(), without its newline.
  void SetUsageLine(std::string line) { usage_line_ = std::move(line); }

 private:
  enum class Type { kString, kInt, kBool };
  struct Option {
    Type type;
    void* target;
    std::string help;
    std::string def_text;
    bool set = false;
  };
  Status Set(Option& opt, const std::string& name, const std::string& value);

  std::string program_;
  std::string usage_line_;
  std::map<std::string, Option> options_;
  std::vector<std::string> rest_;
};

// Parse or end the process: a malformed command line prints the error and
// the option list to standard error and exits 2; -h/-help prints the list and
// exits 0.
void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args);

// Integer text in the forms the options accept: decimal, 0x hex, 0o or
// leading-0 octal, 0b binary, optional sign.
Result<int64_t> ParseInteger(const std::string& text);

}  // namespace zivudez::base
