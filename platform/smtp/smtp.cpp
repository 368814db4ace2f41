/*
 * Speaks the client side of SMTP over one stream: it sends command lines, parses the replies and
 * turns unexpected codes into errors. Dial makes the connection, then the caller reads the
 * Greeting, may switch to TLS and authenticate, and sends Mail, Rcpt, Data and Message in that
 * order. A command goes out through send, and readReply feeds ReplyReader from the stream until a
 * whole reply is there. When the client's context ends, a callback shuts the socket down, which
 * wakes blocked reads and writes.
 */
#include "platform/smtp/smtp.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/strings.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace zivudez::smtp {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

namespace {

// Limits the whole summary, code included, and not just the server's text.
constexpr size_t kSummaryCap = 200;
constexpr size_t kReadChunk = 4096;

Error ProtocolError(std::string text) { return Error::New("smtp: " + std::move(text), Kind::kProtocol); }

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A command argument must not end the command line or smuggle another one.
bool SafeArgument(std::string_view s) { return !base::HasLineBreakOrNul(s); }

}  // namespace

// Control characters become '?', so server text cannot break a log line or message: code 550 with
// "No\tuser" gives "550 No?user".
std::string Reply::Summary() const {
  std::string text = std::to_string(code);
  if (!lines.empty() && !lines.front().empty()) {
    text += ' ';
    for (char c : lines.front()) {
      if (text.size() >= kSummaryCap) break;
      const auto u = static_cast<unsigned char>(c);
      text += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
  }
  return text;
}

// Gives an error, an empty optional when more bytes are needed, or one complete reply. Lines of an
// unfinished reply wait in pending_, so a reply may arrive in pieces of any size.
Result<std::optional<Reply>> ReplyReader::Next() {
  while (true) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      // Applies the limit to a line without its end as well; otherwise a server that never sends a
      // newline could grow the buffer without bound.
      if (buf_.size() - pos_ > kMaxReplyLine) return ProtocolError("reply line too long");
      // Used bytes are dropped only once no whole line is left, so a batch of replies is not
      // shifted after each line.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      return std::optional<Reply>();
    }
    if (nl + 1 - pos_ > kMaxReplyLine) return ProtocolError("reply line too long");
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    // Lines that end in a bare newline are accepted too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The code must lie between 100 and 599 and be followed by a space, a hyphen or nothing, so
    // "250OK" is refused.
    if (line.size() < 3 || !Digit(line[0]) || !Digit(line[1]) || !Digit(line[2]) || line[0] < '1' ||
        line[0] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      return ProtocolError("malformed reply line");
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!pending_.lines.empty() && pending_.code != code) return ProtocolError("reply codes differ within one reply");
    if (pending_.lines.size() >= kMaxReplyLines) return ProtocolError("reply has too many lines");
    pending_.code = code;
    // Copies the text out of the buffer, which a later call may shift. "250" and "250 " both give
    // an empty line.
    pending_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    if (line.size() == 3 || line[3] == ' ') {
      Reply reply = std::move(pending_);
      // A moved-from object has no promised content, so the reset keeps old lines out of the next
      // reply.
      pending_ = Reply();
      return std::optional<Reply>(std::move(reply));
    }
  }
}

void ReplyReader::Clear() {
  buf_.clear();
  pos_ = 0;
  pending_ = Reply();
}

// Puts a message into the form that follows DATA: CRLF line ends, a doubled dot at the start of a
// line, and the closing dot. "a\n.b" becomes "a\r\n..b\r\n.\r\n", and an empty message is just
// ".\r\n".
std::string DataForm(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // CRLF counts as one line end, while a lone CR or LF is turned into CRLF.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Shuts the socket down from the context's service thread the moment the
// client's context ends; the client detaches it before the socket goes.
struct Client::Shutter {
  // Held during Shutdown as well, so the client cannot detach and free the stream in the middle of
  // that call.
  std::mutex mu;
  net::Stream* raw = nullptr;
};

Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, base::TimePoint deadline,
                                             const std::string& host, int port, const Options& options) {
  std::unique_ptr<Client> c(new Client());
  auto [client_ctx, cancel] = base::WithDeadline(ctx, deadline);
  c->ctx_ = client_ctx;
  c->cancel_ = cancel;
  c->deadline_ = deadline;
  c->host_ = host;
  c->options_ = options;
  c->shutter_ = std::make_shared<Shutter>();
  net::Dialer dialer;
  dialer.resolver = options.resolver;
  Result<std::unique_ptr<net::Stream>> conn =
      dialer.DialTCP(c->ctx_, net::JoinHostPort(host, std::to_string(port)));
  if (!conn) return c->streamError(conn.error());
  c->stream_ = std::move(*conn);
  c->raw_ = c->stream_.get();
  c->attach();
  // The callback shares ownership of the Shutter and does not touch the client, so it may still
  // run while the client is being destroyed.
  c->stop_shutter_ = base::AfterFunc(c->ctx_, [shutter = c->shutter_] {
    std::lock_guard lock(shutter->mu);
    if (shutter->raw) shutter->raw->Shutdown();
  });
  return c;
}

