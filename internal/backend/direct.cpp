#include <fcntl.h>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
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

constexpr std::string_view kBusy = queue::kPrinterBusy;
constexpr std::string_view kUnreachable = queue::kPrinterUnreachable;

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
                                              const queue::Job& job, const DirectOptions& options,
                                              bool one_at_a_time) {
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
    if (ctx.Done() || Away(response.error())) return Wait(kUnreachable);
    return std::nullopt;
  }
  auto answer = ipp::Decode(response->body, kMaxIPPResponse);
  if (response->status != 200 || !answer) return std::nullopt;
  if (answer->code == ipp::kServerErrorBusy) return Wait(kBusy);
  const ipp::Group* attrs = answer->FindGroup(ipp::GroupTag::kPrinter);
  if (answer->code >= 0x0100 || attrs == nullptr) return std::nullopt;
  // An idle printer takes the job, and so does one that prints and says it
  // accepts jobs, unless it has answered such a job busy before. A stopped
  // printer answers a new job busy once it has read the whole document;
  // one that takes no jobs refuses it.
  constexpr int32_t kIdle = 3;
  constexpr int32_t kProcessing = 4;
  const ipp::Attribute* accepting = attrs->Find("printer-is-accepting-jobs");
  const ipp::Attribute* state = attrs->Find("printer-state");
  std::optional<bool> accepts;
  if (accepting != nullptr && !accepting->values.empty()) accepts = accepting->values[0].AsBoolean();
  if (accepts == false) return Wait(kBusy);
  if (state != nullptr && !state->values.empty()) {
    std::optional<int32_t> value = state->values[0].AsInteger();
    const bool takes_while_printing = accepts == true && !one_at_a_time;
    if (value && *value != kIdle && !(*value == kProcessing && takes_while_printing)) return Wait(kBusy);
  }
  return std::nullopt;
}

