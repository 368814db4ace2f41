#include <fcntl.h>
#include <cstring>
#include <algorithm>
#include <optional>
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

queue::DeliveryResult Wait(std::string_view detail) { return Result(queue::kQueued, std::string(detail)); }

// Whether a request that failed before any byte of its body went out failed
// because the printer is away (not listening, not reachable, not resolved,
// or too slow to answer the connection), rather than refused on trust.
bool Away(const base::Error& err) {
  for (base::Kind kind : {base::Kind::kTLSCA, base::Kind::kTLSName, base::Kind::kTLSCertificate,
                          base::Kind::kTLSVerify})
    if (err.HasKind(kind)) return false;
  return true;
}

httpclient::Options ClientOptions(const DirectOptions& options) {
  httpclient::Options client_options;
  client_options.no_reuse = true;
  client_options.max_body = kMaxIPPResponse;
  client_options.resolver = options.resolver;
  client_options.ca_files = options.ca_files;
  client_options.connect_timeout = options.socket_connect_timeout;
  return client_options;
}

// An IPP request of `operation` to the printer, in the job owner's name.
ipp::Message Request(uint16_t operation, const queue::Printer& printer, const queue::Job& job) {
  ipp::Message request;
  request.version_major = 2;
  request.version_minor = 0;
  request.code = operation;
  request.request_id = 1;
  ipp::Group& op = request.AddOperationGroup("en");
  op.Add("printer-uri", ipp::Value::Uri(printer.uri));
  op.Add("requesting-user-name", ipp::Value::Name(job.owner));
  return request;
}

std::optional<queue::DeliveryResult> ProbeIPP(const base::Context& ctx, const queue::Printer& printer,
                                              const queue::Job& job, const DirectOptions& options) {
  ipp::Message request = Request(ipp::kGetPrinterAttributes, printer, job);
  request.groups.front().Add("requested-attributes", {ipp::Value::Keyword("printer-is-accepting-jobs"),
                                                      ipp::Value::Keyword("printer-state")});
  auto encoded = ipp::Encode(request);
  auto uri = net::ParseURL(printer.uri);
  // What the probe cannot make is left to the Print-Job to report.
  if (!encoded || !uri) return std::nullopt;
  httpclient::Options client_options = ClientOptions(options);
  client_options.timeout = options.probe_timeout;
  httpclient::Client client(client_options);
  httpclient::Request http;
  http.method = "POST";
  http.url = ipp::HTTPAddress(*uri).String();
  http.headers.Set("Content-Type", "application/ipp");
  http.body = std::move(*encoded);
  auto response = client.Do(ctx, std::move(http));
  if (!response) {
    if (ctx.Done() || Away(response.error())) return Wait("printer unreachable; waiting to send");
    return std::nullopt;
  }
  auto answer = ipp::Decode(response->body, kMaxIPPResponse);
  if (response->status != 200 || !answer) return std::nullopt;
  if (answer->code == ipp::kServerErrorBusy) return Wait("printer busy; waiting to send");
  const ipp::Group* attrs = answer->FindGroup(ipp::GroupTag::kPrinter);
  if (answer->code >= 0x0100 || attrs == nullptr) return std::nullopt;
  // A printer that prints or is stopped answers a new job busy once it has
  // read the whole document; one that takes no jobs refuses it.
  constexpr int32_t kIdle = 3;
  const ipp::Attribute* accepting = attrs->Find("printer-is-accepting-jobs");
  const ipp::Attribute* state = attrs->Find("printer-state");
  if (accepting != nullptr && !accepting->values.empty() && accepting->values[0].AsBoolean() == false)
    return Wait("printer busy; waiting to send");
  if (state != nullptr && !state->values.empty()) {
    std::optional<int32_t> value = state->values[0].AsInteger();
    if (value && *value != kIdle) return Wait("printer busy; waiting to send");
  }
  return std::nullopt;
}

