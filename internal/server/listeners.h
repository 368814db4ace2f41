// The HTTP settings of the daemon's two listeners, their handlers aside:
// the main server (HTTP or HTTPS) and the Samba gateway's Unix socket. The
// start-up serves with these, and so does the fuzz target of both.
#pragma once

#include "platform/http/server.h"

namespace zivudez::server {

// The five fields the front end's security wrapper sets on every answer.
http::Header SecurityHeaders();

// The main server's deadlines, its request-head limit (256 KiB) and the
// security fields on the server's own answers.
http::ServerSettings MainListenerSettings();

// The gateway's: a shorter idle wait, a 16 KiB request head, and the
// connection hook that records the peer's user id.
http::ServerSettings GatewayListenerSettings();

}  // namespace zivudez::server