Client::~Client() {
  // Detaching comes first, because cancel_ below ends the context and could otherwise set off a
  // shutdown of a stream about to be freed. The checks cover a client whose Dial failed halfway.
  if (shutter_) {
    std::lock_guard lock(shutter_->mu);
    shutter_->raw = nullptr;
  }
  if (stop_shutter_) stop_shutter_();
  if (cancel_) cancel_();
  stream_.reset();
}

// Called again after a TLS handshake: the new stream needs the context and deadline, while raw_
// still points to the socket stream beneath it.
void Client::attach() {
  stream_->SetContext(ctx_);
  stream_->SetDeadline(deadline_);
  std::lock_guard lock(shutter_->mu);
  shutter_->raw = raw_;
}

Error Client::streamError(const Error& err) const {
  // An operation woken by the shutter reports a closed stream; the reason
  // is the context's end.
  if (ctx_.Done()) return ctx_.Err();
  return err;
}

Status Client::handshake() {
  if (!stream_) return ProtocolError("connection closed");
  {
    // The handshake may drop the socket when it fails.
    std::lock_guard lock(shutter_->mu);
    shutter_->raw = nullptr;
  }
  net::TLSClientConfig config;
  config.server_name = host_;
  config.ca_files = options_.ca_files;
  Result<std::unique_ptr<net::Stream>> tls = net::TLSClientHandshake(config, std::move(stream_), ctx_, deadline_);
  if (!tls) {
    // The handshake took over the stream and may have destroyed it, so the pointer must not be
    // used again.
    raw_ = nullptr;
    return streamError(tls.error());
  }
  stream_ = std::move(*tls);
  attach();
  return base::Ok();
}

Status Client::send(std::string_view line) {
  if (!stream_) return ProtocolError("connection closed");
  std::string wire(line);
  wire += "\r\n";
  Status st = stream_->WriteAll(wire);
  // Overwrites the copy before the result is looked at, since the line may carry credentials.
  std::fill(wire.begin(), wire.end(), '\0');
  if (!st) return streamError(st.error());
  return base::Ok();
}

Result<Reply> Client::readReply() {
  if (!stream_) return ProtocolError("connection closed");
  char buf[kReadChunk];
  while (true) {
    // The reader is asked before the stream, because an earlier read may have brought more than
    // one reply; reading first could block with the answer already here.
    ZV_ASSIGN(std::optional<Reply> reply, reader_.Next());
    if (reply) return std::move(*reply);
    Result<size_t> n = stream_->Read(buf, sizeof buf);
    if (!n) return streamError(n.error());
    if (*n == 0) return streamError(ProtocolError("connection closed by the server"));
    reader_.Append(std::string_view(buf, *n));
  }
}

Result<Reply> Client::command(std::string_view line) {
  ZV_TRY(send(line));
  return readReply();
}

// The error carries the reply code as well as the text, so a caller can tell a temporary refusal
// (4xx) from a final one (5xx).
Status Client::expect(std::string_view what, const Reply& reply, std::initializer_list<int> codes) {
  if (std::find(codes.begin(), codes.end(), reply.code) != codes.end()) return base::Ok();
  return Error::New(fmt::format("smtp {}: {}", what, reply.Summary()), Kind::kProtocol, reply.code);
}

Status Client::TLSHandshake() { return handshake(); }

Status Client::Greeting() {
  ZV_ASSIGN(Reply reply, readReply());
  return expect("greeting", reply, {220});
}