queue::DeliveryResult DeliverIPP(const base::Context& ctx, File& document, const queue::Printer& printer,
                                 const queue::Job& job, const DirectOptions& options) {
  ipp::Message request = Request(0x0002, printer, job);  // Print-Job
  ipp::Group& op = request.groups.front();
  op.Add("job-name", ipp::Value::Name(job.title));
  op.Add("document-format", ipp::Value::MimeMediaType(job.format));
  // A printer with a PPD got its options from the filter chain already.
  const bool chosen = SendsPrintOptions(printer) &&
                       (!job.options.media.empty() || !job.options.sides.empty() || !job.options.color.empty());
  // Copies the document does not hold are the printer's to make: asked
  // with fidelity, so that a printer that cannot make them refuses the job
  // rather than printing one.
  const bool copies = job.options.copies > 1;
  if (copies) op.Add("ipp-attribute-fidelity", ipp::Value::Boolean(true));
  if (chosen || copies) {
    ipp::Group& attrs = request.AddGroup(ipp::GroupTag::kJob);
    if (copies) attrs.Add("copies", ipp::Value::Integer(job.options.copies));
    if (chosen && !job.options.media.empty()) attrs.Add("media", ipp::Value::Keyword(job.options.media));
    if (chosen && !job.options.sides.empty()) attrs.Add("sides", ipp::Value::Keyword(job.options.sides));
    if (chosen && !job.options.color.empty()) attrs.Add("print-color-mode", ipp::Value::Keyword(job.options.color));
  }
  auto encoded = ipp::Encode(request);
  if (!encoded) return Result(queue::kFailed, "cannot encode IPP request");

  auto uri = net::ParseURL(printer.uri);
  if (!uri) return Result(queue::kFailed, "cannot construct IPP request");
  httpclient::Client client(ClientOptions(options));

  // One Print-Job with the whole document. The start of sending is noted
  // when the connection asks for the first byte; a job canceled meanwhile
  // ends the request before it.
  const std::string head = std::move(*encoded);
  if (!document.Rewind()) return Result(queue::kFailed, "cannot open spool document");
  httpclient::Request http;
  http.method = "POST";
  http.url = ipp::HTTPAddress(*uri).String();
  http.headers.Set("Content-Type", "application/ipp");
  bool began = false;
  base::Status noted;
  size_t head_sent = 0;
  http.body_length = head.size() + static_cast<uint64_t>(job.size);
  http.body_reader = [&](char* buf, size_t n) -> base::Result<size_t> {
    if (!began) {
      if (options.journal != nullptr) noted = options.journal->Sending(ctx, job.id);
      if (!noted) return noted.error();
      began = true;
    }
    if (head_sent < head.size()) {
      size_t take = std::min(n, head.size() - head_sent);
      std::memcpy(buf, head.data() + head_sent, take);
      head_sent += take;
      return take;
    }
    return document.Read(buf, n);
  };
  auto response = client.Do(ctx, std::move(http));
  if (!noted) return printing::NotSent(noted);
  if (!response) {
    if (!began && (ctx.Done() || Away(response.error()))) return Wait("printer unreachable; waiting to send");
    if (!began) return Result(queue::kFailed, "cannot establish trusted connection to printer; document not sent");
    return Result(queue::kUnknown, "IPP transport failed; verify printer before resubmitting");
  }
  if (response->status != 200)
    return Result(queue::kUnknown, fmt::format("printer returned HTTP {}; acceptance is unconfirmed", response->status));
  auto answer = ipp::Decode(response->body, kMaxIPPResponse);
  if (!answer || answer->request_id != 1) return Result(queue::kUnknown, "invalid IPP response; acceptance is unconfirmed");
  // A busy printer took nothing: the job waits in the queue and is sent
  // again once the printer says it may take it.
  if (answer->code == ipp::kServerErrorBusy) return Wait("printer busy; waiting to send");
  if (answer->code >= 0x0400) return Result(queue::kFailed, "IPP rejected document: " + ipp::StatusKeyword(answer->code));
  if (answer->code >= 0x0100) return Result(queue::kUnknown, "unexpected IPP status");

  std::string remote_id;
  if (const ipp::Group* job_group = answer->FindGroup(ipp::GroupTag::kJob)) {
    for (const ipp::Attribute& a : job_group->attributes) {
      if (a.name != "job-id" || a.values.empty() || a.values[0].tag() != ipp::ValueTag::kInteger) continue;
      remote_id = std::to_string(*a.values[0].AsInteger());
    }
  }
  return Result(queue::kSubmitted, "IPP printer accepted document; physical printing is not confirmed", remote_id);
}

