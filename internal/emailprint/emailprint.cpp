/*
 * Turns a raw mail message into its printable attachments by one recursive walk over the MIME
 * tree. Parse splits off the top header and hands it with the body to WalkPart, which descends
 * into multiparts and otherwise names, decodes and checks a leaf. All levels share one Walk, so
 * the count and size limits hold for the message as a whole. The first error ends the walk, and
 * the attachments found so far are dropped.
 */
#include "internal/emailprint/emailprint.h"

#include "platform/base/strings.h"
#include "platform/mime/read.h"

namespace zivudez::emailprint {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kUnnamed = "email-document";

const char* const kPrintable[] = {"application/pdf", "image/jpeg", "image/png"};

struct Walk {
  std::vector<Attachment> found;
  size_t total = 0;
};

// The file name of a leaf: the disposition's filename, else the type's
// name. `named` is false when it has none; an unusable name (too long,
// with CR, LF or NUL, not UTF-8, or an RFC 2231 value that cannot be
// decoded) is "email-document".
std::string FileName(const mime::Header& header, const mime::MediaType& type, bool* named) {
  auto pick = [&](const mime::MediaType& t, const std::string& param, std::string* out) {
    if (t.undecodable.count(param)) {
      *out = std::string(kUnnamed);
      // True here keeps an undecodable disposition name from falling back to the type's name.
      return true;
    }
    auto it = t.params.find(param);
    if (it == t.params.end() || it->second.empty()) return false;
    *out = it->second;
    return true;
  };
  std::string name;
  *named = false;
  auto disposition = mime::ParseMediaType(header.Get("Content-Disposition"));
  if (disposition && pick(*disposition, "filename", &name)) {
    *named = true;
  } else if (pick(type, "name", &name)) {
    *named = true;
  }
  if (!*named) return "";
  if (name.size() > kMaxName || base::HasLineBreakOrNul(name) ||
      !base::ValidUTF8(name)) {
    return std::string(kUnnamed);
  }
  return name;
}

// Looks at the leading bytes only. What is neither PDF nor JPEG is compared with the PNG
// signature, so the caller must already have limited `format` to the three types.
bool Matches(std::string_view format, std::string_view data) {
  if (format == "application/pdf") return base::HasPrefix(data, "%PDF-");
  if (format == "image/jpeg") return base::HasPrefix(data, "\xFF\xD8\xFF");
  return base::HasPrefix(data, std::string_view("\x89PNG\r\n\x1A\n", 8));
}

Status WalkPart(Walk& walk, const mime::Header& header, std::string_view body, int depth) {
  if (depth > kMaxDepth) return Error::New("MIME nesting too deep");
  auto type = mime::ParseMediaType(header.Get("Content-Type"));
  if (!type) return Error::New("invalid MIME type");

  if (base::HasPrefix(type->type, "multipart/")) {
    std::string boundary = type->Param("boundary");
    if (boundary.empty()) return Error::New("missing MIME boundary");
    ZV_ASSIGN(mime::MultipartReader parts, mime::MultipartReader::New(body, boundary));
    while (true) {
      ZV_ASSIGN(std::optional<mime::Part> part, parts.Next());
      if (!part) return {};
      ZV_TRY(WalkPart(walk, part->header, part->body, depth + 1));
    }
  }

  bool named = false;
  std::string name = FileName(header, *type, &named);
  // Leaving here, before the type and encoding checks, is what lets an unnamed leaf of another
  // type or encoding pass without refusing the message.
  if (!named) return {};
  bool printable = false;
  for (const char* f : kPrintable) printable = printable || type->type == f;
  if (!printable) return Error::New("only PDF, JPEG and PNG attachments are supported");

  // One byte beyond the limit is enough to see that it was passed, so a body yields at most 20 MiB
  // + 1 bytes.
  const size_t cap = kMaxDecodedTotal + 1;
  std::string encoding = base::ToLower(base::TrimSpace(header.Get("Content-Transfer-Encoding")));
  std::string data;
  if (encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary") {
    data.assign(body.substr(0, cap));
  } else if (encoding == "base64") {
    ZV_ASSIGN(data, mime::DecodeBase64(body, cap));
  } else if (encoding == "quoted-printable") {
    ZV_ASSIGN(data, mime::DecodeQuotedPrintable(body, cap));
  } else {
    return Error::New("unsupported MIME encoding");
  }
  walk.total += data.size();
  // The count is checked before the push: with ten held, the eleventh is refused. A part that
  // decodes to nothing gets the same message.
  if (data.empty() || walk.total > kMaxDecodedTotal || walk.found.size() >= kMaxAttachments) {
    return Error::New("maximum ten attachments and 20 MiB decoded total");
  }
  if (!Matches(type->type, data)) return Error::New("attachment MIME does not match content");
  walk.found.push_back({std::move(name), std::move(data), type->type});
  return {};
}

}  // namespace

Result<std::vector<Attachment>> Parse(std::string_view message) {
  std::string_view body;
  ZV_ASSIGN(mime::Header header, mime::ReadHeader(message, &body));
  Walk walk;
  ZV_TRY(WalkPart(walk, header, body, 0));
  if (walk.found.empty()) return Error::New("no supported attachments");
  return std::move(walk.found);
}

}  // namespace zivudez::emailprint
