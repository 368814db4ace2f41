/*
 * Serves one FTP control connection from greeting to close. Run waits for its turn, then Serve
 * greets and loops over ReadCommand and Dispatch, which finds the handler in a command table. PASV
 * or EPSV opens a listener; the transfer command after it goes through CmdOpen or CmdList to
 * RunTransfer, which accepts the client there, moves the bytes with Receive or Send and sends the
 * final reply. The wait for data also polls the control connection, so ABOR can end a transfer
 * while other commands queue for the main loop. Handlers share the session's state, so order
 * matters: AUTH before USER, PBSZ before PROT, RNFR right before RNTO.
 */
#include "platform/ftp/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "platform/net/tls.h"

namespace zivudez::ftp::internal {

using base::Clock;
using base::Error;
using base::Result;
using base::Status;

namespace {

// Holds 16 full TLS records of 16 KiB. Receive gathers records here so that the driver gets fewer,
// larger writes.
constexpr size_t kDataBuffer = 256 * 1024;
// Passive ports a session may hold and give up with no transfer command
// for them: past that it gets no more, so that sessions asking again and
// again keep no part of the range busy.
constexpr int kMaxUnusedPassive = 2;
// How long a finished data connection waits for the client's side to close.
constexpr base::Duration kDataLinger = std::chrono::seconds(2);

// An IPv4-mapped IPv6 address becomes the IPv4 address it maps.
void Unmap(sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET6) return;
  auto in6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  // The IPv4 address sits in bytes 12 to 15 of the 16-byte mapped form.
  std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  // Cleared first, so that nothing of the longer IPv6 structure is left behind the shorter IPv4
  // one.
  ss = {};
  std::memcpy(&ss, &in, sizeof in);
}

// A family other than IPv4 is measured as IPv6, so callers pass only addresses of these two
// families.
socklen_t SockaddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Gives the address without its port, or an empty text for another family. OpenData compares two
// such texts, so both addresses must have gone through Unmap first: otherwise one client could
// show up in two spellings.
std::string IPText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The IPv4 address of a text that is one, or an IPv4-mapped IPv6 address.
std::optional<in_addr> ParseIPv4(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return v4;
  }
  return std::nullopt;
}

// The largest TLS record's text.
constexpr size_t kTLSRecord = 16 * 1024;

// Data waits on the descriptor now.
bool Readable(int fd) {
  // A zero time-out makes this a look, not a wait. On a listener it means a connection can be
  // accepted; on a data connection an end or an error counts as well. A failing poll counts as
  // nothing waiting.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// These errors get reply 550 whatever code the caller of ReplyFileError chose for the rest.
bool IsFileError(const Error& err) { return err.Is(ErrPermission) || err.Is(ErrNotExist); }

// Reply text from outside (the driver's, a client's name) on one line.
std::string OneLine(std::string_view text) {
  // A line break inside a reply would end it early, and the client would take the remainder for
  // another reply. Characters are replaced one for one, so "a\r\nb" becomes "a", two spaces, "b".
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Fourteen digits in UTC, with fractions of a second dropped; the form MDTM and the modify fact
// use.
std::string FactTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The root and only directory: "/", ".", "", and any spelling that
// resolves to it ("/./", "..", "//").
bool IsRoot(std::string_view path) {
  // Counts how deep the path ends, without asking whether its parts exist. "a/.." goes 1, 0 and is
  // the root; "a/../b" goes 1, 0, 1 and is not. A ".." at depth 0 stays there, as it does at a
  // real root.
  int depth = 0;
  size_t i = 0;
  // The "<=" lets an empty path run once with an empty part. It also allows for a trailing slash,
  // after which i equals the size and substr still accepts it.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      depth = std::max(0, depth - 1);
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = slash + 1;
  }
  return depth == 0;
}

// Takes plain digits only, with no sign or blanks, and leaves out untouched on failure. Eighteen
// digits give at most 10^18 - 1, which fits int64_t, so the sum below cannot overflow.
bool ParseOffset(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string PeerIP(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "";
  Unmap(peer);
  return IPText(peer);
}

Session::Session(uint64_t id, Driver& driver, std::unique_ptr<net::Stream> control, const base::Context& parent,
                 const std::function<void(std::string_view)>* log)
    : id_(id), driver_(driver), log_(log), control_(std::move(control)) {
  // The session's own context, handed to the control stream, the data streams and the TLS
  // handshakes, and polled by WaitData. Run cancels it as its last step.
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  control_->SetContext(ctx_);
  int fd = control_->fd();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);  // ABOR sent as urgent data stays in line
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // peer_ip_ has no port, since a data connection from the same client comes from another one;
  // remote_ serves the log lines.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    Unmap(peer);
    peer_ip_ = IPText(peer);
    remote_ = net::FormatSockaddr(&peer, SockaddrLen(peer));
  }
  // getpeername may have changed len, so it is set again. local_ is later the pattern for passive
  // listeners: unmapping it gives an IPv4 client on a dual-stack socket an IPv4 listener, and with
  // it PASV.
  len = sizeof local_;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &len) == 0) Unmap(local_);
}

// Run has already closed and dropped control_ when it was called; the check covers both that case
// and a session that was never run.
Session::~Session() {
  ClosePassive();
  if (control_) control_->Close();
}

// Refused until the control connection is under TLS, because PROT P cannot be set without it. Once
// accepted, nothing here takes it back, and a later transfer without PROT P gets 521.
Status Session::RequireTLS() {
  if (!control_tls_.load()) return Error::New("TLS is not in use on the control connection");
  require_tls_.store(true);
  return base::Ok();
}

void Session::Log(std::string_view what) {
  if (log_ && *log_) (*log_)(fmt::format("ftp: session {} ({}): {}", id_, remote_, what));
}

