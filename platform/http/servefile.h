// A file on disk as an HTTP answer: its type from the name, its length and
// modification time, a 304 for a matching If-Modified-Since and one byte
// range (206, or 416 when it lies outside the file) for a Range request.
#pragma once

#include <string>

#include "platform/http/handler.h"

namespace zivudez::http {

// Answers `req` with the regular file at `path`; 404 "404 page not found"
// when it cannot be opened as one. A Content-Type the caller set is kept;
// without one the type comes from the file name.
void ServeFile(Request& req, ResponseWriter& w, const std::string& path);

// The content type the file name's extension stands for;
// "application/octet-stream" for one it does not know.
std::string ContentTypeByName(std::string_view name);

// The time as an HTTP date ("Tue, 15 Dec 2026 06:09:40 GMT"), and back;
// -1 for a text that is not one.
std::string FormatHTTPDate(int64_t unix_seconds);
int64_t ParseHTTPDate(std::string_view text);

}  // namespace zivudez::http
