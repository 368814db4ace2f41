// An SMTP submission client on the platform's streams, dialer and TLS.
//
// The dialogue is offered stage by stage, so a caller can stop where it
// likes (a connection check stops after AUTH): Dial, the implicit-TLS
// handshake, the greeting, EHLO, STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA and
// the message. One deadline and the caller's context cover the whole
// client: every operation ends when either does, and the connection is shut
// at that moment. The client never sends QUIT except after a refused
// authentication; destroying it simply closes the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::net {
class Resolver;
class Stream;
}  // namespace zivudez::net

namespace zivudez::smtp {

// What the reader takes from a server: one reply line (CRLF included) and
// the lines of one reply. More is a protocol error.
inline constexpr size_t kMaxReplyLine = 1000;
inline constexpr size_t kMaxReplyLines = 100;

struct Reply {
  int code = 0;
  // The text of each line after the code and its separator.
  std::vector<std::string> lines;

  // "<code> <first line>", control bytes and overlong text cut, for errors.
  std::string Summary() const;
};

// Splits the bytes a server sends into replies. Lines end in CRLF (a bare
// LF is taken too); each starts with a three-digit code followed by "-"
// (more lines follow), a space or the line end; every line of a reply
// carries the same code.
class ReplyReader {
 public:
  // Bytes as they arrived.
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete reply; nullopt while more bytes are needed; a
  // protocol error for a malformed reply or one past the limits.
  base::Result<std::optional<Reply>> Next();
  // Drops everything buffered and any reply begun.
  void Clear();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  Reply pending_;
};

// The message in the SMTP data form: CRLF line ends (bare LF and CR become
// CRLF), a dot doubled at the start of a line, and the ending line of one
// dot.
std::string DataForm(std::string_view message);

struct Options {
  // Name resolution; null: the system resolver.
  std::shared_ptr<net::Resolver> resolver;
  // PEM files trusted beside the system store (tests).
  std::vector<std::string> ca_files;
  // The name given in EHLO and HELO.
  std::string hello_name = "localhost";
};

class Client {
 public:
  // Connects by TCP to `host` and `port` (an IPv6 literal without
  // brackets). The client lives under `ctx` and `deadline` from here on.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, base::TimePoint deadline,
                                                    const std::string& host, int port, const Options& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // TLS from the first byte: the handshake, verifying the host name.
  base::Status TLSHandshake();
  // The server's greeting, code 220.
  base::Status Greeting();
  // EHLO, and HELO when EHLO is refused. STARTTLS, Auth and Mail greet
  // first when nothing was greeted yet.
  base::Status Hello();
  bool Greeted() const { return greeted_; }
  // Whether the last EHLO announced `keyword` (letter case ignored), and
  // the parameters it gave ("PLAIN LOGIN" for AUTH).
  bool Extension(std::string_view keyword) const;
  std::string ExtensionParams(std::string_view keyword) const;
  // STARTTLS (220), the handshake, then EHLO again. Whatever the server
  // sent in clear after its answer is dropped, and so are the extensions
  // it announced before.
  base::Status StartTLS();
  // AUTH PLAIN with an initial response and an empty authorisation
  // identity; 235 is success. On a refusal or a challenge the exchange is
  // cancelled with "*" and QUIT is sent; their answers are not judged.
  base::Status Auth(std::string_view username, std::string_view password);
  // MAIL FROM with BODY=8BITMIME and SMTPUTF8 when announced.
  base::Status Mail(std::string_view from);
  // RCPT TO, 250 or 251.
  base::Status Rcpt(std::string_view to);
  // DATA, 354. From its acceptance on the message may be delivered.
  base::Status Data();
  bool DataAccepted() const { return data_accepted_; }
  // The message in the data form, then the server's 250.
  base::Status Message(std::string_view message);

 private:
  Client() = default;
  struct Shutter;

  base::Status send(std::string_view line);
  base::Result<Reply> readReply();
  base::Result<Reply> command(std::string_view line);
  base::Status expect(std::string_view what, const Reply& reply, std::initializer_list<int> codes);
  base::Status ensureGreeted();
  base::Error streamError(const base::Error& err) const;
  void attach();
  base::Status handshake();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TimePoint deadline_{};
  std::string host_;
  Options options_;
  std::unique_ptr<net::Stream> stream_;
  net::Stream* raw_ = nullptr;  // the socket under any TLS layer
  std::shared_ptr<Shutter> shutter_;
  std::function<bool()> stop_shutter_;
  ReplyReader reader_;
  std::vector<std::string> extensions_;  // the EHLO lines after the first
  bool greeted_ = false;
  bool data_accepted_ = false;
};

}  // namespace zivudez::smtp
