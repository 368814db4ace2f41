#include <fcntl.h>
#include <cstring>
#include <algorithm>
#include <variant>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/backend/backend.h"
#include "platform/base/files.h"
#include "platform/httpclient/client.h"
#include "platform/ipp/ipp.h"
#include "platform/net/dial.h"
#include "platform/net/url.h"

namespace zivudez::backend {

std::string SocketAddress(const net::URL& uri) {
  std::string port = uri.Port();
  port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
  return net::JoinHostPort(uri.Hostname(), port);
}

namespace {

constexpr size_t kMaxIPPResponse = 1 << 20;

queue::DeliveryResult Result(std::string_view state, std::string detail, std::string remote_id = "") {
  return queue::DeliveryResult{std::string(state), std::move(detail), std::move(remote_id)};
}

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }
  base::Result<size_t> Read(char* buf, size_t n) {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::SysError("read", "spool document", errno);
    }
  }

 private:
  int fd_;
};

bool ReachedByIPP(const queue::Printer& printer) {
  return printer.uri.rfind("ipp://", 0) == 0 || printer.uri.rfind("ipps://", 0) == 0;
}

queue::DeliveryResult DeliverIPP(const base::Context& ctx, File& document, const queue::Printer& printer,
                                 const queue::Job& job, const DirectOptions& options) {
  ipp::Message request;
  request.version_major = 2;
  request.version_minor = 0;
  request.code = 0x0002;  // Print-Job
  request.request_id = 1;
  ipp::Group& op = request.AddOperationGroup("en");
  op.Add("printer-uri", ipp::Value::Uri(printer.uri));
  op.Add("requesting-user-name", ipp::Value::Name(job.owner));
  op.Add("job-name", ipp::Value::Name(job.title));
  op.Add("document-format", ipp::Value::MimeMediaType(job.format));
  // A printer with a PPD got its options from the filter chain already.
  if (SendsPrintOptions(printer) &&
      (!job.options.media.empty() || !job.options.sides.empty() || !job.options.color.empty())) {
    ipp::Group& attrs = request.AddGroup(ipp::GroupTag::kJob);
    if (!job.options.media.empty()) attrs.Add("media", ipp::Value::Keyword(job.options.media));
    if (!job.options.sides.empty()) attrs.Add("sides", ipp::Value::Keyword(job.options.sides));
    if (!job.options.color.empty()) attrs.Add("print-color-mode", ipp::Value::Keyword(job.options.color));
  }
  auto encoded = ipp::Encode(request);
  if (!encoded) return Result(queue::kFailed, "cannot encode IPP request");

  // The printer's HTTP address.
  auto uri = net::ParseURL(printer.uri);
  if (!uri) return Result(queue::kFailed, "cannot construct IPP request");
  const net::URL target = ipp::HTTPAddress(*uri);

  httpclient::Options client_options;
  client_options.no_reuse = true;
  client_options.max_body = kMaxIPPResponse;
  client_options.resolver = options.resolver;
  client_options.ca_files = options.ca_files;
  httpclient::Client client(client_options);

  const std::string head = std::move(*encoded);
  // One Print-Job with the whole document; the printer's IPP answer.
  auto send = [&]() -> std::variant<ipp::Message, queue::DeliveryResult> {
    if (!document.Rewind()) return Result(queue::kFailed, "cannot open spool document");
    httpclient::Request http;
    http.method = "POST";
    http.url = target.String();
    http.headers.Set("Content-Type", "application/ipp");
    size_t head_sent = 0;
    http.body_length = head.size() + static_cast<uint64_t>(job.size);
    http.body_reader = [&](char* buf, size_t n) -> base::Result<size_t> {
      if (head_sent < head.size()) {
        size_t take = std::min(n, head.size() - head_sent);
        std::memcpy(buf, head.data() + head_sent, take);
        head_sent += take;
        return take;
      }
      return document.Read(buf, n);
    };
    auto response = client.Do(ctx, std::move(http));
    if (!response) return Result(queue::kUnknown, "IPP transport failed; verify printer before resubmitting");
    if (response->status != 200)
      return Result(queue::kUnknown, fmt::format("printer returned HTTP {}; acceptance is unconfirmed", response->status));
    auto answer = ipp::Decode(response->body, kMaxIPPResponse);
    if (!answer || answer->request_id != 1) return Result(queue::kUnknown, "invalid IPP response; acceptance is unconfirmed");
    return std::move(*answer);
  };

  // A busy printer refused the request before taking the document, so it
  // is sent again after a pause, for as long as the delivery may last.
  base::Duration pause = options.busy_first_pause;
  bool noted = false;
  ipp::Message answer;
  while (true) {
    auto sent = send();
    if (auto* result = std::get_if<queue::DeliveryResult>(&sent)) return std::move(*result);
    answer = std::move(std::get<ipp::Message>(sent));
    if (answer.code != ipp::kServerErrorBusy) break;
    if (!noted && options.journal != nullptr) (void)options.journal->Waiting(ctx, job.id, "printer busy; waiting to send");
    noted = true;
    if (!options.pause(ctx, pause)) break;
    pause = std::min(pause * 2, options.busy_last_pause);
  }
  if (answer.code >= 0x0400) return Result(queue::kFailed, "IPP rejected document: " + ipp::StatusKeyword(answer.code));
  if (answer.code >= 0x0100) return Result(queue::kUnknown, "unexpected IPP status");

  std::string remote_id;
  if (const ipp::Group* job_group = answer.FindGroup(ipp::GroupTag::kJob)) {
    for (const ipp::Attribute& a : job_group->attributes) {
      if (a.name != "job-id" || a.values.empty() || a.values[0].tag() != ipp::ValueTag::kInteger) continue;
      remote_id = std::to_string(*a.values[0].AsInteger());
    }
  }
  return Result(queue::kSubmitted, "IPP printer accepted document; physical printing is not confirmed", remote_id);
}

