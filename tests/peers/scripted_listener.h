// The listening half the scripted peers share: a TCP socket on 127.0.0.1
// with a port of the system's choice, the context every conversation runs
// under, and the TLS server configuration of a certificate when one is
// given.
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::net {
class Stream;
class TLSServerConfig;
}  // namespace zivudez::net

namespace zivudez::peers {

class ScriptedListener {
 public:
  ScriptedListener() = default;
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;
  ~ScriptedListener();  // closes the socket: stop and join the users first

  // Listens; with `cert_file` (and `key_file`) set, ready for TLS by them.
  base::Status Open(const std::string& cert_file, const std::string& key_file);
  // Ends the context: Accept gives nullptr, reads and writes under it fail.
  void Stop();

  int port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  const base::Context& context() const { return ctx_; }

  // The next connection, under the context; nullptr once stopped.
  std::unique_ptr<net::Stream> Accept();
  // The TLS server handshake on `conn`, within 10 s; nullptr when it fails
  // or no certificate was given.
  std::unique_ptr<net::Stream> Handshake(std::unique_ptr<net::Stream> conn);

 private:
  int fd_ = -1;
  int port_ = 0;
  base::Context ctx_;
  base::CancelFunc stop_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
};

}  // namespace zivudez::peers