// Exceptions from the wait, the driver or a handler end this session alone and do not leave the
// function. The clean-up below runs on every path, so ClientDisconnected is called even when Serve
// returned before ClientConnected.
void Session::Run(const std::function<void()>& wait_turn) {
  try {
    wait_turn();
    Serve();
  } catch (const std::exception& e) {
    Log(std::string("ended by an exception: ") + e.what());
  } catch (...) {
    Log("ended by an exception");
  }
  // Whatever is left of a transfer goes before the driver hears of the end.
  ClosePassive();
  // The file system is dropped before the callback, while control_ stays open until after it.
  fs_.reset();
  try {
    driver_.ClientDisconnected(*this);
  } catch (...) {
    Log("disconnect callback threw");
  }
  if (control_) {
    control_->Close();
    control_.reset();
  }
  cancel_();
}

// On failure settings_ keeps its previous values. Only Serve acts on the result; the handlers that
// call this go on with the settings they had.
bool Session::RefreshSettings() {
  auto settings = driver_.GetSettings();
  if (!settings) {
    Log("settings: " + settings.error().message());
    return false;
  }
  settings_ = std::move(*settings);
  return true;
}

void Session::Serve() {
  // Stopped while waiting for its turn: ends with no greeting.
  if (ctx_.Done()) return;
  if (!RefreshSettings()) {
    Reply(421, "Service not available");
    return;
  }
  auto greeting = driver_.ClientConnected(*this);
  if (!greeting) {
    Reply(421, OneLine(greeting.error().message()));
    return;
  }
  if (!Reply(220, OneLine(*greeting))) return;
  // closing_ is set by QUIT, a failed reply, a failed control handshake or a control connection
  // lost during a transfer. The command in hand finishes first, and queued ones are then not run.
  while (!closing_) {
    Command cmd;
    switch (ReadCommand(cmd)) {
      case ReadResult::kCommand:
        Dispatch(cmd);
        break;
      case ReadResult::kTimeout:
        Reply(421, "Idle time-out, closing the control connection");
        return;
      case ReadResult::kTooLong:
        Reply(500, "Command line too long");
        return;
      case ReadResult::kClosed:
        // Stopped or evicted: say so while the connection still takes it.
        if (ctx_.Done()) Reply(421, "Service closing the control connection");
        return;
    }
  }
}

// Commands that came in during a transfer are served first, since they were sent before whatever
// reader_ still holds. The reader's state is checked before reading, so several commands that
// arrived in one read are answered without waiting for more bytes.
Session::ReadResult Session::ReadCommand(Command& out) {
  if (!queued_.empty()) {
    out = std::move(queued_.front());
    queued_.pop_front();
    return ReadResult::kCommand;
  }
  // The whole line must arrive within the idle time-out: a client that
  // trickles bytes gains nothing. A passive port's time may end first.
  const base::TimePoint idle_deadline = Clock::now() + settings_.idle_timeout;
  while (true) {
    switch (reader_.state()) {
      case CommandReader::State::kReady:
        out = reader_.Take();
        return ReadResult::kCommand;
      case CommandReader::State::kTooLong:
        return ReadResult::kTooLong;
      case CommandReader::State::kNeedMore:
        break;
    }
    // The read wakes at whichever deadline comes first. With 300 s idle and 30 s passive, it wakes
    // at 30 s to let ExpirePassive see to the port, then waits on for the remaining 270 s, because
    // idle_deadline is not moved.
    const bool passive_first = pasv_fd_ >= 0 && pasv_deadline_ < idle_deadline;
    control_->SetReadDeadline(passive_first ? pasv_deadline_ : idle_deadline);
    auto n = control_->Read(line_buf_, sizeof line_buf_);
    if (!n && passive_first && n.error().Is(net::ErrIOTimeout)) {
      ExpirePassive();
      continue;
    }
    if (!n) return n.error().Is(net::ErrIOTimeout) ? ReadResult::kTimeout : ReadResult::kClosed;
    if (*n == 0) return ReadResult::kClosed;
    reader_.Feed(std::string_view(line_buf_, *n));
  }
}

bool Session::Reply(int code, std::string_view text) { return ReplyLines(code, {std::string(text)}); }

// One line: "code text". Several: "code-first", the middle ones as given
// (each begins with a space), "code last".
bool Session::ReplyLines(int code, const std::vector<std::string>& lines) {
  // For code 211 and the lines "Features:", " EPSV", "End" this sends "211-Features:", " EPSV" and
  // "211 End". The lines go out as given, so outside text must pass through OneLine before it gets
  // here.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    if (i == 0) {
      // A single line is both first and last and takes the space, which tells the client that the
      // reply is complete.
      out += fmt::format("{}{}{}\r\n", code, last ? ' ' : '-', lines[i]);
    } else if (last) {
      out += fmt::format("{} {}\r\n", code, lines[i]);
    } else {
      out += lines[i] + "\r\n";
    }
  }
  // Keeps a client that stops reading its replies from holding the session longer than the idle
  // time-out.
  control_->SetWriteDeadline(Clock::now() + settings_.idle_timeout);
  if (!control_->WriteAll(out)) {
    // Lets handlers ignore the result: Serve's loop ends after the current command anyway.
    closing_ = true;
    return false;
  }
  return true;
}

// A missing file is 550 everywhere, while another error is 550 for a command such as MKD but 451
// once a transfer has run.
void Session::ReplyFileError(const Error& err, int other_code) {
  Reply(IsFileError(err) ? 550 : other_code, OneLine(err.message()));
}

// Mandatory mode counts only when the control connection is under TLS, as PROT P cannot be set
// otherwise. RunTransfer asks this for each transfer, so a change of settings applies from the
// next one.
bool Session::TLSRequiredForData() const {
  return require_tls_.load() || (settings_.tls == TLSMode::kMandatory && control_tls_.load());
}

