/*
 * Turns one command line into one HTTP exchange with the daemon and prints the reply as indented
 * JSON. Run parses the options and settles help and version itself; Execute then checks the
 * command's presence, the token and the server address, has Build shape the request, adds the
 * token and sends it. Errors come back as Result values, and a separate usage flag tells Run to
 * show the usage first. The submitted file's descriptor belongs to a guard in Execute, which must
 * outlive the exchange because the body is read from it while being sent.
 */
#include "cmd/zivudezctl/ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "internal/buildinfo/buildinfo.h"
#include "platform/base/context.h"
#include "platform/base/files.h"
#include "platform/base/flags.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "platform/net/url.h"

namespace zivudez::ctl {

namespace {

using base::Error;
using base::Result;

constexpr const char* kUsage =
    "Usage: zivudezctl [flags] printers | add-printer NAME URI | jobs | job ID | events ID | submit PRINTER_ID FILE | "
    "cancel JOB_ID | pause PRINTER_ID | resume PRINTER_ID";
// 4 * 1048576 bytes. A longer reply still prints if the part that is kept is complete JSON.
constexpr size_t kMaxReply = 4194304;
constexpr auto kLimit = std::chrono::seconds(120);

struct Options {
  std::string addr;
  std::string ppd;
  std::string format;
};

// A run that failed after the usage was shown, or with just its text.
struct Failure {
  std::string text;
  bool usage = false;
};

// Closes the submitted file on every way out.
struct FileGuard {
  // Stays -1 for commands that open no file.
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The last element of a path, as a job title.
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // An empty path has no last element and gives "."; a path of slashes only was cut to "/" by the
  // loop, which spares the last byte.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  // In "dir/report.pdf" the slash is at 3, so the title starts at 4: "report.pdf". Without a slash
  // the whole path is the title.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The request of one command, or a failure; `file` receives the document
// to submit.
Result<httpclient::Request> Build(const Options& o, const std::string& base, const std::vector<std::string>& cmd,
                                  FileGuard* file, bool* usage) {
  httpclient::Request req;
  std::string type = "application/json";
  // The command must not be empty; Execute has made sure of that.
  const std::string& word = cmd[0];
  size_t n = cmd.size() - 1;
  auto json = [](const base::Json& v) { return base::EncodeJSONCompact(v); };
  if (word == "printers" && n == 0) {
    req.url = "/api/printers";
  } else if (word == "jobs" && n == 0) {
    req.url = "/api/jobs";
  } else if (word == "job" && n == 1) {
    // Escaping keeps an id within one path segment: "a/b?%" becomes "a%2Fb%3F%25" and can neither
    // add a segment nor start a query.
    req.url = "/api/jobs/" + net::PathEscape(cmd[1]);
  } else if (word == "events" && n == 1) {
    req.url = "/api/jobs/" + net::PathEscape(cmd[1]) + "/events";
  } else if (word == "add-printer" && n == 2) {
    req.method = "POST";
    req.url = "/api/printers";
    base::Json body = base::Json::object();
    body["formats"] = base::Json::array({o.format});
    body["name"] = cmd[1];
    body["ppd_id"] = o.ppd;
    body["uri"] = cmd[2];
    req.body = json(body);
  } else if (word == "submit" && n == 2) {
    // The format becomes a header value here, where a line break would start another header. For
    // add-printer it goes into JSON, which escapes it.
    if (base::HasControlCharacter(o.format)) return Error::New("-format must not contain control characters");
    file->fd = ::open(cmd[2].c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return base::SysError("open", cmd[2], errno);
    req.method = "POST";
    net::Values query;
    query.Add("printer", cmd[1]);
    query.Add("title", Base(cmd[2]));
    req.url = "/api/jobs?" + query.Encode();
    // Copied for the reader below, which runs after Build has returned; the caller's guard keeps
    // the descriptor open until then.
    int fd = file->fd;
    // Streamed as read, so without a declared length: chunked.
    req.body_reader = [fd](char* buf, size_t size) -> Result<size_t> {
      while (true) {
        ssize_t got = ::read(fd, buf, size);
        // A count of 0 is the end of the file and ends the body; a read interrupted by a signal is
        // simply repeated.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return base::SysError("read", "", errno);
      }
    };
    // Only here does -format name the type of the body; the other requests stay with JSON.
    type = o.format;
  } else if (word == "cancel" && n == 1) {
    req.method = "POST";
    req.url = "/api/jobs/" + net::PathEscape(cmd[1]) + "/cancel";
  } else if ((word == "pause" || word == "resume") && n == 1) {
    req.method = "PUT";
    req.url = "/api/printers/" + net::PathEscape(cmd[1]) + "/paused";
    base::Json body = base::Json::object();
    body["paused"] = word == "pause";
    req.body = json(body);
  } else {
    *usage = true;
    return Error::New("invalid command or argument count");
  }
  req.url = base + req.url;
  req.headers.Add("Content-Type", type);
  return req;
}

Result<std::string> Execute(const Options& o, const std::vector<std::string>& cmd, const Getenv& getenv,
                            bool* usage) {
  // 3. A command.
  if (cmd.empty()) {
    *usage = true;
    return Error::New("command required");
  }
  // 4. The token, exactly as found.
  std::string token = getenv("ZIVUDEZ_TOKEN").value_or("");
  // An unset variable counts as empty and is refused here too. The command word has not been
  // looked at yet, so an unknown command without a token gets this message.
  if (token.size() < 32) return Error::New("ZIVUDEZ_TOKEN must contain at least 32 bytes");
  // 5. The server: the token goes in clear over http, so only within this
  // machine.
  Result<net::URL> url = net::ParseURL(o.addr);
  // The API path is appended to the address as text, so a query or fragment in it would swallow
  // that path. force_query catches a bare "?" at the end.
  if (!url || url->user || !url->raw_query.empty() || url->force_query || !url->fragment.empty()) {
    return Error::New("invalid server URL");
  }
  std::string scheme = base::ToLower(url->scheme);
  if (scheme != "http" && scheme != "https") return Error::New("server URL must use HTTP or HTTPS");
  std::string host = url->Hostname();
  // The name "localhost" is taken as it stands, without a lookup.
  bool local = net::IsLoopbackIP(host) || base::EqualFold(host, "localhost");
  if (scheme == "http" && !local) {
    return Error::New("plain HTTP only to this machine (a loopback address or localhost); use HTTPS");
  }
  // The transport knows the scheme only in lower case.
  std::string base = scheme + o.addr.substr(url->scheme.size());
  while (!base.empty() && base.back() == '/') base.pop_back();
  // 6-7. The request.
  FileGuard file;
  ZV_ASSIGN(httpclient::Request req, Build(o, base, cmd, &file, usage));
  // Blanks pass and are sent. A line break would end the header and start another.
  if (base::HasControlCharacter(token)) return Error::New("ZIVUDEZ_TOKEN must not contain control characters");
  req.headers.Add("Authorization", "Bearer " + token);

  // 8-9. One exchange: no redirect followed, the reply cut at 4 MiB, a
  // proxy from the environment only for other machines.
  httpclient::Options options;
  options.timeout = kLimit;
  options.max_body = kMaxReply;
  options.proxy_from_environment = !local;
  httpclient::Client client(options);
  ZV_ASSIGN(httpclient::Response reply, client.Do(base::Background(), std::move(req)));

  // 10-11.
  if (reply.status >= 300) {
    return Error::New("HTTP " + std::to_string(reply.status) + ": " + std::string(base::TrimSpace(reply.body)));
  }
  // A successful reply that is not JSON becomes an error here, and the run ends with 1.
  return base::IndentJSON(reply.body);
}

void Write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int Run(const std::vector<std::string>& args, const Getenv& getenv, std::FILE* out, std::FILE* err) {
  Options o;
  bool version = false;
  base::FlagSet flags("zivudezctl");
  flags.SetUsageLine(kUsage);
  flags.String(&o.addr, "addr", "http://127.0.0.1:8631", "server URL");
  flags.String(&o.ppd, "ppd", "", "catalog PPD ID for add-printer (enables automatic filtering)");
  flags.String(&o.format, "format", "application/pdf", "document MIME type");
  flags.Bool(&version, "version", false, "print build version");
  base::Status parsed = flags.Parse(args);
  if (!parsed) {
    // Help was asked for, so it is a success, though the text goes to the error stream.
    if (parsed.error().Is(base::ErrHelp)) {
      Write(err, flags.Usage());
      return 0;
    }
    Write(err, parsed.error().message() + "\n" + flags.Usage());
    return 2;
  }
  // Answered before Execute, so it needs neither a token nor a command.
  if (version) {
    Write(out, buildinfo::Text() + "\n");
    return 0;
  }
  bool usage = false;
  Result<std::string> body = Execute(o, flags.Args(), getenv, &usage);
  if (!body) {
    if (usage) Write(err, flags.Usage());
    Write(err, "zivudezctl: " + body.error().message() + "\n");
    return 1;
  }
  // The newline is added even if the reply ended with one, so such output ends with an empty line.
  Write(out, *body + "\n");
  return 0;
}

}  // namespace zivudez::ctl
