// zivudez-mail-submit: run by the mail transfer agent as a pipe delivery.
// Reads one raw message from standard input and posts it to the daemon's
// mail gateway intake over HTTPS. The outcome is the exit status alone:
// 0 delivered, 69 refused for good, 75 try again later.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/emailprint/emailprint.h"
#include "platform/base/context.h"
#include "platform/base/files.h"
#include "platform/base/flags.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace {

using namespace zivudez;
using base::Error;
using base::Status;

using emailprint::kMaxMessage;
constexpr size_t kMaxToken = 256;
constexpr size_t kMaxCAFile = 4 << 20;
constexpr size_t kMaxReply = 4096;

constexpr int kExitDelivered = 0;
constexpr int kExitRefused = 69;  // EX_UNAVAILABLE
constexpr int kExitRetry = 75;    // EX_TEMPFAIL

struct Options {
  std::string server, token_file, sender, message_id, ca_file;
};

// A delivery the daemon answered with anything but 200.
struct Outcome {
  Error error;
  int rejected = 0;  // the status, when the daemon answered
};

bool Permanent(int status) {
  switch (status) {
    case 400: case 403: case 404: case 409: case 413: case 415:
      return true;
    default:
      return false;
  }
}

// An https origin: scheme and host (a port may follow), nothing else, not
// even "/".
bool IsHTTPSOrigin(const std::string& text) {
  auto url = net::ParseURL(text);
  if (!url) return false;
  return base::ToLower(url->scheme) == "https" && !url->Hostname().empty() && !url->user && url->opaque.empty() &&
         url->path.empty() && url->raw_path.empty() && url->raw_query.empty() && !url->force_query &&
         url->fragment.empty() && text.find('#') == std::string::npos;
}

base::Result<std::string> ReadInput(size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(0, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read", "standard input", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Outcome Run(const Options& o) {
  // 2. Where to, and for whom.
  if (!IsHTTPSOrigin(o.server) || o.sender.empty()) {
    return {Error::New("HTTPS server origin and authenticated sender required")};
  }
  // 3. The key: opened, then the open file checked, then read.
  auto token = base::ReadPrivateFile(o.token_file, kMaxToken, "token file must be private (0600), at most 256 bytes");
  if (!token) return {token.error()};
  const std::string key(base::TrimSpace(*token));
  // 4-5. The message and its id.
  auto message = ReadInput(kMaxMessage + 1);
  if (!message) return {message.error()};
  if (message->size() > kMaxMessage) return {Error::New("message exceeds 30 MiB")};
  const std::string message_id = o.message_id.empty() ? base::SHA256Hex(*message) : o.message_id;

  // 6. Trust: the system's roots and the CA file's certificates; the file
  // alone when the system's roots cannot be loaded.
  httpclient::Options options;
  options.timeout = std::chrono::seconds(120);
  options.max_body = kMaxReply;
  if (!o.ca_file.empty()) {
    auto pem = base::ReadFile(o.ca_file, kMaxCAFile);
    if (!pem) return {pem.error()};
    if (net::CountPEMCertificates(*pem) == 0) return {Error::New("CA file contains no certificate")};
    options.ca_files = {o.ca_file};
    options.no_system_store = ::access(net::kSystemCAFile, R_OK) != 0;
  }

  // 7. The request; header values the wire cannot carry are never sent.
  httpclient::Request req;
  req.method = "POST";
  req.url = o.server + "/mail/incoming";
  req.headers.Add("Authorization", "Bearer " + key);
  req.headers.Add("Content-Type", "message/rfc822");
  req.headers.Add("X-Zivudez-Authenticated-Sender", o.sender);
  req.headers.Add("X-Zivudez-Message-ID", message_id);
  for (const auto& h : req.headers.items()) {
    if (!httpclient::ValidateHeader(h.name, h.value)) return {Error::New("Zivudez connection failed")};
  }
  req.body = std::move(*message);
  int status = 0;
  size_t drained = 0;
  req.on_body = [&](const httpclient::Response& head, std::string_view chunk) -> Status {
    status = head.status;
    // 8-9. Only a 200 reply is read, and only its first 4096 bytes.
    if (status != 200) return Error::New("reply not read");
    drained += chunk.size();
    if (drained >= kMaxReply) return Error::New("reply drained");
    return base::Ok();
  };
  httpclient::Client client(options);
  auto reply = client.Do(base::Background(), std::move(req));
  if (reply) status = reply->status;
  if (status == 0) return {Error::New("Zivudez connection failed")};
  if (status != 200) {
    return {Error::New(fmt::format(
                "Zivudez rejected email (HTTP {}); inspect gateway logs and queue before replaying", status)),
            status};
  }
  if (!reply && drained < kMaxReply) return {reply.error()};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  base::FlagSet flags("zivudez-mail-submit");
  flags.String(&o.server, "server", "", "Zivudez HTTPS origin");
  flags.String(&o.token_file, "token-file", "", "private gateway token file (0600)");
  flags.String(&o.sender, "sender", "", "authenticated SMTP envelope sender, NEVER the message From header");
  flags.String(&o.message_id, "message-id", "", "stable MTA queue ID; default SHA-256 of the raw message");
  flags.String(&o.ca_file, "ca-file", "", "optional CA PEM for Zivudez");
  base::ParseOrExit(flags, std::vector<std::string>(argv + 1, argv + argc));

  Outcome out = Run(o);
  if (!out.error) return kExitDelivered;
  std::fprintf(stderr, "%s\n", out.error.message().c_str());
  return out.rejected != 0 && Permanent(out.rejected) ? kExitRefused : kExitRetry;
}
