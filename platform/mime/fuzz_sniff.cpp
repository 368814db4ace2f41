// Tells arbitrary bytes' type, whole and as a cut head, and checks what the
// answer promises: only the first kSniffBytes count, text is text bytes
// throughout what was looked at, and a cut head is text where the whole is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mime/sniff.h"

using zivudez::mime::kPlainText;
using zivudez::mime::kSniffBytes;
using zivudez::mime::PlainTextBytes;
using zivudez::mime::SniffDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = SniffDocument(input, true);
  const auto cut = SniffDocument(input, false);
  if (whole.type != cut.type) std::abort();
  if (whole.type == kPlainText && !PlainTextBytes(input.substr(0, kSniffBytes))) std::abort();
  if (whole.type == kPlainText && whole.utf8 && !cut.utf8) std::abort();
  if (size > kSniffBytes && SniffDocument(input.substr(0, kSniffBytes), false).type != whole.type) std::abort();
  if (whole.type != kPlainText && whole.utf8) std::abort();
  return 0;
}
