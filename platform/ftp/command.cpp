/*
 * Cuts the incoming byte stream into command lines and parses each into a verb and an argument.
 * Feed appends bytes, state tells whether a line is complete, and Take removes one line, strips
 * Telnet commands and hands the rest to ParseCommand.
 */
#include "platform/ftp/command.h"

namespace zivudez::ftp {

namespace {

constexpr unsigned char kIAC = 255;
constexpr unsigned char kWILL = 251;
constexpr unsigned char kDONT = 254;

// The line without Telnet commands: IAC IAC is a literal 0xFF, IAC
// WILL/WONT/DO/DONT take one option byte, any other IAC x is two bytes.
std::string StripTelnet(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c != kIAC) {
      out.push_back(raw[i]);
      continue;
    }
    // An IAC as the last byte has nothing to introduce and is dropped.
    if (i + 1 >= raw.size()) break;
    auto next = static_cast<unsigned char>(raw[i + 1]);
    if (next == kIAC) {
      out.push_back(raw[i]);
      ++i;
    } else if (next >= kWILL && next <= kDONT) {
      // With the loop's own ++i this passes three bytes: IAC, the command and its option.
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

Command ParseCommand(std::string_view line) {
  Command cmd;
  size_t space = line.find(' ');
  std::string_view verb = line.substr(0, space);
  // Only the first space separates; later ones stay in the argument, so file names may hold
  // spaces.
  if (space != std::string_view::npos) cmd.arg = std::string(line.substr(space + 1));
  if (line.find('\0') != std::string_view::npos) cmd.valid = false;
  if (verb.size() > 16) cmd.valid = false;
  for (char c : verb) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') cmd.valid = false;
    cmd.verb.push_back(c);
  }
  // An invalid command loses its verb but keeps its argument.
  if (!cmd.valid) cmd.verb.clear();
  return cmd;
}

void CommandReader::Feed(std::string_view bytes) { buf_.append(bytes); }

CommandReader::State CommandReader::state() const {
  size_t lf = buf_.find('\n');
  // Without an LF a buffer of kMaxLine bytes is already too long, since the LF would be one more.
  if (lf == std::string::npos) return buf_.size() >= kMaxLine ? State::kTooLong : State::kNeedMore;
  return lf + 1 > kMaxLine ? State::kTooLong : State::kReady;
}

Command CommandReader::Take() {
  size_t lf = buf_.find('\n');
  if (lf == std::string::npos) return Command{};
  std::string_view raw(buf_.data(), lf);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = StripTelnet(raw);
  // A Telnet command may sit between the text and the CR.
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Erased only now because raw points into buf_; commands already received after this line stay
  // for the next Take.
  buf_.erase(0, lf + 1);
  return ParseCommand(line);
}

}  // namespace zivudez::ftp
