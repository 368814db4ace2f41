// The working half of monitoring: the loop with its four poll slots, the
// alert rules that readings drive, acknowledgements, notice mails and the
// administrator's check.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "internal/monitoring/monitoring.h"
#include "internal/queue/store.h"
#include "platform/base/log.h"
#include "platform/base/loop.h"

namespace zivudez::monitoring {

using base::Error;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr int kSlots = 4;
constexpr int kMailsPerPoll = 8;
constexpr auto kSpacing = 15s;  // between two probes of one printer, forced or not

constexpr std::string_view kOffline = "offline";
constexpr std::string_view kOfflineTitle = "Нет связи с принтером";
constexpr std::string_view kProbeFailed =
    "Устройство не ответило: проверьте сеть, протокол, сертификат и учётные данные.";

// The instant of a stored time; nullopt for the zero instant (or text that
// does not read, which counts as never set).
std::optional<base::SysTime> Instant(const std::string& text) {
  if (text == kZeroTime) return std::nullopt;
  Result<base::SysTime> t = base::ParseTime(text);
  if (!t) return std::nullopt;
  return *t;
}

// At least `d` has passed since `text` (always, for a time never set).
bool Elapsed(const std::string& text, base::SysTime now, base::SysTime::duration d) {
  std::optional<base::SysTime> t = Instant(text);
  return !t || now - *t >= d;
}

// The alert transitions of one poll, all stamped with its time.
struct Alerts {
  std::vector<Alert>& alerts;
  std::string now;

  Alert* find(std::string_view id) {
    for (Alert& a : alerts)
      if (a.id == id) return &a;
    return nullptr;
  }

  // Raises the alert, or changes its severity; a new mailing begins unless
  // it was already active at that severity.
  void update(std::string_view id, std::string title, std::string_view severity) {
    if (Alert* a = find(id)) {
      a->title = std::move(title);
      // The title is already refreshed, but a repeated reading at the same severity keeps the
      // acknowledgement and the delivery words; otherwise every poll would start a new mailing.
      if (a->active && a->severity == severity) return;
      a->active = true;
      a->severity = std::string(severity);
      a->changed_at = now;
      // notify skips acknowledged alerts, so a warning taken in hand would otherwise stay silent
      // on turning critical.
      a->acknowledged = false;
      a->delivery.reset();
      // If an alert cleared with recovery mails off and then returns, sent_severity can still
      // equal its severity; only the zeroed attempt time tells notify that this is a new mailing.
      a->last_attempt = std::string(kZeroTime);
      return;
    }
    Alert a;
    a.id = std::string(id);
    a.title = std::move(title);
    a.severity = std::string(severity);
    a.active = true;
    a.first_seen = now;
    a.changed_at = now;
    alerts.push_back(std::move(a));
  }

  // Clears every active alert with the id; the sent severity stays so that
  // a recovery notice can follow.
  void resolve(std::string_view id) {
    for (Alert& a : alerts) {
      // Skipping inactive alerts matters: a healthy supply is resolved at every poll, and
      // resetting its delivery and attempt time again would mail the recovery over and over.
      if (a.id != id || !a.active) continue;
      a.active = false;
      a.changed_at = now;
      a.delivery.reset();
      a.last_attempt = std::string(kZeroTime);
    }
  }