// One command of the set served: whether it needs a signed-in user, what
// state of the command before it survives it, and its handler. Commands not
// in the table are answered 502, among them unique stores (STOU), site
// commands, setting times (MFMT, MFCT, MFF) and server status (STAT).
struct Session::CommandSpec {
  // Dispatch clears whatever a command does not keep. The two states exclude each other: a command
  // that keeps the REST offset drops the rename source, and the other way round.
  enum class Keeps {
    kNothing,
    kRestMarker,    // prepares the transfer a REST marker is for
    kRenameSource,  // RNFR holds for the command right after it
  };
  // Compared exactly, so a command must arrive in the capitals used in the table.
  std::string_view verb;
  bool sign_in;
  Keeps keeps;
  // A plain function pointer, so handlers are lambdas without captures and get the session as an
  // argument.
  void (*handle)(Session& session, const Command& cmd);
};

const Session::CommandSpec* Session::FindCommand(std::string_view verb) {
  using Keeps = CommandSpec::Keeps;
  constexpr Keeps kNothing = Keeps::kNothing, kRest = Keeps::kRestMarker, kRename = Keeps::kRenameSource;
  constexpr bool kOpen = false, kSignedIn = true;
  using Handler = void (*)(Session&, const Command&);
  constexpr Handler kActiveMode = [](Session& s, const Command&) {
    s.Reply(502, "Active mode is disabled; use PASV or EPSV");
  };
  constexpr Handler kCurrentDirectory = [](Session& s, const Command&) {
    s.Reply(257, "\"/\" is the current directory");
  };
  // Static, because FindCommand returns a pointer into the table that must outlive the call.
  static constexpr CommandSpec kCommands[] = {
      // Before sign-in.
      {"QUIT", kOpen, kNothing,
       [](Session& s, const Command&) {
         s.Reply(221, "Goodbye");
         s.closing_ = true;
       }},
      {"NOOP", kOpen, kNothing, [](Session& s, const Command&) { s.Reply(200, "OK"); }},
      {"SYST", kOpen, kNothing, [](Session& s, const Command&) { s.Reply(215, "UNIX Type: L8"); }},
      {"FEAT", kOpen, kNothing, [](Session& s, const Command&) { s.CmdFeat(); }},
      {"OPTS", kOpen, kNothing, [](Session& s, const Command& c) { s.CmdOpts(c); }},
      {"AUTH", kOpen, kNothing, [](Session& s, const Command& c) { s.CmdAuth(c); }},
      {"PBSZ", kOpen, kNothing, [](Session& s, const Command& c) { s.CmdPbsz(c); }},
      {"PROT", kOpen, kNothing, [](Session& s, const Command& c) { s.CmdProt(c); }},
      {"CCC", kOpen, kNothing, [](Session& s, const Command&) { s.Reply(534, "CCC is not allowed"); }},
      {"USER", kOpen, kNothing, [](Session& s, const Command& c) { s.CmdUser(c); }},
      {"PASS", kOpen, kNothing, [](Session& s, const Command& c) { s.CmdPass(c); }},
      {"ABOR", kOpen, kNothing,
       [](Session& s, const Command&) {
         // An ABOR read while a transfer runs is taken by ControlAborts and does not come here.
         // This one gives up a waiting passive port, which then counts as unused.
         s.ClosePassive();
         s.Reply(225, "No transfer to abort");
       }},
      // Active mode is refused whoever asks.
      {"PORT", kOpen, kNothing, kActiveMode},
      {"EPRT", kOpen, kNothing, kActiveMode},
      {"LPRT", kOpen, kNothing, kActiveMode},
      // After sign-in.
      {"TYPE", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdType(c); }},
      {"MODE", kSignedIn, kNothing,
       [](Session& s, const Command& c) {
         c.arg == "S" || c.arg == "s" ? s.Reply(200, "Mode set to S") : s.Reply(504, "Only stream mode is supported");
       }},
      {"STRU", kSignedIn, kNothing,
       [](Session& s, const Command& c) {
         c.arg == "F" || c.arg == "f" ? s.Reply(200, "Structure set to F")
                                      : s.Reply(504, "Only file structure is supported");
       }},
      {"ALLO", kSignedIn, kNothing, [](Session& s, const Command&) { s.Reply(202, "No storage allocation necessary"); }},
      {"PWD", kSignedIn, kNothing, kCurrentDirectory},
      {"XPWD", kSignedIn, kNothing, kCurrentDirectory},
      {"CWD", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdCwd(c.arg); }},
      {"CDUP", kSignedIn, kNothing, [](Session& s, const Command&) { s.CmdCwd(".."); }},
      {"XCUP", kSignedIn, kNothing, [](Session& s, const Command&) { s.CmdCwd(".."); }},
      {"MKD", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdMkd(c); }},
      {"XMKD", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdMkd(c); }},
      {"RMD", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdRemove(c); }},
      {"XRMD", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdRemove(c); }},
      {"DELE", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdRemove(c); }},
      {"PASV", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdPassive(c, false); }},
      {"EPSV", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdPassive(c, true); }},
      {"REST", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdRest(c); }},
      {"STOR", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdOpen(c); }},
      {"APPE", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdOpen(c); }},
      {"RETR", kSignedIn, kRest, [](Session& s, const Command& c) { s.CmdOpen(c); }},
      {"LIST", kSignedIn, kNothing, [](Session& s, const Command&) { s.CmdList(); }},
      {"NLST", kSignedIn, kNothing, [](Session& s, const Command&) { s.CmdList(); }},
      {"MLSD", kSignedIn, kNothing, [](Session& s, const Command&) { s.CmdList(); }},
      {"MLST", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdMlst(c); }},
      {"SIZE", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdStat(c); }},
      {"MDTM", kSignedIn, kNothing, [](Session& s, const Command& c) { s.CmdStat(c); }},
      {"RNFR", kSignedIn, kRename, [](Session& s, const Command& c) { s.CmdRnfr(c); }},
      {"RNTO", kSignedIn, kRename, [](Session& s, const Command& c) { s.CmdRnto(c); }},
  };
  for (const CommandSpec& spec : kCommands) {
    if (spec.verb == verb) return &spec;
  }
  return nullptr;
}

