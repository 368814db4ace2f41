// The SIEM exporter: the settings check, the syslog line of an event and
// the export passes.
#include "internal/audit/audit.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/queue/store.h"
#include "platform/base/loop.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace zivudez::audit {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kSettingsKey = "siem";
constexpr std::string_view kCursorKey = "siem_cursor";
constexpr std::string_view kBadEndpoint = "укажите tcp://host:port или tls://host:port без пароля и пути";
constexpr std::string_view kBadPort = "некорректный адрес SIEM";
constexpr std::string_view kConnectFailed = "не удалось подключиться к SIEM; события остаются в локальном журнале";
constexpr std::string_view kInterrupted = "отправка в SIEM прервана; событие будет повторено";
// The events of a full pass: all that AuditEvents gives at once.
constexpr size_t kFullBatch = 100;

std::string WholeSeconds(base::SysTime t) { return base::FormatTime(std::chrono::floor<std::chrono::seconds>(t)); }

// The syslog TIMESTAMP: UTC with exactly six fractional digits, cut off.
std::string SyslogTime(base::SysTime t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The endpoint's scheme and "host:port"; the checks of Validate.
struct Endpoint {
  std::string scheme;
  std::string host;  // without brackets
  std::string address;
};

Result<Endpoint> ParseEndpoint(std::string_view text) {
  const Error bad = Error::New(std::string(kBadEndpoint));
  Result<net::URL> url = net::ParseURL(text);
  if (!url) return bad;
  std::string scheme = base::ToLower(url->scheme);
  if ((scheme != "tcp" && scheme != "tls") || url->user || url->Hostname().empty() || url->Port().empty() ||
      !url->path.empty() || !url->raw_path.empty() || !url->raw_query.empty() || url->force_query ||
      !url->fragment.empty() || text.find('#') != std::string_view::npos || !url->opaque.empty())
    return bad;
  const std::string port = url->Port();
  if (port.size() > 5) return Error::New(std::string(kBadPort));
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return Error::New(std::string(kBadPort));
  return Endpoint{scheme, url->Hostname(), net::JoinHostPort(url->Hostname(), port)};
}

// After the batch's frames: ends our side and waits, until `deadline`, for
// the collector to close having read and acknowledged everything (end of
// stream, no reset, nothing left unacknowledged in the send queue). A
// returned write only says the kernel took the bytes.
bool ReadByCollector(net::Stream& conn, const base::Context& ctx, base::TimePoint deadline) {
  if (!conn.CloseWrite()) return false;
  const int fd = conn.fd();
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // anything the collector says is dropped
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!net::WaitReady(fd, POLLIN, deadline, ctx, -1)) return false;
      continue;
    }
    if (n < 0) return false;  // a reset: the collector may not have read it all
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) return false;
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  return true;
}

}  // namespace

base::Status Validate(bool enabled, std::string_view endpoint) {
  if (!enabled && endpoint.empty()) return base::Ok();
  ZV_TRY(ParseEndpoint(endpoint));
  return base::Ok();
}

std::string Message(const queue::AuditEvent& event) {
  Result<base::SysTime> at = base::ParseTime(event.at);
  const std::string stamp = at ? SyslogTime(*at) : WholeSeconds(base::Now());
  return "<134>1 " + stamp + " - zivudez - print - " + base::EncodeJSONCompact(base::ToJson(event));
}

Exporter::Exporter(queue::Store* store, Options options)
    : store_(store), options_(std::move(options)), batch_(kFullBatch) {}

std::unique_ptr<Exporter> New(queue::Store* store, Options options) {
  std::unique_ptr<Exporter> exporter(new Exporter(store, std::move(options)));
  int64_t cursor = 0;
  if (store->Setting(base::Background(), kCursorKey, &cursor)) exporter->status_.last_event = cursor;
  return exporter;
}

Status Exporter::Status() const {
  std::lock_guard l(mu_);
  return status_;
}