  void retitle(std::string_view id, const std::string& title) {
    for (Alert& a : alerts)
      if (a.id == id) a.title = title;
  }
};

std::string Label(std::string_view event) {
  if (event == "critical") return "Критический уровень";
  if (event == "warning") return "Предупреждение";
  return "Восстановлено";
}

std::string WholeSeconds(base::SysTime t) {
  return base::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

void Service::Run(const base::Context& ctx) {
  base::RunEvery(ctx, options_.tick, [&] { Tick(ctx); });
}

void Service::Tick(const base::Context& ctx) {
  Result<std::vector<queue::Printer>> printers = Store->Printers(ctx);
  if (!printers) return;

  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  auto slots = std::make_shared<Slots>();
  // Waiting on the condition variable does not notice the context ending, so this callback wakes
  // it. Taking the mutex first rules out a notification falling between the waiter's check and its
  // sleep.
  std::function<bool()> stop_wake = base::AfterFunc(ctx, [slots] {
    std::lock_guard l(slots->mu);
    slots->cv.notify_all();
  });
  std::vector<std::jthread> polls;
  for (const queue::Printer& printer : *printers) {
    {
      std::unique_lock l(slots->mu);
      slots->cv.wait(l, [&] { return slots->running < kSlots || ctx.Done(); });
      if (ctx.Done()) break;
      // Counted before the thread starts, so launches cannot overshoot the limit: with six
      // printers the fifth waits until one of the first four polls gives its slot back.
      ++slots->running;
    }
    polls.emplace_back([this, ctx, printer, slots] {
      // A probe that throws costs its printer this pass, nothing more.
      base::log::Contained("monitoring poll", [&] { (void)Poll(ctx, /*force=*/false, printer); });
      std::lock_guard l(slots->mu);
      --slots->running;
      slots->cv.notify_all();
    });
  }
  polls.clear();  // joins every poll started
  stop_wake();
}

Result<Snapshot> Service::Poll(const base::Context& ctx, bool force, const queue::Printer& printer) {
  // Poll and Acknowledge both rewrite the whole snapshot, so they must not overlap for one
  // printer. The lock is held through the probe and the mails, and an acknowledgement waits for
  // both.
  std::unique_lock held = lock(printer.id);
  ZV_ASSIGN(monitoring::Snapshot snapshot, Snapshot(ctx, printer));
  ZV_ASSIGN(Config settings, config(ctx, printer.id));

  base::SysTime now = options_.clock();
  // With an interval of 300 s and a check 100 s ago, only a forced poll is due; 10 s ago, neither
  // is. A printer never checked is due at once if monitoring is on.
  bool due = settings.enabled && Elapsed(snapshot.checked_at, now, kSpacing) &&
             (force || Elapsed(snapshot.checked_at, now, std::chrono::seconds(settings.interval)));
  if (!due) return snapshot;

  Result<Reading> reading = probe(ctx, printer, settings);
  Alerts alerts{snapshot.alerts, base::FormatTime(now)};
  // Still only in memory: if the context has ended, the return below leaves the stored check time
  // and failure count as they were.
  snapshot.checked_at = alerts.now;
  // An attempt cut short by shutdown or a departed client says nothing of
  // the printer.
  if (ctx.Done()) return ctx.Err();

  if (!reading) {
    snapshot.error = std::string(kProbeFailed);
    ++snapshot.failures;
    // Failures are consecutive, as a success resets the count. Two lost polls only set the error
    // text; the third raises the alert. The last good reading is kept throughout.
    if (snapshot.failures >= 3) alerts.update(kOffline, std::string(kOfflineTitle), "warning");
  } else {
    snapshot.reading = std::move(*reading);
    snapshot.last_success = alerts.now;
    snapshot.error.clear();
    snapshot.failures = 0;
    alerts.resolve(kOffline);
    if (snapshot.reading.supplies) {
      for (const Supply& supply : *snapshot.reading.supplies) {
        // An unknown level neither raises nor clears anything, so an active alert stays, as it
        // does when the supply is missing from the reading.
        if (!supply.percent) continue;
        const std::string id = "supply:" + supply.id;
        // Turns fullness into what is left: a waste tank 97% full leaves 3, which is critical at
        // the default 5, while the title still shows 97%.
        const int level = supply.filled ? 100 - *supply.percent : *supply.percent;
        std::string title = fmt::format("{}: {}%", supply.name, *supply.percent);
        if (supply.filled) title += " (заполнение)";
        // Critical is tested first because such a level also passes the warning test. With the
        // defaults 20 and 5, up to 5 is critical, 6 to 20 warning, and 24 or more clears. From 21
        // to 23 the alert stays as it was, so a level wavering around 20 does not alternate
        // between alarm and recovery.
        if (level <= settings.critical) {
          alerts.update(id, std::move(title), "critical");
        } else if (level <= settings.warning) {
          alerts.update(id, std::move(title), "warning");
        } else if (level > settings.warning + 3) {
          alerts.retitle(id, title);
          alerts.resolve(id);
        }
      }
    }
  }
  ZV_TRY(storeSnapshot(ctx, snapshot));

  ZV_ASSIGN(monitoring::Policy policy, Policy(ctx));
  if (policy.email && Mail != nullptr) ZV_TRY(notify(ctx, printer, snapshot, now, policy));
  return snapshot;
}

Status Service::notify(const base::Context& ctx, const queue::Printer& printer, monitoring::Snapshot& snapshot,
                       base::SysTime now, const monitoring::Policy& policy) {
  // One budget covers all sends of this poll. The stores below use `ctx` instead, so a result can
  // still be recorded once the budget is spent.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, options_.notice_budget);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  const std::string stamp = base::FormatTime(now);
  Result<base::SysTime> checked = base::ParseTime(snapshot.checked_at);
  const std::string checked_at = checked ? WholeSeconds(*checked) : snapshot.checked_at;

  int attempted = 0;
  for (Alert& alert : snapshot.alerts) {
    std::string event;
    if (alert.active) {
      if (alert.acknowledged) continue;
      event = alert.severity;
    } else {
      if (!policy.recovery || alert.sent_severity.empty()) continue;
      event = "recovered";
    }
    // This event was already mailed. A recovery is not repeated; an active alert waits for the
    // reminder interval, so with 24 hours a mailing stamped 10:00 is followed by nothing until
    // 10:00 the next day.
    if (alert.sent_severity == event && Instant(alert.last_attempt)) {
      if (!alert.active) continue;
      if (!Elapsed(alert.last_attempt, now, std::chrono::hours(policy.reminder_hours))) continue;
      alert.delivery.emplace();  // a reminder goes to everyone again
    }
    const std::string label = Label(event);
    const std::string subject = "Zivudez: " + label + " — " + printer.name;
    const std::string body = fmt::format(
        "Принтер: {}\nСобытие: {}\nПоказатель: {}\nВремя UTC: {}\n\n"
        "Показания получены от устройства. Откройте Zivudez → Настройки → Мониторинг.\n",
        printer.name, label, alert.title, checked_at);
    for (const std::string& recipient : policy.recipients) {
      // Any word counts, even failed, so a recipient is tried once per mailing.
      if (alert.delivery && alert.delivery->count(recipient)) continue;
      // Returning here skips the update of sent_severity: a new warning for ten recipients goes to
      // eight now, and the next poll takes up the other two.
      if (attempted >= kMailsPerPoll || send_ctx.Done()) return base::Ok();
      // "sending" is stored before the mail leaves: after a crash during the
      // send this recipient is not mailed again in this mailing.
      if (!alert.delivery) alert.delivery.emplace();
      (*alert.delivery)[recipient] = "sending";
      alert.last_attempt = stamp;
      ZV_TRY(storeSnapshot(ctx, snapshot));
      Notice notice = Mail->SendNotice(send_ctx, recipient, subject, body);
      std::string word = notice.word;
      if (word.empty()) word = notice.error ? "failed" : "unknown";
      (*alert.delivery)[recipient] = word;
      ZV_TRY(storeSnapshot(ctx, snapshot));
      ++attempted;
    }
    // Reached only when each recipient has a word; from here on the event counts as mailed.
    alert.sent_severity = event;
    ZV_TRY(storeSnapshot(ctx, snapshot));
  }
  return base::Ok();
}

Result<Snapshot> Service::Acknowledge(const base::Context& ctx, const queue::Printer& printer,
                                      const std::string& alert_id) {
  std::unique_lock held = lock(printer.id);
  ZV_ASSIGN(monitoring::Snapshot snapshot, Snapshot(ctx, printer));
  for (Alert& alert : snapshot.alerts) {
    if (alert.id != alert_id) continue;
    // The mark lasts until update raises the alert anew or changes its severity. It stops
    // reminders but not the recovery mail, as notify checks it on active alerts only.
    alert.acknowledged = true;
    ZV_TRY(storeSnapshot(ctx, snapshot));
    return snapshot;
  }
  return queue::ErrNotFound;
}

diagnostics::Report Service::Diagnose(const base::Context& ctx, const queue::Printer& printer) {
  diagnostics::Report report = diagnostics::New();
  Result<Config> settings = config(ctx, printer.id);
  if (!settings) {
    report.Add({"monitor_config", std::string(diagnostics::kError), "Не удалось прочитать настройки мониторинга.",
                "Проверьте БД и monitoring.key."});
    return report;
  }
  if (!settings->enabled) {
    report.Add({"monitor_disabled", std::string(diagnostics::kWarning), "Мониторинг устройства выключен.",
                "Для проверки счётчиков настройте IPP/SNMP в разделе «Мониторинг»."});
    return report;
  }
  // Calls Probe directly, without the printer's lock, the spacing of Poll or the replaceable
  // `probe` member, so a check may run beside a poll.
  Result<Reading> reading = Probe(ctx, printer, *settings, options_.probe);
  if (reading) {
    report.Add({"monitor_reply", std::string(diagnostics::kOK), "Устройство ответило на запрос мониторинга.", ""});
    return report;
  }
  report.Error("monitor_" + settings->method, reading.error());
  // A protocol failure under SNMP gets text naming the settings worth checking; other failures
  // keep what Error wrote.
  if (settings->method == "snmp" && !report.steps.empty() && report.steps.back().code == "monitor_snmp_protocol") {
    report.steps.back().message = "SNMP не вернул корректный ответ.";
    report.steps.back().hint =
        "Проверьте UDP-порт, версию SNMP, community или имя SNMPv3, алгоритмы и пароли auth/priv.";
  }
  return report;
}

}  // namespace zivudez::monitoring