std::string CopiesSent(int sent, int copies) {
  return fmt::format("{} of {} copies transferred; verify printer before resubmitting", sent, copies);
}

// One connection carrying the whole document; the start of sending is
// noted before the first copy's first byte.
queue::DeliveryResult SendSocketCopy(const base::Context& ctx, File& document, const net::URL& uri,
                                     const queue::Job& job, const DirectOptions& options, bool first) {
  net::Dialer dialer;
  dialer.timeout = options.socket_connect_timeout;
  dialer.resolver = options.resolver;
  auto conn = dialer.DialTCP(ctx, SocketAddress(uri));
  if (!conn) return Wait("printer unreachable; waiting to send");
  net::Stream& stream = **conn;
  if (first && options.journal != nullptr)
    if (base::Status st = options.journal->Sending(ctx, job.id); !st) return printing::NotSent(st);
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

// A raw printer takes one document per connection, and knows nothing of
// copies: each copy the document does not hold goes on a connection of its
// own. A copy after the first that cannot be sent leaves the job unknown,
// as the copies before it may print.
queue::DeliveryResult DeliverSocket(const base::Context& ctx, File& document, const net::URL& uri,
                                    const queue::Job& job, const DirectOptions& options) {
  const int copies = std::max(1, job.options.copies);
  for (int copy = 1; copy <= copies; ++copy) {
    if (copy > 1 && !document.Rewind()) return Result(queue::kUnknown, CopiesSent(copy - 1, copies));
    queue::DeliveryResult r = SendSocketCopy(ctx, document, uri, job, options, copy == 1);
    if (r.state == queue::kSubmitted) continue;
    if (copy == 1) return r;
    return Result(queue::kUnknown, CopiesSent(copy - 1, copies));
  }
  if (copies > 1)
    return Result(queue::kSubmitted, fmt::format("{} copies transferred; physical printing is not confirmed", copies));
  return Result(queue::kSubmitted, "document transferred; physical printing is not confirmed");
}

}  // namespace

bool SendsPrintOptions(const queue::Printer& printer) { return printer.ppd_id.empty() && ReachedByIPP(printer); }

std::optional<queue::DeliveryResult> Probe(const base::Context& ctx, const queue::Printer& printer,
                                           const queue::Job& job, const DirectOptions& options) {
  if (!ReachedByIPP(printer)) return std::nullopt;
  return ProbeIPP(ctx, printer, job, options);
}

queue::DeliveryResult Send(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                           const std::string& path, const DirectOptions& options) {
  File document(path);
  if (!document.ok()) return Result(queue::kFailed, "cannot open spool document");
  if (ReachedByIPP(printer)) return DeliverIPP(ctx, document, printer, job, options);
  auto uri = net::ParseURL(printer.uri);
  if (!uri || uri->scheme != "socket") return Result(queue::kFailed, "delivery backend unavailable");
  return DeliverSocket(ctx, document, *uri, job, options);
}

queue::DeliveryResult Deliver(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                              const std::string& path, const DirectOptions& options) {
  if (auto wait = Probe(ctx, printer, job, options)) return *wait;
  return Send(ctx, printer, job, path, options);
}

}  // namespace zivudez::backend
