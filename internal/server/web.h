// The console's files, compiled into the program from web/.
#pragma once

#include <string_view>

namespace zivudez::server::web {

struct File {
  std::string_view content_type;
  std::string_view data;
};

// The console page with its brand placeholders still in it.
std::string_view Page();
// A file served under /assets/ by its name ("app.js", "app.css"); null for
// any other name.
const File* Asset(std::string_view name);

}  // namespace zivudez::server::web
