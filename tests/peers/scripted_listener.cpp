/*
 * Opens a loopback socket and hands out its connections, either plain or after a TLS handshake,
 * all under one cancellable context. Open must succeed first, since it creates the socket and that
 * context; Stop only cancels the context, and the descriptor stays open until the destructor.
 */
#include "tests/peers/scripted_listener.h"

#include <unistd.h>

#include <chrono>

#include "platform/net/dial.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"

namespace zivudez::peers {

ScriptedListener::~ScriptedListener() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

base::Status ScriptedListener::Open(const std::string& cert_file, const std::string& key_file) {
  if (!cert_file.empty()) {
    ZV_ASSIGN(tls_, net::TLSServerConfig::Load(cert_file, key_file));
  }
  ZV_ASSIGN(fd_, net::ListenTCP("127.0.0.1:0"));
  const std::string addr = net::SocketAddress(fd_);
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::tie(ctx_, stop_) = base::WithCancel(base::Background());
  return base::Ok();
}

void ScriptedListener::Stop() {
  if (stop_) stop_();
}

std::unique_ptr<net::Stream> ScriptedListener::Accept() {
  while (!ctx_.Done()) {
    base::Result<std::unique_ptr<net::Stream>> conn = net::Accept(fd_, ctx_);
    // A failed accept is retried until the context is done.
    if (!conn) continue;
    (*conn)->SetContext(ctx_);
    return std::move(*conn);
  }
  return nullptr;
}

std::unique_ptr<net::Stream> ScriptedListener::Handshake(std::unique_ptr<net::Stream> conn) {
  if (!tls_) return nullptr;
  auto up = net::TLSServerHandshake(*tls_, std::move(conn), ctx_, base::Clock::now() + std::chrono::seconds(60));
  if (!up) return nullptr;
  (*up)->SetContext(ctx_);
  return std::move(*up);
}

}  // namespace zivudez::peers