Status Client::Hello() {
  ZV_ASSIGN(Reply ehlo, command("EHLO " + options_.hello_name));
  extensions_.clear();
  if (ehlo.code == 250) {
    // The first line is the server's greeting and not an extension. It is there in every reply,
    // since ReplyReader adds a line before it returns one.
    extensions_.assign(ehlo.lines.begin() + 1, ehlo.lines.end());
    greeted_ = true;
    return base::Ok();
  }
  // Any EHLO answer but 250 falls back to HELO, and the extension list stays empty.
  ZV_ASSIGN(Reply helo, command("HELO " + options_.hello_name));
  ZV_TRY(expect("HELO", helo, {250}));
  greeted_ = true;
  return base::Ok();
}

Status Client::ensureGreeted() { return greeted_ ? base::Ok() : Hello(); }

// Compares the part before the first space without regard to case, so "SIZE 1000" matches "size".
bool Client::Extension(std::string_view keyword) const {
  for (std::string_view line : extensions_) {
    if (base::EqualFold(line.substr(0, line.find(' ')), keyword)) return true;
  }
  return false;
}

// An absent keyword and one without parameters both give an empty string; Extension tells them
// apart.
std::string Client::ExtensionParams(std::string_view keyword) const {
  for (std::string_view line : extensions_) {
    const size_t space = line.find(' ');
    if (base::EqualFold(line.substr(0, space), keyword))
      return space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
  }
  return "";
}

Status Client::StartTLS() {
  ZV_TRY(ensureGreeted());
  ZV_ASSIGN(Reply reply, command("STARTTLS"));
  ZV_TRY(expect("STARTTLS", reply, {220}));
  // Nothing the server said in clear counts once TLS is up.
  reader_.Clear();
  extensions_.clear();
  greeted_ = false;
  ZV_TRY(handshake());
  // The server has to be greeted again over TLS, where it may offer other extensions, such as
  // AUTH.
  return Hello();
}

Status Client::Auth(std::string_view username, std::string_view password) {
  // NUL separates the fields of AUTH PLAIN, so one inside a name or password would shift them.
  if (username.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
    return Error::New("smtp AUTH: user name or password holds NUL");
  ZV_TRY(ensureGreeted());
  // The first field, the identity to act as, stays empty: user "u" with password "p" gives the
  // four bytes 0, 'u', 0, 'p'.
  std::string plain;
  plain += '\0';
  plain += username;
  plain += '\0';
  plain += password;
  std::string line = "AUTH PLAIN " + base::Base64Encode(plain);
  std::fill(plain.begin(), plain.end(), '\0');
  Result<Reply> reply = command(line);
  std::fill(line.begin(), line.end(), '\0');
  if (!reply) return reply.error();
  if (reply->code == 235) return base::Ok();
  // The refusal is stored before the farewell below, whose replies must not replace it.
  Status refused = expect("AUTH", *reply, {235});
  // Cancel whatever exchange the server thinks is open, then leave; the
  // answers to both change nothing.
  if (send("*")) {
    (void)readReply();
    if (send("QUIT")) (void)readReply();
  }
  return refused;
}

Status Client::Mail(std::string_view from) {
  if (!SafeArgument(from)) return Error::New("smtp MAIL: invalid sender");
  ZV_TRY(ensureGreeted());
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // Parameters are sent only if the server announced them; after a HELO there are none.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) line += " SMTPUTF8";
  ZV_ASSIGN(Reply reply, command(line));
  return expect("MAIL", reply, {250});
}

Status Client::Rcpt(std::string_view to) {
  // Relies on an earlier Mail for the greeting. Code 251, accepted below, means the server will
  // forward the message.
  if (!SafeArgument(to)) return Error::New("smtp RCPT: invalid recipient");
  ZV_ASSIGN(Reply reply, command("RCPT TO:<" + std::string(to) + ">"));
  return expect("RCPT", reply, {250, 251});
}

Status Client::Data() {
  ZV_ASSIGN(Reply reply, command("DATA"));
  ZV_TRY(expect("DATA", reply, {354}));
  // From 354 on the server takes what it receives as message text, so Message must come before any
  // other command.
  data_accepted_ = true;
  return base::Ok();
}

Status Client::Message(std::string_view message) {
  if (!stream_) return ProtocolError("connection closed");
  // DataForm appends the closing dot, so this write carries the whole message and the server's
  // verdict can be read straight after it.
  if (Status st = stream_->WriteAll(DataForm(message)); !st) return streamError(st.error());
  ZV_ASSIGN(Reply reply, readReply());
  return expect("end of data", reply, {250});
}

}  // namespace zivudez::smtp