// Whether a raw-socket printer listens: a connection, closed at once.
std::optional<queue::DeliveryResult> ProbeSocket(const base::Context& ctx, const queue::Printer& printer,
                                                 const DirectOptions& options) {
  auto uri = net::ParseURL(printer.uri);
  if (!uri || uri->scheme != "socket") return std::nullopt;
  net::Dialer dialer;
  dialer.timeout = options.socket_connect_timeout;
  dialer.resolver = options.resolver;
  auto conn = dialer.DialTCP(ctx, SocketAddress(*uri));
  if (!conn) return Wait(kUnreachable);
  (*conn)->Close();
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
    if (!began && (ctx.Done() || Away(response.error()))) return Wait(kUnreachable);
    if (!began) return Result(queue::kFailed, "cannot establish trusted connection to printer; document not sent");
    return Result(queue::kUnknown, "IPP transport failed; verify printer before resubmitting");
  }
  if (response->status != 200)
    return Result(queue::kUnknown, fmt::format("printer returned HTTP {}; acceptance is unconfirmed", response->status));
  auto answer = ipp::Decode(response->body, kMaxIPPResponse);
  if (!answer || answer->request_id != 1) return Result(queue::kUnknown, "invalid IPP response; acceptance is unconfirmed");
  // A busy printer took nothing: the job waits in the queue and is sent
  // again once the printer says it may take it.
  if (answer->code == ipp::kServerErrorBusy) return Wait(kBusy);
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
// noted before the first copy's first byte. `silent`, when given, tells
// whether the printer left the connection unanswered until its limit.
queue::DeliveryResult SendSocketCopy(const base::Context& ctx, File& document, const net::URL& uri,
                                     const queue::Job& job, const DirectOptions& options, bool first, bool* silent) {
  net::Dialer dialer;
  dialer.timeout = options.socket_connect_timeout;
  dialer.resolver = options.resolver;
  auto conn = dialer.DialTCP(ctx, SocketAddress(uri));
  if (!conn) {
    if (silent != nullptr) *silent = conn.error().HasKind(base::Kind::kTimeout) && !ctx.Done();
    return Wait(kUnreachable);
  }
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
                                    const queue::Job& job, const DirectOptions& options, bool* silent) {
  const int copies = std::max(1, job.options.copies);
  for (int copy = 1; copy <= copies; ++copy) {
    if (copy > 1 && !document.Rewind()) return Result(queue::kUnknown, CopiesSent(copy - 1, copies));
    queue::DeliveryResult r = SendSocketCopy(ctx, document, uri, job, options, copy == 1, copy == 1 ? silent : nullptr);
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
                                           const queue::Job& job, const DirectOptions& options, bool one_at_a_time) {
  if (!ReachedByIPP(printer)) return std::nullopt;
  return ProbeIPP(ctx, printer, job, options, one_at_a_time);
}

namespace {

queue::DeliveryResult SendDocument(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                                   const std::string& path, const DirectOptions& options, bool* silent) {
  File document(path);
  if (!document.ok()) return Result(queue::kFailed, "cannot open spool document");
  if (ReachedByIPP(printer)) return DeliverIPP(ctx, document, printer, job, options);
  auto uri = net::ParseURL(printer.uri);
  if (!uri || uri->scheme != "socket") return Result(queue::kFailed, "delivery backend unavailable");
  return DeliverSocket(ctx, document, *uri, job, options, silent);
}

}  // namespace

queue::DeliveryResult Send(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                           const std::string& path, const DirectOptions& options) {
  return SendDocument(ctx, printer, job, path, options, nullptr);
}

queue::DeliveryResult Deliver(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                              const std::string& path, const DirectOptions& options) {
  if (auto wait = Probe(ctx, printer, job, options)) return *wait;
  return Send(ctx, printer, job, path, options);
}

// The watch: one entry and one thread for each printer asked about lately.
// The thread asks the printer when a worker wants to know, and again at its
// interval while the last answer keeps a job waiting (or says the printer
// may take a job that has not come for it yet); the workers read the last
// answer under the lock and never wait for a printer longer than
// `probe_answer_wait`.
struct Direct::Watch {
  struct Entry {
    queue::Printer printer;
    queue::Job job;  // the last one asked for: the question is in its owner's name
    bool want = false;        // a question is asked for now
    bool asking = false;      // a question is on its way
    uint64_t answers = 0;     // how many have come
    bool answered = false;
    std::optional<queue::DeliveryResult> answer;  // the last; nullopt: it may take a job
    bool taken = false;          // a delivery went on that answer
    bool one_at_a_time = false;  // it answered a job sent while it printed busy
    base::TimePoint touched;
    std::jthread thread;
  };

  explicit Watch(const DirectOptions& o) : options(o) {
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    ctx = c;
    cancel = cancel_fn;
  }

  const DirectOptions& options;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  std::vector<std::jthread> ended;  // threads of entries no longer watched, joined later
  bool stopping = false;

  // The entry of `printer`, made (with its thread) when `make`; null when
  // there is none or the watch has stopped. Called with `mu` held.
  std::shared_ptr<Entry> find(const queue::Printer& printer, const queue::Job& job, bool make) {
    if (stopping) return nullptr;
    auto it = entries.find(printer.id);
    std::shared_ptr<Entry> e;
    if (it != entries.end()) {
      e = it->second;
    } else {
      if (!make) return nullptr;
      for (std::jthread& t : ended) t.join();
      ended.clear();
      e = std::make_shared<Entry>();
      entries.emplace(printer.id, e);
      e->thread = std::jthread([this, e] { watch(e); });
    }
    e->printer = printer;
    e->job = job;
    e->touched = base::Clock::now();
    return e;
  }

  std::optional<queue::DeliveryResult> ask(const queue::Printer& printer, const queue::Job& job, bool one_at_a_time) {
    if (ReachedByIPP(printer)) return ProbeIPP(ctx, printer, job, options, one_at_a_time);
    return ProbeSocket(ctx, printer, options);
  }

  void watch(const std::shared_ptr<Entry>& e) {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (e->want) {
        e->want = false;
        e->asking = true;
        const queue::Printer printer = e->printer;
        const queue::Job job = e->job;
        const bool one_at_a_time = e->one_at_a_time;
        lock.unlock();
        std::optional<queue::DeliveryResult> answer = ask(printer, job, one_at_a_time);
        lock.lock();
        e->asking = false;
        e->answered = true;
        e->answer = std::move(answer);
        e->taken = false;
        ++e->answers;
        cv.notify_all();
        if (!e->answer && options.on_ready && !stopping) {
          lock.unlock();
          options.on_ready(printer.id);
          lock.lock();
        }
        continue;
      }
      // Asked again at its interval while a job waits for it, or while it
      // may take a job that has not come yet (its wake-up may have come
      // before the job was back in the queue); otherwise only when a worker
      // asks. Unasked for that long, it is watched no more.
      const base::TimePoint now = base::Clock::now();
      const base::TimePoint forget = e->touched + options.watch_keep;
      if (now >= forget) break;
      base::TimePoint next = forget;
      if (e->answered && !e->taken) {
        const bool busy = e->answer && e->answer->detail == kBusy;
        next = std::min(next, now + (busy ? options.busy_probe_interval : options.away_probe_interval));
      }
      // Every notice wakes it to look again: an answer a delivery brought
      // may shorten the wait.
      cv.wait_until(lock, next);
      if (!stopping && !e->want && next < forget && base::Clock::now() >= next) e->want = true;
    }
    // The thread cannot join itself: whoever starts the next one, or the
    // end of the watch, does.
    auto it = entries.find(e->printer.id);
    if (it != entries.end() && it->second == e) entries.erase(it);
    ended.push_back(std::move(e->thread));
    cv.notify_all();
  }

  std::optional<queue::DeliveryResult> Ready(const base::Context& caller, const queue::Printer& printer,
                                             const queue::Job& job) {
    const bool by_ipp = ReachedByIPP(printer);
    std::unique_lock lock(mu);
    // A raw-socket printer is only watched once it was found away.
    std::shared_ptr<Entry> e = find(printer, job, by_ipp);
    if (!e) return by_ipp && stopping ? std::optional(Wait("")) : std::nullopt;
    auto take = [&]() -> std::optional<queue::DeliveryResult> {
      if (e->answer) return e->answer;
      e->taken = true;
      return std::nullopt;
    };
    // The last answer, while it keeps the job waiting or has not been used.
    if (e->answered && (e->answer || !e->taken)) return take();
    if (!by_ipp) return std::nullopt;
    // Otherwise a new question, whose answer the worker waits for a short
    // while: a printer that says nothing meanwhile keeps the job waiting
    // without a word, and its answer, when it comes, wakes the job. A
    // question still unanswered from an earlier try is not waited for
    // again.
    const uint64_t seen = e->answers;
    if (e->asking || e->want) return Wait("");
    e->want = true;
    cv.notify_all();
    base::TimePoint until = base::Clock::now() + options.probe_answer_wait;
    if (auto d = caller.Deadline(); d && *d < until) until = *d;
    cv.wait_until(lock, until, [&] { return e->answers != seen || stopping; });
    if (e->answers != seen) return take();
    return Wait("");
  }

  // What a delivery that sent nothing learnt of its printer. A raw-socket
  // printer is watched only when it left the connection unanswered: one
  // that refuses it is tried again by the workers at no cost, and each
  // question is a connection the printer sees.
  void Sent(const queue::Printer& printer, const queue::Job& job, const queue::DeliveryResult& result, bool silent) {
    if (result.state != queue::kQueued || (result.detail != kBusy && result.detail != kUnreachable)) return;
    if (!ReachedByIPP(printer) && !silent) return;
    std::lock_guard lock(mu);
    std::shared_ptr<Entry> e = find(printer, job, true);
    if (!e) return;
    if (result.detail == kBusy && ReachedByIPP(printer)) e->one_at_a_time = true;
    e->answered = true;
    e->answer = result;
    e->taken = false;
    cv.notify_all();
  }

  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::unique_lock lock(mu);
      stopping = true;
      cancel();
      cv.notify_all();
      // Each thread leaves its entry, and its handle in `ended`, as it goes.
      cv.wait(lock, [&] { return entries.empty(); });
      threads.swap(ended);
    }
    for (std::jthread& t : threads) t.join();
  }
};

Direct::Direct(DirectOptions options) : options_(std::move(options)), watch_(std::make_unique<Watch>(options_)) {}

Direct::~Direct() { Stop(); }

void Direct::Stop() { watch_->Stop(); }

std::optional<queue::DeliveryResult> Direct::Ready(const base::Context& ctx, const queue::Printer& printer,
                                                   const queue::Job& job) {
  return watch_->Ready(ctx, printer, job);
}

queue::DeliveryResult Direct::Deliver(const base::Context& ctx, const std::string& path, const queue::Printer& printer,
                                      const queue::Job& job) {
  bool silent = false;
  queue::DeliveryResult result = SendDocument(ctx, printer, job, path, options_, &silent);
  watch_->Sent(printer, job, result, silent);
  return result;
}

}  // namespace zivudez::backend
