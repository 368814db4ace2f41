#include "internal/server/listeners.h"

#include <chrono>

#include "internal/sambaprint/sambaprint.h"

namespace zivudez::server {

http::ServerSettings MainListenerSettings() {
  http::ServerSettings settings;
  settings.read_header_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::seconds(120);
  settings.write_timeout = std::chrono::seconds(120);
  settings.idle_timeout = std::chrono::seconds(30);
  settings.max_header_bytes = 262144;
  return settings;
}

http::ServerSettings GatewayListenerSettings() {
  http::ServerSettings settings = MainListenerSettings();
  settings.conn_context = sambaprint::ConnContext;
  settings.idle_timeout = std::chrono::seconds(5);
  settings.max_header_bytes = 16384;
  return settings;
}

}  // namespace zivudez::server
