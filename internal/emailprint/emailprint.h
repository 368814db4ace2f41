// The printable attachments of one incoming mail message: PDF, JPEG and PNG
// files whose content matches their declared type, or one error that
// refuses the whole message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::emailprint {

// One file found in the message.
struct Attachment {
  std::string Name;    // the part's file name, or "email-document" when unusable
  std::string Data;    // the decoded content
  std::string Format;  // "application/pdf", "image/jpeg" or "image/png"
};

// The largest raw message the intake takes (30 MiB); the gateway program
// refuses a larger one before sending it.
inline constexpr size_t kMaxMessage = 31457280;

// Limits per message.
inline constexpr size_t kMaxAttachments = 10;
inline constexpr size_t kMaxName = 200;  // bytes of an attachment's file name
inline constexpr size_t kMaxDecodedTotal = size_t{20} << 20;  // bytes of decoded attachments
inline constexpr int kMaxDepth = 5;                           // levels of nesting below the message

// The attachments of the raw message `message`, in the order they occur;
// never empty on success. Unnamed parts (texts, HTML, unnamed inline parts
// of any type) are skipped; a named part of another type, a mismatch of
// type and content, a malformed header, type or body, and the limits above
// refuse the whole message.
base::Result<std::vector<Attachment>> Parse(std::string_view message);

}  // namespace zivudez::emailprint