void Session::Dispatch(const Command& cmd) {
  const CommandSpec* spec = FindCommand(cmd.verb);
  // An unknown command keeps nothing. State is cleared before the checks below, so even a refused
  // command has this effect: RNFR, NOOP, RNTO ends in 503, while REST, PASV, RETR keeps the
  // offset.
  const CommandSpec::Keeps keeps = spec == nullptr ? CommandSpec::Keeps::kNothing : spec->keeps;
  if (keeps != CommandSpec::Keeps::kRenameSource) rename_from_.reset();
  if (keeps != CommandSpec::Keeps::kRestMarker) rest_ = 0;
  if (!cmd.valid) return (void)Reply(500, "Syntax error, command unrecognized");
  if (cmd.verb.empty()) return (void)Reply(500, "Empty command");
  if (spec == nullptr) return (void)Reply(502, "Command not implemented");
  // Handlers of signed-in commands use fs_ without checking it, so this test has to come before
  // them.
  if (spec->sign_in && (!signed_in_.load() || !fs_)) return (void)Reply(530, "Please sign in with USER and PASS");
  spec->handle(*this, cmd);
}

void Session::CmdMkd(const Command& cmd) {
  Status st = fs_->Mkdir(cmd.arg);
  if (!st) return ReplyFileError(st.error(), 550);
  // Quotes inside the quoted name are doubled so that the client can find its end: a"b is sent as
  // "a""b".
  std::string quoted;
  for (char c : OneLine(cmd.arg)) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  Reply(257, "\"" + quoted + "\" created");
}

// Files and directories go to the same Remove of the driver's file system; the verb changes only
// the success text.
void Session::CmdRemove(const Command& cmd) {
  Status st = fs_->Remove(cmd.arg);
  if (!st) return ReplyFileError(st.error(), 550);
  Reply(250, cmd.verb == "DELE" ? "File deleted" : "Directory removed");
}

void Session::CmdFeat() {
  // Read again so that the list of features follows the current resume setting.
  RefreshSettings();
  std::vector<std::string> lines = {"Features:"};
  if (driver_.GetTLSConfig()) {
    lines.insert(lines.end(), {" AUTH TLS", " PBSZ", " PROT"});
  }
  lines.insert(lines.end(), {" EPSV", " PASV", " MDTM", " SIZE"});
  if (settings_.resume) lines.push_back(" REST STREAM");
  lines.insert(lines.end(), {" MLST type*;size*;modify*;", " UTF8", "End"});
  ReplyLines(211, lines);
}

void Session::CmdOpts(const Command& cmd) {
  std::string arg = cmd.arg;
  // The unsigned char parameter matters: toupper is undefined for negative values, which bytes of
  // UTF-8 text can be where char is signed.
  std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::toupper(c); });
  if (arg == "UTF8" || arg == "UTF8 ON" || arg == "UTF-8" || arg == "UTF-8 ON") {
    return (void)Reply(200, "Always in UTF8 mode");
  }
  // A prefix test: whatever facts the client lists are accepted but not stored, and CmdMlst sends
  // the same ones regardless.
  if (arg.rfind("MLST", 0) == 0) return (void)Reply(200, "MLST OPTS type;size;modify;");
  Reply(501, "Option not understood");
}

// Moves the control connection to TLS. The checks come before the 234, because after that reply
// the client begins its handshake and no plain-text answer can follow.
void Session::CmdAuth(const Command& cmd) {
  std::string arg = cmd.arg;
  std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::toupper(c); });
  // "SSL" is what some clients try first; it is served as TLS.
  if (arg != "TLS" && arg != "SSL" && arg != "TLS-C" && arg != "TLS-P") {
    return (void)Reply(504, "Unknown security mechanism");
  }
  if (control_tls_.load()) return (void)Reply(503, "TLS is already in use");
  if (signed_in_.load() || have_user_) return (void)Reply(503, "AUTH must come before USER");
  RefreshSettings();
  auto tls = driver_.GetTLSConfig();
  if (!tls || !*tls) return (void)Reply(431, tls ? "TLS unavailable" : OneLine(tls.error().message()));
  if (!Reply(234, "AUTH " + arg + " successful")) return;
  // Anything sent after AUTH in the clear must not be obeyed under TLS.
  reader_.Clear();
  queued_.clear();
  // control_ is given away to the handshake. After a failure it must not be used again, so
  // closing_ ends Serve's loop without another reply, and Run tests control_ before closing it.
  auto secured =
      net::TLSServerHandshake(**tls, std::move(control_), ctx_, Clock::now() + settings_.handshake_timeout);
  if (!secured) {
    Log("control TLS handshake: " + secured.error().message());
    closing_ = true;
    return;
  }
  control_ = std::move(*secured);
  // The handshake returns a new stream, so the context is set on it again.
  control_->SetContext(ctx_);
  control_tls_.store(true);
}

// The argument must be there, but its value is not looked at: the answer is 0 whatever was asked.
// pbsz_ is what lets PROT through.
void Session::CmdPbsz(const Command& cmd) {
  if (!control_tls_.load()) return (void)Reply(503, "PBSZ needs AUTH first");
  if (cmd.arg.empty()) return (void)Reply(501, "PBSZ needs an argument");
  pbsz_ = true;
  Reply(200, "PBSZ=0");
}