void Exporter::Run(const base::Context& ctx) {
  base::RunEvery(ctx, options_.tick, [&] {
    base::Status pass = Once(ctx);
    if (ctx.Done()) return;  // a pass cut short by the stop says nothing of the collector
    if (!pass) {
      std::lock_guard l(mu_);
      status_.error = pass.error().message();
    }
  });
}

base::Status Exporter::Once(const base::Context& ctx) {
  Config config;
  ZV_TRY(store_->Setting(ctx, kSettingsKey, &config));
  if (!config.enabled) return base::Ok();
  int64_t cursor = 0;
  ZV_TRY(store_->Setting(ctx, kCursorKey, &cursor));
  if (sent_ > cursor) {
    // Stored again when the store can; sent on from it all the same.
    (void)store_->SetSetting(ctx, kCursorKey, sent_);
    cursor = sent_;
  }
  ZV_ASSIGN(std::vector<queue::AuditEvent> events, store_->AuditEvents(ctx, cursor));
  // Events after a gap wait until the gap fills or has stood long enough
  // to be a rolled-back transaction, so none is passed over.
  const base::TimePoint now = base::Clock::now();
  std::erase_if(gaps_, [cursor](const auto& gap) { return gap.first <= cursor; });
  int64_t expect = cursor + 1;
  size_t ready = 0;
  for (; ready < events.size(); ++ready) {
    const int64_t id = events[ready].id;
    if (id != expect) {
      auto [gap, fresh] = gaps_.try_emplace(expect, now);
      if (now - gap->second < options_.gap_wait) break;
    }
    expect = id + 1;
  }
  events.resize(std::min(ready, batch_));
  if (events.empty()) return base::Ok();
  ZV_TRY(Validate(config.enabled, config.endpoint));
  ZV_ASSIGN(Endpoint endpoint, ParseEndpoint(config.endpoint));

  auto [connect_ctx, cancel] = base::WithTimeout(ctx, options_.budget);
  net::Dialer dialer;
  dialer.timeout = options_.budget;
  dialer.resolver = options_.resolver;
  Result<std::unique_ptr<net::Stream>> dialed = dialer.DialTCP(connect_ctx, endpoint.address);
  if (dialed && endpoint.scheme == "tls") {
    net::TLSClientConfig tls;
    tls.server_name = endpoint.host;
    tls.ca_files = options_.ca_files;
    dialed = net::TLSClientHandshake(tls, std::move(*dialed), connect_ctx, base::Clock::now() + options_.budget);
  }
  cancel();
  if (!dialed) return Error::WithCause(std::string(kConnectFailed), dialed.error());
  std::unique_ptr<net::Stream> conn = std::move(*dialed);
  struct Closer {
    net::Stream& s;
    ~Closer() { s.Close(); }
  } closer{*conn};

  // One deadline for the whole batch: its frames, and the collector's
  // reading them.
  const base::TimePoint deadline = base::Clock::now() + options_.budget;
  conn->SetContext(ctx);
  conn->SetDeadline(deadline);
  std::string frames;
  for (const queue::AuditEvent& event : events) {
    const std::string line = Message(event);
    frames += std::to_string(line.size()) + " " + line;
  }
  if (!conn->WriteAll(frames) || !ReadByCollector(*conn, ctx, deadline)) {
    if (ctx.Done()) return ctx.Err();
    batch_ = std::max<size_t>(1, events.size() / 2);
    return Error::New(std::string(kInterrupted));
  }
  // Back up one event at a time: a collector that cuts at a fixed size is
  // met again only after many batches that fit.
  batch_ = std::min(kFullBatch, batch_ + 1);

  const int64_t last = events.back().id;
  sent_ = last;
  ZV_TRY(store_->SetSetting(ctx, kCursorKey, last));
  std::lock_guard l(mu_);
  status_.last_event = last;
  status_.last_sent = WholeSeconds(base::Now());
  status_.error.clear();
  return base::Ok();
}

}  // namespace zivudez::audit