queue::DeliveryResult DeliverSocket(const base::Context& ctx, File& document, const net::URL& uri,
                                    const DirectOptions& options) {
  net::Dialer dialer;
  dialer.timeout = options.socket_connect_timeout;
  dialer.resolver = options.resolver;
  auto conn = dialer.DialTCP(ctx, SocketAddress(uri));
  if (!conn) return Result(queue::kFailed, "cannot connect to printer");
  net::Stream& stream = **conn;

  // The earlier of the I/O limit and the caller's deadline; the context also
  // wakes a write in progress.
  base::TimePoint deadline = base::Clock::now() + options.socket_io_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  stream.SetDeadline(deadline);
  stream.SetContext(ctx);

  char buf[64 * 1024];
  while (true) {
    auto n = document.Read(buf, sizeof buf);
    if (!n) return Result(queue::kUnknown, "delivery interrupted; verify printer before resubmitting");
    if (*n == 0) break;
    if (!stream.WriteAll(std::string_view(buf, *n)))
      return Result(queue::kUnknown, "delivery interrupted; verify printer before resubmitting");
  }
  if (!stream.CloseWrite()) return Result(queue::kUnknown, "connection close failed after delivery");
  stream.Close();
  return Result(queue::kSubmitted, "document transferred; physical printing is not confirmed");
}

}  // namespace

bool Pause(const base::Context& ctx, base::Duration pause) {
  // A pause that would end past the deadline leaves no time to send.
  if (auto deadline = ctx.Deadline(); deadline && base::Clock::now() + pause >= *deadline) return false;
  return !ctx.WaitFor(pause);
}

bool SendsPrintOptions(const queue::Printer& printer) { return printer.ppd_id.empty() && ReachedByIPP(printer); }

queue::DeliveryResult Deliver(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                              const std::string& path, const DirectOptions& options) {
  File document(path);
  if (!document.ok()) return Result(queue::kFailed, "cannot open spool document");
  if (ReachedByIPP(printer))
    return DeliverIPP(ctx, document, printer, job, options);
  auto uri = net::ParseURL(printer.uri);
  if (!uri || uri->scheme != "socket") return Result(queue::kFailed, "delivery backend unavailable");
  return DeliverSocket(ctx, document, *uri, options);
}

}  // namespace zivudez::backend