// Sets the level for transfers that start later; a running one has already made its choice. C is
// accepted even where data must be under TLS, and the transfer is then refused with 521.
void Session::CmdProt(const Command& cmd) {
  if (!control_tls_.load()) return (void)Reply(503, "PROT needs AUTH first");
  if (!pbsz_) return (void)Reply(503, "PROT needs PBSZ first");
  if (cmd.arg == "P" || cmd.arg == "p") {
    prot_p_.store(true);
    return (void)Reply(200, "Data protection level set to P");
  }
  if (cmd.arg == "C" || cmd.arg == "c") {
    prot_p_.store(false);
    return (void)Reply(200, "Data protection level set to C");
  }
  if (cmd.arg == "S" || cmd.arg == "E" || cmd.arg == "s" || cmd.arg == "e") {
    return (void)Reply(536, "Only levels C and P are supported");
  }
  Reply(504, "Unknown protection level");
}

void Session::CmdUser(const Command& cmd) {
  // Refused before the name is stored, so that the client is not asked for a password in the
  // clear.
  if (settings_.tls == TLSMode::kMandatory && !control_tls_.load()) {
    return (void)Reply(530, "TLS required: send AUTH TLS first");
  }
  // A new USER ends the earlier sign-in at once, even if the PASS after it fails.
  signed_in_.store(false);
  fs_.reset();
  user_ = cmd.arg;
  have_user_ = true;
  Reply(331, "Password required");
}

void Session::CmdPass(const Command& cmd) {
  // Checked again because the mode can change after USER: a FEAT in between reloads the settings.
  if (settings_.tls == TLSMode::kMandatory && !control_tls_.load()) {
    return (void)Reply(530, "TLS required: send AUTH TLS first");
  }
  if (!have_user_) return (void)Reply(503, "Send USER first");
  // One USER is good for one PASS. It is cleared before the driver is asked, so another try after
  // a refusal must start with USER.
  have_user_ = false;
  auto fs = driver_.AuthUser(*this, user_, cmd.arg);
  user_.clear();
  if (!fs || !*fs) return (void)Reply(530, fs ? "Sign-in refused" : OneLine(fs.error().message()));
  // Stored before signed_in_ is set, so that the flag is not raised without a file system behind
  // it.
  fs_ = std::move(*fs);
  signed_in_.store(true);
  Reply(230, "Signed in");
}

void Session::CmdType(const Command& cmd) {
  // Both kinds transfer bytes unchanged.
  std::string arg = cmd.arg;
  std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::toupper(c); });
  if (arg == "I" || arg == "L 8" || arg == "L8") return (void)Reply(200, "Type set to I");
  if (arg == "A" || arg == "A N") return (void)Reply(200, "Type set to A");
  Reply(504, "Type not supported");
}

// There is a single directory, so nothing is stored: a path either resolves to the root or is
// refused. CDUP passes ".." and therefore succeeds.
void Session::CmdCwd(std::string_view path) {
  if (IsRoot(path)) return (void)Reply(250, "Directory is \"/\"");
  Reply(550, "No such directory");
}

// The offset waits in rest_ until CmdOpen takes it or Dispatch clears it. A bad argument leaves an
// earlier offset in place, since REST itself keeps it.
void Session::CmdRest(const Command& cmd) {
  int64_t offset = 0;
  if (!ParseOffset(cmd.arg, offset)) return (void)Reply(501, "REST needs a byte offset");
  rest_ = offset;
  Reply(350, fmt::format("Restarting at {}", offset));
}

void Session::CmdStat(const Command& cmd) {
  auto info = fs_->Stat(cmd.arg);
  if (!info) return ReplyFileError(info.error(), 550);
  if (info->is_dir) return (void)Reply(550, "Not a regular file");
  if (cmd.verb == "SIZE") return (void)Reply(213, std::to_string(info->size));
  Reply(213, FactTime(info->modified));
}

void Session::CmdMlst(const Command& cmd) {
  // Without an argument the facts are those of the root.
  std::string name = cmd.arg.empty() ? "/" : cmd.arg;
  auto info = fs_->Stat(name);
  if (!info) return ReplyFileError(info.error(), 550);
  // A directory has no size fact; a file of 42 bytes gives "type=file;size=42;" before the time.
  std::string facts = info->is_dir ? "type=dir;" : fmt::format("type=file;size={};", info->size);
  facts += "modify=" + FactTime(info->modified) + ";";
  ReplyLines(250, {"Listing " + OneLine(name), " " + facts + " " + OneLine(name), "End"});
}

void Session::CmdRnfr(const Command& cmd) {
  auto info = fs_->Stat(cmd.arg);
  if (!info) return ReplyFileError(info.error(), 550);
  rename_from_ = cmd.arg;
  Reply(350, "Ready for RNTO");
}

void Session::CmdRnto(const Command& cmd) {
  if (!rename_from_) return (void)Reply(503, "Send RNFR first");
  // Taken and cleared before the rename, so one RNFR serves one RNTO whether or not it succeeds.
  std::string from = std::move(*rename_from_);
  rename_from_.reset();
  Status st = fs_->Rename(from, cmd.arg);
  if (!st) return ReplyFileError(st.error(), 550);
  Reply(250, "Renamed");
}

// --- Passive data connections ---

void Session::ClosePassive() {
  // Does nothing when no listener is open, so every path may call it without checking.
  if (pasv_fd_ < 0) return;
  ::close(pasv_fd_);
  pasv_fd_ = -1;
  // Counts a port given up before a transfer command claimed it. Nothing here lowers the count, so
  // CmdPassive's limit is for the whole session.
  if (!pasv_taken_) ++pasv_unused_;
}

// May be called at any moment: it acts only once the deadline has passed. With 10 s passive and 60
// s data time-out, a client that connected at 3 s but sent no command has its port kept at 10 s
// and closed at 60 s.
void Session::ExpirePassive() {
  const base::TimePoint now = Clock::now();
  if (pasv_fd_ < 0 || now < pasv_deadline_) return;
  // A data connection that came in time keeps its port for the command,
  // until the data time-out from the PASV: a client that connects and
  // never sends the command holds no port of the range for longer.
  if (now < pasv_end_ && Readable(pasv_fd_)) {
    pasv_deadline_ = pasv_end_;
    return;
  }
  ClosePassive();
}

