// The command reader on arbitrary bytes, fed in pieces the way reads from a
// control connection arrive. Every command that comes out has an upper-case
// ASCII verb of at most 16 letters (or none, when invalid) and no line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ftp/command.h"

using zivudez::ftp::Command;
using zivudez::ftp::CommandReader;

namespace {

void Check(const Command& cmd) {
  if (cmd.verb.size() > 16) std::abort();
  for (char c : cmd.verb) {
    if (c < 'A' || c > 'Z') std::abort();
  }
  if (!cmd.valid && !cmd.verb.empty()) std::abort();
  if (cmd.arg.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CommandReader reader;
  size_t step = 1;
  while (!in.empty()) {
    // Piece sizes vary with the data: 1 byte up to a full read.
    step = (step * 31 + static_cast<unsigned char>(in[0])) % 18432 + 1;
    size_t n = std::min(step, in.size());
    reader.Feed(in.substr(0, n));
    in.remove_prefix(n);
    while (true) {
      auto state = reader.state();
      if (state == CommandReader::State::kTooLong) {
        reader.Clear();
        break;
      }
      if (state != CommandReader::State::kReady) break;
      Check(reader.Take());
    }
  }
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  Check(zivudez::ftp::ParseCommand(whole.substr(0, whole.find('\n'))));
  return 0;
}
