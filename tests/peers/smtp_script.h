// A scripted SMTP server on 127.0.0.1 for the answers a real server will
// not give on demand: a refused STARTTLS, no AUTH after TLS, a challenge, a
// refused EHLO, a close after 354, a refusal after the data, silence. It
// serves one connection at a time, records every line it receives (and
// whether it came over TLS) and every message, and stops with its
// connection when the object goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tests/peers/scripted_listener.h"

namespace zivudez::peers {

struct SMTPAction {
  // The bytes to write back, CRLF included; may be empty.
  std::string reply;
  enum Then { kContinue, kStartTLS, kClose, kSilence };
  // After the reply: go on, run the TLS server handshake, close the
  // connection, or read nothing more and say nothing until the client goes.
  Then then = kContinue;
};

class ScriptedSMTP {
 public:
  // Called with each command line (CRLF removed) and, after the data of a
  // message, with "." ; `tls` tells whether TLS is up.
  using Script = std::function<SMTPAction(const std::string& line, bool tls)>;

  struct Config {
    std::string greeting = "220 scripted ESMTP\r\n";  // "" : no greeting at all
    bool implicit_tls = false;
    std::string cert_file;  // for STARTTLS and implicit TLS
    std::string key_file;
    Script script;  // null: Normal()
  };

  // The answers of a well-behaved server announcing `extensions` (after
  // TLS also AUTH PLAIN): EHLO, STARTTLS, AUTH (235), MAIL, RCPT, DATA,
  // the end of the data, "*" (501) and QUIT (221, then close).
  static SMTPAction Normal(const std::string& line, bool tls, const std::vector<std::string>& extensions = {
                                                                  "8BITMIME", "SMTPUTF8", "STARTTLS"});

  static base::Result<std::unique_ptr<ScriptedSMTP>> Start(Config config);
  ~ScriptedSMTP();

  int port() const { return listener_.port(); }

  struct Line {
    std::string text;
    bool tls = false;
  };
  std::vector<Line> Lines();
  std::vector<std::string> Messages();
  int Connections();

 private:
  ScriptedSMTP() = default;
  void Serve();
  void Converse(std::unique_ptr<net::Stream> conn);

  Config config_;
  ScriptedListener listener_;
  std::mutex mu_;
  std::vector<Line> lines_;
  std::vector<std::string> messages_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace zivudez::peers