// A listener on the control connection's local address, on a random port of
// the range (the next ones in turn when that one is taken).
Result<int> Session::BindPassive() {
  int lo = settings_.passive_port_min;
  int hi = settings_.passive_port_max;
  // An unusable range becomes the single port 0, which lets the system choose one.
  if (lo <= 0 || hi < lo || hi > 65535) lo = hi = 0;
  int count = hi - lo + 1;
  // One generator per thread, so sessions on different threads share no state and need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  int start = lo == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(count));
  int last_errno = 0;
  for (int i = 0; i < count; ++i) {
    // Wraps around the range, trying each port once: for 5000 to 5003 with start 2 the order is
    // 5002, 5003, 5000, 5001.
    int port = lo == 0 ? 0 : lo + (start + i) % count;
    sockaddr_storage ss = local_;
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    }
    // Non-blocking, so that accept4 cannot hang when a connection vanishes between poll and
    // accept. Failing to make a socket ends the search, as another port would not help.
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // listen belongs to the test: with SO_REUSEADDR, bind can succeed on a port where listen then
    // fails as taken. The caller owns the returned descriptor.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), SockaddrLen(ss)) == 0 && ::listen(fd, 8) == 0) return fd;
    // Saved first, as close may overwrite errno.
    last_errno = errno;
    ::close(fd);
  }
  return Error::New(std::string("no free passive port: ") + std::strerror(last_errno));
}

void Session::CmdPassive(const Command& cmd, bool extended) {
  bool v6 = local_.ss_family == AF_INET6;
  if (extended) {
    std::string arg = cmd.arg;
    std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::toupper(c); });
    if (arg == "ALL") {
      // Lasts for the rest of the session: PASV gets 503 from then on.
      epsv_all_ = true;
      return (void)Reply(200, "EPSV ALL accepted");
    }
    // Only the control connection's own family is served, as the listener is bound to its local
    // address. No argument means that family too.
    if (!arg.empty() && arg != (v6 ? "2" : "1")) {
      return (void)Reply(522, v6 ? "Network protocol not supported, use (2)" : "Network protocol not supported, use (1)");
    }
  } else {
    if (epsv_all_) return (void)Reply(503, "EPSV ALL is in force; use EPSV");
    if (v6) return (void)Reply(425, "PASV is for IPv4; use EPSV on IPv6 connections");
  }
  RefreshSettings();
  ClosePassive();
  // The old port was closed just above and may have raised the count. Three PASV in a row with no
  // transfer: the second makes it 1, the third makes it 2 and is refused.
  if (pasv_unused_ >= kMaxUnusedPassive) {
    return (void)Reply(425, "Too many passive ports left without a data connection");
  }
  auto fd = BindPassive();
  if (!fd) return (void)Reply(425, "Cannot open a passive connection: " + fd.error().message());
  pasv_fd_ = *fd;
  pasv_taken_ = false;
  pasv_deadline_ = Clock::now() + settings_.passive_timeout;
  // The latest moment a connected client may keep the port without a command. The maximum keeps it
  // from falling before pasv_deadline_ when the data time-out is the shorter one.
  pasv_end_ = std::max(pasv_deadline_, Clock::now() + settings_.data_timeout);
  int port = 0;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Read back from the socket, because with port 0 only the system knows which one it chose.
  if (::getsockname(pasv_fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  }
  if (extended) return (void)Reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", port));
  in_addr announce = reinterpret_cast<sockaddr_in&>(local_).sin_addr;
  // A configured address goes before the local one, for instance when clients reach the server
  // through address translation. A text that is not IPv4 leaves the local address in use.
  if (auto configured = ParseIPv4(settings_.passive_address)) announce = *configured;
  auto* b = reinterpret_cast<const unsigned char*>(&announce);
  // The port goes out as two bytes: 50000 is 195 * 256 + 80, sent as "195,80".
  Reply(227, fmt::format("Entering Passive Mode ({},{},{},{},{},{}).", b[0], b[1], b[2], b[3], port >> 8, port & 0xff));
}

// With eight or more commands waiting, the control connection is no longer read, so further bytes
// stay in the socket and slow the client down. One read can still push the queue past eight, as
// ControlAborts takes every complete command in it.
bool Session::WatchControl() const { return !control_lost_ && !abor_seen_ && queued_.size() < 8; }

Session::Wake Session::WaitData(int fd, short events, base::TimePoint deadline) {
  while (true) {
    auto left = deadline - Clock::now();
    if (left <= base::Duration::zero()) return Wake::kTimeout;
    // Rounded up: rounding down would turn the last fraction of a millisecond into 0 and make the
    // loop spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll skips an entry with a negative descriptor, which is how the control connection is left
    // out.
    pollfd fds[3] = {{fd, events, 0}, {ctx_.DoneFd(), POLLIN, 0}, {WatchControl() ? control_->fd() : -1, POLLIN, 0}};
    int rc = ::poll(fds, 3, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) continue;
    // A failing poll shares kCanceled with a stopped session; callers tell them apart with
    // ctx_.Done().
    if (rc < 0) return Wake::kCanceled;
    // Cancellation comes first, then control, then data, so an ABOR is noticed even while data
    // keeps flowing. When nothing is set, the loop goes back to the deadline check.
    if (fds[1].revents) return Wake::kCanceled;
    if (fds[2].revents) return Wake::kControl;
    if (fds[0].revents) return Wake::kReady;
  }
}

