/*
 * Holds scripted SMTP conversations on one background thread, so a second client waits until the
 * first conversation ends. Each line is logged with its TLS state, then passed to the script,
 * whose action gives the reply and what follows it. Normal is the default script, and a custom one
 * can call it for lines it does not want to change. The mutex guards the logs and the connection
 * count, which callers receive as copies while the thread keeps adding to them.
 */
#include "tests/peers/smtp_script.h"

#include "platform/base/strings.h"
#include "platform/net/stream.h"

namespace zivudez::peers {

namespace {

// Compares a prefix without regard to case. substr stops at the end of a short line, so "EHL" is
// compared as three characters and does not match "EHLO".
bool Starts(const std::string& line, std::string_view command) {
  return base::EqualFold(std::string_view(line).substr(0, command.size()), command);
}

}  // namespace

SMTPAction ScriptedSMTP::Normal(const std::string& line, bool tls, const std::vector<std::string>& extensions) {
  if (Starts(line, "EHLO")) {
    std::vector<std::string> ext;
    for (const auto& e : extensions)
      if (!(tls && base::EqualFold(e, "STARTTLS"))) ext.push_back(e);
    if (tls) ext.push_back("AUTH PLAIN");
    std::string reply = ext.empty() ? "250 scripted\r\n" : "250-scripted\r\n";
    // Only the last line of a multi-line reply has a space after the code. With 8BITMIME and
    // STARTTLS the client gets "250-scripted", "250-8BITMIME", "250 STARTTLS".
    for (size_t i = 0; i < ext.size(); ++i) reply += (i + 1 == ext.size() ? "250 " : "250-") + ext[i] + "\r\n";
    return {reply};
  }
  if (Starts(line, "HELO")) return {"250 scripted\r\n"};
  if (Starts(line, "STARTTLS")) return {"220 go ahead\r\n", SMTPAction::kStartTLS};
  if (Starts(line, "AUTH")) return {"235 2.7.0 authenticated\r\n"};
  if (Starts(line, "MAIL") || Starts(line, "RCPT")) return {"250 ok\r\n"};
  if (Starts(line, "DATA")) return {"354 end with <CRLF>.<CRLF>\r\n"};
  if (line == ".") return {"250 queued\r\n"};
  if (Starts(line, "QUIT")) return {"221 bye\r\n", SMTPAction::kClose};
  if (line == "*") return {"501 cancelled\r\n"};
  return {"500 unknown command\r\n"};
}

base::Result<std::unique_ptr<ScriptedSMTP>> ScriptedSMTP::Start(Config config) {
  std::unique_ptr<ScriptedSMTP> s(new ScriptedSMTP());
  if (!config.script) config.script = [](const std::string& line, bool tls) { return Normal(line, tls); };
  ZV_TRY(s->listener_.Open(config.cert_file, config.key_file));
  s->config_ = std::move(config);
  s->thread_ = std::thread([raw = s.get()] { raw->Serve(); });
  return s;
}

ScriptedSMTP::~ScriptedSMTP() {
  // Serve leaves its loop only when Accept returns null, so the listener must be stopped before
  // the join.
  listener_.Stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<ScriptedSMTP::Line> ScriptedSMTP::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> ScriptedSMTP::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

int ScriptedSMTP::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

void ScriptedSMTP::Serve() {
  while (std::unique_ptr<net::Stream> conn = listener_.Accept()) {
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    Converse(std::move(conn));
  }
}

void ScriptedSMTP::Converse(std::unique_ptr<net::Stream> conn) {
  bool tls = false;
  // On a failed handshake conn is null, so a caller must return at once when this gives false.
  auto upgrade = [&]() -> bool {
    if (!listener_.tls()) return false;
    conn = listener_.Handshake(std::move(conn));
    tls = conn != nullptr;
    return tls;
  };
  if (config_.implicit_tls && !upgrade()) return;
  if (!config_.greeting.empty() && !conn->WriteAll(config_.greeting)) return;

  std::string buf;
  bool in_data = false;
  std::string data;
  char chunk[4096];
  while (true) {
    const size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      base::Result<size_t> n = conn->Read(chunk, sizeof chunk);
      if (!n || *n == 0) return;
      buf.append(chunk, *n);
      continue;
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_data) {
      // A lone dot ends the message; otherwise one leading dot is removed, so "..a" is stored as
      // ".a".
      if (line != ".") {
        data += std::string_view(line).substr(!line.empty() && line[0] == '.' ? 1 : 0);
        data += "\r\n";
        continue;
      }
      in_data = false;
      std::lock_guard lock(mu_);
      // Stored before the script is asked about ".", so a message the script then refuses is still
      // in Messages().
      messages_.push_back(std::move(data));
      data.clear();
    }
    {
      std::lock_guard lock(mu_);
      lines_.push_back({line, tls});
    }
    SMTPAction action = config_.script(line, tls);
    if (!action.reply.empty() && !conn->WriteAll(action.reply)) return;
    // The reply, not the command, switches to data mode: a script that refuses DATA keeps
    // receiving command lines.
    if (action.reply.rfind("354", 0) == 0) in_data = true;
    switch (action.then) {
      case SMTPAction::kContinue:
        break;
      case SMTPAction::kStartTLS:
        // Bytes that came in plaintext behind STARTTLS are dropped, or they would be recorded and
        // answered as if sent over TLS.
        buf.clear();
        if (!upgrade()) return;
        break;
      case SMTPAction::kClose:
        return;
      case SMTPAction::kSilence:
        while (true) {
          base::Result<size_t> n = conn->Read(chunk, sizeof chunk);
          if (!n || *n == 0) return;
        }
    }
  }
}

}  // namespace zivudez::peers
