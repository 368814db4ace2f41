/*
 * Builds the HTTP settings for two listeners by layering: the gateway's start as a full copy of
 * the main server's and then replace what differs. A value changed in the main settings therefore
 * reaches the gateway too, unless it is set again there, as the 120 second read and write timeouts
 * are not.
 */
#include "internal/server/listeners.h"

#include <chrono>

#include "internal/sambaprint/sambaprint.h"

namespace zivudez::server {

http::Header SecurityHeaders() {
  http::Header h;
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
        "form-action 'self'; frame-ancestors 'none'");
  return h;
}

http::ServerSettings MainListenerSettings() {
  http::ServerSettings settings;
  // The server's own refusals carry what the front end sets on every answer.
  settings.own_answer_header = SecurityHeaders();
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
  // The copy brings the browser security fields with it, so they are emptied here to keep them off
  // the gateway's own answers.
  settings.own_answer_header = http::Header();
  settings.idle_timeout = std::chrono::seconds(5);
  settings.max_header_bytes = 16384;
  return settings;
}

}  // namespace zivudez::server