// Reads what the client sent on the control connection while a transfer
// runs. True when it asked to abort, or the control connection is gone;
// other commands wait for the transfer's end.
bool Session::ControlAborts() {
  control_->SetReadDeadline(Clock::now() + settings_.data_timeout);
  auto n = control_->Read(line_buf_, sizeof line_buf_);
  // A TLS record without text (a key update) leaves nothing to read: the
  // transfer goes on.
  if (!n && n.error().Is(net::ErrIOTimeout)) return false;
  if (!n || *n == 0) {
    control_lost_ = true;
    return true;
  }
  // An incomplete line stays in reader_ and is finished by a later read, here or in ReadCommand.
  reader_.Feed(std::string_view(line_buf_, *n));
  while (true) {
    auto state = reader_.state();
    if (state == CommandReader::State::kTooLong) {
      // The stream cannot be followed past an overlong line, so it is treated as lost.
      control_lost_ = true;
      return true;
    }
    if (state != CommandReader::State::kReady) return false;
    Command cmd = reader_.Take();
    // Commands sent before the ABOR stay queued, and those after it stay in reader_; both are run
    // after the transfer, in the order sent.
    if (cmd.verb == "ABOR") {
      abor_seen_ = true;
      return true;
    }
    queued_.push_back(std::move(cmd));
  }
}

