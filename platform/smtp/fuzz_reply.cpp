// The reply reader on arbitrary server bytes, with the client's own limits.
// The first byte picks a chunk size: the replies read from the bytes fed in
// chunks must be those read from the bytes fed at once, and every reply
// stays within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smtp/smtp.h"

using zivudez::smtp::kMaxReplyLine;
using zivudez::smtp::kMaxReplyLines;
using zivudez::smtp::Reply;
using zivudez::smtp::ReplyReader;

namespace {

struct Outcome {
  std::vector<Reply> replies;
  bool failed = false;
};

Outcome Read(std::string_view in, size_t chunk) {
  Outcome out;
  ReplyReader reader;
  for (size_t i = 0; i < in.size() && !out.failed; i += chunk) {
    reader.Append(in.substr(i, chunk));
    while (true) {
      auto next = reader.Next();
      if (!next) {
        out.failed = true;
        break;
      }
      if (!next->has_value()) break;
      const Reply& r = **next;
      if (r.code < 100 || r.code > 599 || r.lines.empty() || r.lines.size() > kMaxReplyLines) std::abort();
      for (const auto& line : r.lines)
        if (line.size() > kMaxReplyLine) std::abort();
      (void)r.Summary();
      out.replies.push_back(r);
    }
    if (!out.failed && reader.buffered() > kMaxReplyLine) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 64 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Read(in, in.size() + 1);
  Outcome pieces = Read(in, chunk);
  if (whole.failed != pieces.failed || whole.replies.size() != pieces.replies.size()) std::abort();
  for (size_t i = 0; i < whole.replies.size(); ++i)
    if (whole.replies[i].code != pieces.replies[i].code || whole.replies[i].lines != pieces.replies[i].lines)
      std::abort();
  return 0;
}
