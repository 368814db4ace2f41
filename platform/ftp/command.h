// The reader of FTP command lines: bytes from the control connection go in,
// complete commands come out. Lines end in CRLF (a bare LF is accepted),
// Telnet IAC sequences are dropped, and a line longer than kMaxLine is an
// error that ends the session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zivudez::ftp {

struct Command {
  std::string verb;  // upper-cased; "" for an empty line
  std::string arg;   // everything after the first space, as sent
  // False when the line holds a NUL byte or a verb that is not 1 to 16
  // ASCII letters; such a line is refused without being looked at further.
  bool valid = true;
};

// Splits one line (without its line end) into verb and argument.
Command ParseCommand(std::string_view line);

class CommandReader {
 public:
  // The longest command line, its line end included.
  static constexpr size_t kMaxLine = 8192;

  enum class State { kNeedMore, kReady, kTooLong };

  // Appends bytes read from the client. Callers feed only while State() is
  // kNeedMore, so at most kMaxLine bytes plus one read stay buffered.
  void Feed(std::string_view bytes);
  State state() const;
  // The first complete command; only while state() is kReady.
  Command Take();
  // Drops everything buffered (after the control connection switched to
  // TLS: bytes sent in the clear before the handshake must not be obeyed).
  void Clear() { buf_.clear(); }
  bool empty() const { return buf_.empty(); }

 private:
  std::string buf_;
};

}  // namespace zivudez::ftp