// Gives the one data connection, or the reason there is none; ErrAborted lets RunTransfer tell an
// abort from a failure. The deadline is fixed once, so refused strangers and control commands do
// not prolong the wait.
Result<std::unique_ptr<net::Stream>> Session::OpenData(const net::TLSServerConfig* tls) {
  // The connection must come within the passive port's time as well.
  auto deadline = std::min(Clock::now() + settings_.data_timeout, pasv_deadline_);
  while (true) {
    switch (WaitData(pasv_fd_, POLLIN, deadline)) {
      case Wake::kTimeout:
        return Error::New("no data connection within the time-out", base::Kind::kTimeout);
      case Wake::kCanceled:
        return ctx_.Done() ? ctx_.Err() : Error::New("poll failed");
      case Wake::kControl:
        if (ControlAborts()) return ErrAborted;
        continue;
      case Wake::kReady:
        break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(pasv_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The waiting connection went away or the call was interrupted, so the wait goes on until
      // the deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Error::New(std::string("accept: ") + std::strerror(errno));
    }
    Unmap(peer);
    if (IPText(peer) != peer_ip_) {
      // Only the client itself may connect; anyone else is closed unserved.
      Log("data connection from " + IPText(peer) + " refused");
      ::close(fd);
      continue;
    }
    // The listener goes as soon as the client is in, before any handshake, which frees the port
    // for other sessions.
    ClosePassive();
    auto stream = net::NewFdStream(fd);
    stream->SetContext(ctx_);
    if (!tls) return stream;
    auto secured = net::TLSServerHandshake(*tls, std::move(stream), ctx_, Clock::now() + settings_.handshake_timeout);
    if (!secured) return secured.error();
    (*secured)->SetContext(ctx_);
    return std::move(*secured);
  }
}

// Waits until the data connection is ready for `events`, within the data
// time-out; commands on the control connection that do not abort are
// handled meanwhile. Nothing when ready, else how the transfer ends.
std::optional<Session::Outcome> Session::AwaitData(int fd, short events) {
  while (true) {
    // The time-out starts anew at each turn, so it limits a single pause and not the length of the
    // transfer.
    switch (WaitData(fd, events, Clock::now() + settings_.data_timeout)) {
      case Wake::kTimeout:
        return Outcome{Outcome::kDataFailed, net::ErrIOTimeout};
      case Wake::kCanceled:
        return Outcome{Outcome::kDataFailed, ctx_.Done() ? ctx_.Err() : Error::New("poll failed")};
      case Wake::kControl:
        if (ControlAborts()) return Outcome{Outcome::kAborted, ErrAborted};
        continue;
      case Wake::kReady:
        return std::nullopt;
    }
  }
}

Session::Outcome Session::Receive(net::Stream& data, Transfer& transfer) {
  while (true) {
    if (auto stop = AwaitData(data.fd(), POLLIN)) return *stop;
    // Fill the buffer with what has already arrived (a TLS read gives one
    // record at a time), then hand it over in one piece.
    size_t filled = 0;
    bool eof = false;
    // Stops at the end of the data, when nothing more waits, or when less than one full record's
    // room is left, so that each read has space for a whole record.
    do {
      data.SetReadDeadline(Clock::now() + settings_.data_timeout);
      auto n = data.Read(buf_.data() + filled, buf_.size() - filled);
      if (!n) return {Outcome::kDataFailed, n.error()};
      if (*n == 0) eof = true;
      filled += *n;
    } while (!eof && buf_.size() - filled >= kTLSRecord && Readable(data.fd()));
    size_t done = 0;
    // The driver may take less than offered, so the rest is offered again. A write of 0 is an
    // error, as it would repeat here for ever.
    while (done < filled) {
      auto put = transfer.Write(buf_.data() + done, filled - done);
      if (!put) return {Outcome::kFileFailed, put.error()};
      if (*put == 0) return {Outcome::kFileFailed, Error::New("short write")};
      done += *put;
    }
    // Checked after writing, since the last round can hold both bytes and the end.
    if (eof) return {};
  }
}

Session::Outcome Session::Send(net::Stream& data, Transfer* transfer) {
  // A listing passes no transfer, so nothing is sent and the client sees an empty directory.
  while (transfer) {
    auto n = transfer->Read(buf_.data(), buf_.size());
    if (!n) return {Outcome::kFileFailed, n.error()};
    if (*n == 0) break;
    size_t done = 0;
    while (done < *n) {
      if (auto stop = AwaitData(data.fd(), POLLOUT)) return *stop;
      data.SetWriteDeadline(Clock::now() + settings_.data_timeout);
      auto put = data.Write(buf_.data() + done, *n - done);
      if (!put) return {Outcome::kDataFailed, put.error()};
      done += *put;
    }
  }
  return {};
}

// The orderly end of a data connection: our close_notify under TLS (an
// answer to the client's after a store), the end of our direction after
// sending, and a short wait for the client to close its side.
void Session::FinishData(net::Stream& data, bool sent) {
  // One deadline for the whole ending, not renewed per read: 2 s with a data time-out of 60 s, 1 s
  // with one of 1 s.
  auto deadline = Clock::now() + std::min(settings_.data_timeout, kDataLinger);
  data.SetDeadline(deadline);
  if (sent || data.TLS()) (void)data.CloseWrite();
  if (sent) {
    // What the client still sends is read and dropped. Closing a TCP socket with unread input can
    // reset the connection and cost the client data it has not read yet.
    while (true) {
      auto n = data.Read(buf_.data(), buf_.size());
      if (!n || *n == 0) break;
    }
  }
  data.Close();
}

void Session::CmdOpen(const Command& cmd) {
  // Taken and cleared at once, so a transfer that fails does not leave its offset to the next one.
  int64_t offset = rest_;
  rest_ = 0;
  // The port's time may have run out without ReadCommand noticing, for instance when this command
  // came from the queue.
  ExpirePassive();
  if (pasv_fd_ < 0) return (void)Reply(425, "Use PASV or EPSV first");
  // Set before the file is opened, so a missing file does not count against the client's unused
  // ports.
  pasv_taken_ = true;
  // The file is opened before the 150 reply and the data connection, so a refusal reaches the
  // client as a plain 550.
  Result<std::shared_ptr<Transfer>> opened =
      cmd.verb == "RETR" ? fs_->OpenRead(cmd.arg, offset) : fs_->OpenWrite(cmd.arg, cmd.verb == "APPE", offset);
  if (!opened || !*opened) {
    ClosePassive();
    if (!opened) return ReplyFileError(opened.error(), 550);
    return (void)Reply(550, "Cannot open the file");
  }
  RunTransfer(cmd.verb == "RETR" ? Direction::kRetrieve : Direction::kStore, std::move(*opened));
}

void Session::CmdList() {
  ExpirePassive();
  if (pasv_fd_ < 0) return (void)Reply(425, "Use PASV or EPSV first");
  pasv_taken_ = true;
  RunTransfer(Direction::kList, nullptr);
}

// Owns the transfer from here on: it is closed after success or told of the error and then closed.
// Refusals that need no data connection come before the 150 reply.
void Session::RunTransfer(Direction dir, std::shared_ptr<Transfer> transfer) {
  // The error is reported before Close, so the driver knows that the file is incomplete when it
  // closes it. A listing has no transfer to tell.
  auto fail = [&](const Error& err) {
    if (transfer) {
      transfer->TransferError(err);
      (void)transfer->Close();
    }
  };
  RefreshSettings();
  if (TLSRequiredForData() && !prot_p_.load()) {
    ClosePassive();
    fail(Error::New("PROT P required"));
    return (void)Reply(521, "PROT P required");
  }
  // Stays null for data in the clear, which OpenData takes as no handshake. Holding it here keeps
  // the configuration alive through the transfer.
  std::shared_ptr<const net::TLSServerConfig> tls;
  if (prot_p_.load()) {
    auto got = driver_.GetTLSConfig();
    if (!got || !*got) {
      Error err = got ? Error::New("TLS unavailable") : got.error();
      ClosePassive();
      fail(err);
      return (void)Reply(431, OneLine(err.message()));
    }
    tls = std::move(*got);
  }
  if (!Reply(150, dir == Direction::kList ? "Opening data connection for the listing"
                                          : "Opening data connection")) {
    return fail(Error::New("control connection lost"));
  }
  abor_seen_ = false;
  // Only sessions that transfer hold a data buffer.
  if (buf_.empty()) buf_.resize(kDataBuffer);
  auto data = OpenData(tls.get());
  // Needed when OpenData failed; after a success the listener is already closed and this does
  // nothing.
  ClosePassive();
  Outcome outcome;
  if (!data) {
    outcome = {data.error().Is(ErrAborted) ? Outcome::kAborted : Outcome::kDataFailed, data.error()};
  } else if (dir == Direction::kStore) {
    outcome = Receive(**data, *transfer);
  } else {
    outcome = Send(**data, transfer.get());
  }

  switch (outcome.kind) {
    // Success is reported only after the driver's Close has succeeded, so a 226 for a store also
    // covers errors that show up at closing.
    case Outcome::kOk: {
      FinishData(**data, dir != Direction::kStore);
      Status closed = transfer ? transfer->Close() : base::Ok();
      if (!closed) ReplyFileError(closed.error(), 451);
      else Reply(226, "Transfer complete");
      break;
    }
    // A lost control connection ends here too, so the second reply depends on abor_seen_: an ABOR
    // gets 426 for the transfer and then 226 for itself.
    case Outcome::kAborted:
      if (data) (*data)->Close();
      fail(ErrAborted);
      Reply(426, "Transfer aborted");
      if (abor_seen_) Reply(226, "ABOR successful");
      break;
    case Outcome::kDataFailed:
      if (data) (*data)->Close();
      fail(outcome.err);
      // A stopped session gets no transfer reply here; Serve has its own 421 for that. Otherwise
      // 425 means the connection never came about and 426 that it broke.
      if (!ctx_.Done()) {
        Reply(data ? 426 : 425, (data ? "Data connection failed: " : "Cannot open the data connection: ") +
                                    OneLine(outcome.err.message()));
      }
      break;
    // File errors come only from Receive and Send, so data is known to hold a connection.
    case Outcome::kFileFailed:
      (*data)->Close();
      fail(outcome.err);
      ReplyFileError(outcome.err, 451);
      break;
  }
  abor_seen_ = false;
  if (control_lost_) closing_ = true;
}

}  // namespace zivudez::ftp::internal
