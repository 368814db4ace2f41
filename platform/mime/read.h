// Reading mail: the header block, media-type values with their parameters
// (RFC 2231 continuations and charsets included), multipart bodies and the
// base64 and quoted-printable transfer encodings.
//
// Everything works on a message held in memory: header values, part
// headers and part bodies are views into the caller's bytes, and only
// decoded content and unfolded or decoded texts are copied. Every function
// runs in time linear in its input. The readers are strict: what a lenient
// mail reader would guess at (a missing line end, a stray byte, a missing
// closing delimiter) is an error here.
//
//   std::string_view body;
//   ZV_ASSIGN(mime::Header header, mime::ReadHeader(message, &body));
//   ZV_ASSIGN(mime::MediaType type, mime::ParseMediaType(header.Get("Content-Type")));
//   ZV_ASSIGN(mime::MultipartReader parts, mime::MultipartReader::New(body, type.params["boundary"]));
//   while (true) { ZV_ASSIGN(std::optional<mime::Part> part, parts.Next()); if (!part) break; ... }
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::mime {

// One header block. Field names keep their spelling; lookups ignore ASCII
// case and find the first field of a name.
class Header {
 public:
  // The first value of `name` with its continuation lines unfolded, "" when
  // absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t size() const { return fields_.size(); }

  void Add(std::string_view name, std::string value) { fields_.emplace_back(name, std::move(value)); }

 private:
  std::vector<std::pair<std::string_view, std::string>> fields_;
};

// Reads the header block at the start of `text`: lines that end in CRLF or
// LF, up to and including the empty line. A line that begins with white
// space continues the field before it (the line break and the leading
// white space become one space); such a line first in the block, a line
// without a colon, a field name that is empty or holds anything but
// printable ASCII, a NUL byte or a CR that does not end a line are errors.
// A block that reaches the end of `text` without its empty line ends
// there, unless it is empty. On success *body views the rest of `text`.
base::Result<Header> ReadHeader(std::string_view text, std::string_view* body);

// A media type ("type/subtype", or a bare token such as a disposition)
// with its parameters.
struct MediaType {
  std::string type;                          // lower case
  std::map<std::string, std::string> params; // names lower case, values decoded
  // Parameters given in RFC 2231 form whose value could not be decoded
  // (bad percent escapes, an unknown charset, bytes invalid in it); they
  // have no entry in `params`.
  std::set<std::string> undecodable;

  // The parameter's value, "" when absent.
  std::string Param(const std::string& name) const;
};

// Parses a Content-Type or Content-Disposition value: a token, optionally
// "/" and a second token, then "; name=value" parameters whose values are
// tokens or quoted strings. Parameter names compare in lower case; a name
// given twice is an error. RFC 2231 values ("name*=charset'lang'%XX",
// "name*0=", "name*1*=") are joined and decoded to UTF-8 (glibc iconv for
// charsets other than UTF-8 and US-ASCII); an extended value takes
// precedence over a plain one of the same name. An empty value is an error.
base::Result<MediaType> ParseMediaType(std::string_view value);

// One part of a multipart body: its header block and its content, both
// views into the multipart body.
struct Part {
  Header header;
  std::string_view body;
};

// Reads the parts of a multipart body with `boundary` (1 to 70 bytes).
// The first delimiter line ("--" boundary, optional spaces or tabs, line
// end) fixes the line ends: CRLF when it ends in CRLF, else LF, and every
// later delimiter must be preceded by that line end. A body without the
// closing delimiter ("--" boundary "--") is an error, as is a part whose
// header block is malformed. The preamble and the epilogue are ignored.
class MultipartReader {
 public:
  static base::Result<MultipartReader> New(std::string_view body, std::string_view boundary);
  // The next part, nullopt after the last one.
  base::Result<std::optional<Part>> Next();

 private:
  MultipartReader() = default;
  std::string delimiter_;   // line end, "--", boundary
  std::string_view rest_;   // from the start of the next part's header
  bool done_ = false;
};

// Decodes standard base64 (RFC 4648 alphabet with "=" padding). CR and LF
// are skipped anywhere; any other byte outside the alphabet, missing or
// misplaced padding and data after the padding are errors. Unused bits of
// the last group are not judged. Stops once `limit` bytes are out (later
// input is not examined).
base::Result<std::string> DecodeBase64(std::string_view text, size_t limit);

// Decodes quoted-printable: "=XX" in either case, "=" at a line end (with
// optional spaces or tabs before the line end) as a soft break, spaces and
// tabs before a hard line end dropped. Control bytes other than TAB, CR
// and LF, and "=" followed by anything else are errors. Stops once `limit`
// bytes are out.
base::Result<std::string> DecodeQuotedPrintable(std::string_view text, size_t limit);

}  // namespace zivudez::mime
