// Scan mail: each user's rule, and the loop that mails every finished scan
// a rule covers, once, as a single attachment.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/maildelivery/maildelivery.h"
#include "internal/maildelivery/stored.h"
#include "internal/queue/store.h"
#include "internal/scanning/scanning.h"
#include "platform/base/files.h"
#include "platform/base/loop.h"
#include "platform/base/timefmt.h"
#include "platform/mime/write.h"
#include "platform/smtp/smtp.h"

namespace zivudez::maildelivery {

using base::Context;
using base::Error;
using base::Result;

namespace {

const char kRulePrefix[] = "scan-rule:";
const char kRuleRefused[] = "проверьте адрес, разрешённый домен, форматы и размер не выше лимита SMTP";
const char kSkipped[] = "scan does not match an enabled delivery rule";
const char kStarted[] = "SMTP delivery started";
const char kBroken[] = "SMTP delivery failed; check mail server and recipient";
constexpr int64_t kMiB = 1048576;
// The final record of a mail is written even while the daemon stops, but
// a stuck store cannot hold the stop for longer than this.
constexpr auto kRecordLimit = std::chrono::seconds(5);

// Each early return in send goes through here, so a stop before deliver is recorded as kFailed;
// another word can only come from deliver.
Outcome Failed(Error err) { return Outcome{std::string(kFailed), std::move(err)}; }

// A max_mib of 0 marks a rule that was never filled in, and then size and formats are set
// together. A rule with another size keeps its formats even when the list is empty, which allowed
// then refuses.
void Defaults(Rule* rule) {
  if (rule->max_mib == 0) {
    rule->max_mib = 10;
    rule->formats = {"application/pdf"};
  }
}

// Formats without a branch get the PDF name. In send only application/pdf can get that far,
// because allowed has already refused formats outside its list of four.
std::string AttachmentName(std::string_view format) {
  if (format == "image/jpeg") return "scan.jpg";
  if (format == "image/png") return "scan.png";
  if (format == "application/zip") return "scan.zip";
  return "scan.pdf";
}

// Whether the scan was created at or after the rule's last save.
bool SinceCovers(const std::string& since, const std::string& created) {
  // The two times fail in opposite ways: an empty or unreadable since sets no lower limit, while
  // an unreadable creation time is not covered. Equal times count as covered, because only a scan
  // strictly earlier than the limit is left out.
  auto limit = base::ParseTime(since);
  if (!limit) return true;
  auto at = base::ParseTime(created);
  return at && !(*at < *limit);
}

}  // namespace

Result<Rule> Service::Rule(const Context& ctx, std::string_view user) {
  maildelivery::Rule rule;
  base::Json stored;
  if (auto st = store_->Setting(ctx, std::string(kRulePrefix) + std::string(user), &stored); !st) {
    Defaults(&rule);
    return st.error();
  }
  // A record that does not decode is no rule: it must not stop the mail of
  // everyone else's scans.
  if (!stored.is_null() && !base::FromJson(stored, rule, false)) rule = maildelivery::Rule{};
  // Runs after decoding, so a missing record and an undecodable one both come out as a disabled
  // rule for PDF up to 10 MiB.
  Defaults(&rule);
  return rule;
}

Result<Rule> Service::SetRule(const Context& ctx, std::string_view user, maildelivery::Rule rule) {
  ZV_ASSIGN(maildelivery::Config settings, Config(ctx));
  // Only an enabled rule is tested, so a user can still save a disabled one whose domain is not
  // allowed. Passing here is not final: Tick repeats the test against the settings of its own
  // pass.
  if (rule.enabled && !allowed(settings, Request{rule.recipient, rule.formats, rule.max_mib}))
    return Error::WithCause(kRuleRefused, ErrInvalidSettings);
  // Replaces whatever the caller sent, so each save moves the start forward: a rule saved at 12:00
  // does not cover a scan created at 11:59, even if an earlier save did.
  rule.since = base::FormatTime(base::Now());
  ZV_TRY(store_->SetSetting(ctx, std::string(kRulePrefix) + std::string(user), rule));
  return rule;
}

void Service::Run(const Context& ctx) {
  base::RunEvery(ctx, options_.scan_period, [&] { Tick(ctx); });
}

// One pass uses a single copy of the SMTP settings but reads the owner's rule anew for each scan.
// Failing to read a rule, or to record a mail's start or outcome, ends the pass, and the scans
// after it are left untouched.
void Service::Tick(const Context& ctx) {
  if (scans_ == nullptr) return;
  Result<maildelivery::Config> settings = Config(ctx);
  if (!settings || !settings->enabled) return;
  Result<std::vector<scanning::Job>> scans = scans_->Undelivered(ctx);
  if (!scans) return;
  for (const scanning::Job& scan : *scans) {
    if (ctx.Done()) return;
    Result<maildelivery::Rule> rule = Rule(ctx, scan.owner);
    if (!rule) return;
    // allowed judges the rule as a whole, so a 10 MiB rule under a 5 MiB SMTP limit covers
    // nothing, not even a 1 MiB scan. The scan's own size is inclusive: with max_mib 1, 1048576
    // bytes pass and 1048577 do not.
    const bool covered = rule->enabled && allowed(*settings, Request{rule->recipient, rule->formats, rule->max_mib}) &&
                         std::find(rule->formats.begin(), rule->formats.end(), scan.format) != rule->formats.end() &&
                         scan.size <= static_cast<int64_t>(rule->max_mib) * kMiB &&
                         SinceCovers(rule->since, scan.created_at);
    if (!covered) {
      (void)scans_->SaveMail(ctx, scan.id, scanning::kDeliverySkipped, "", kSkipped);
      continue;
    }
    // The start must be on record before anything is sent. If mail went out without it, a crash or
    // a failed save afterwards would leave no trace of the attempt, and the scan could be mailed
    // twice.
    if (!scans_->SaveMail(ctx, scan.id, scanning::kDeliverySending, rule->recipient, kStarted)) return;
    Outcome outcome = send(ctx, rule->recipient, *settings, scan);
    auto [record, stop] = base::WithTimeout(base::Background(), kRecordLimit);
    const bool sent = outcome.word == kSent;
    // The stored detail is a fixed sentence; the error inside the outcome is not written to the
    // record.
    base::Status saved = scans_->SaveMail(record, scan.id, outcome.word, rule->recipient, sent ? "" : kBroken);
    stop();
    if (!saved) return;
  }
}

Outcome Service::send(const Context& ctx, const std::string& recipient, const maildelivery::Config& settings,
                      const scanning::Job& scan) {
  Result<Stored> fresh = load(ctx);
  if (!fresh) return Failed(fresh.error());
  const maildelivery::Config& now = fresh->config;
  // Settings can change while earlier scans of the pass are being mailed, so the stored record is
  // compared with the pass's copy before connecting. Size 1 is the smallest limit Configure
  // accepts, so allowed here really tests the recipient's domain and the format.
  if (!now.enabled || now.host != settings.host || now.port != settings.port || now.mode != settings.mode ||
      now.username != settings.username || !allowed(now, Request{recipient, {scan.format}, 1}))
    return Failed(Error::New("SMTP policy changed before delivery"));
  Result<std::string> password = open(fresh->ciphertext);
  if (!password) return Failed(password.error());
  // Overwrites the password on every way out of send. It refers to the string inside password, so
  // it must be declared after it: locals are destroyed in reverse order, and the wipe runs while
  // the string still exists.
  struct Wipe {
    std::string& secret;
    ~Wipe() { std::fill(secret.begin(), secret.end(), '\0'); }
  } wipe{*password};

  // A fixed point in time shared by the SMTP dialogue and the document check, so a slow connection
  // leaves the check less time.
  const base::TimePoint deadline = base::Clock::now() + options_.mail_timeout;
  auto client = envelope(ctx, deadline, settings, *password, recipient);
  if (!client) return Failed(client.error());

  // The document is vetted again with the transaction open, inside the
  // mail's budget.
  const std::string path = scans_->Path(scan.id);
  {
    auto [budget, cancel] = base::WithDeadline(ctx, deadline);
    base::Status clean = scans_->CheckDocument(budget, path);
    cancel();
    if (!clean) return Failed(clean.error());
  }
  const int64_t limit = static_cast<int64_t>(settings.max_mib) * kMiB;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failed(base::SysError("open", path, errno));
  std::string document;
  {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    char buf[65536];
    // Reads at most one byte past the limit, which is enough to detect an oversized file without
    // loading all of it. With a 1 MiB limit, sixteen full blocks of 65536 reach 1048576, then want
    // is 1; if that byte exists, the size is 1048577 and the scan is refused below.
    while (static_cast<int64_t>(document.size()) <= limit) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(document.size())));
      ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failed(base::SysError("read", path, errno));
      }
      if (n == 0) break;
      document.append(buf, static_cast<size_t>(n));
    }
  }
  if (static_cast<int64_t>(document.size()) > limit) return Failed(Error::New("scan exceeds SMTP attachment limit"));

  std::string message;
  message += "From: " + settings.from + "\r\n";
  message += "To: " + recipient + "\r\n";
  message += mime::SubjectField("Сканированный документ");
  // Built from the scan's id, so a mail can be traced back to its scan.
  message += "Message-ID: <" + scan.id + "@zivudez>\r\n";
  message += "Date: " + mime::FormatDate(base::Now()) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: " + scan.format + "\r\n";
  message += "Content-Disposition: attachment; filename=\"" + AttachmentName(scan.format) + "\"\r\n";
  message += "Content-Transfer-Encoding: base64\r\n";
  message += "\r\n";
  message += mime::Base64Lines(document);
  return deliver(**client, message);
}

}  // namespace zivudez::maildelivery
