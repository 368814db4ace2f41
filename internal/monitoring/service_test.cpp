// The monitoring service on a real SQLite job store, with the probe field,
// the clock and the notifier in the test's hands: the key file, settings
// with sealed secrets, the policy, snapshots, the due rule, the alert
// rules, notices and the poll slots.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/monitoring/monitoring.h"
#include "internal/queue/store.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::monitoring {
namespace {

using namespace std::chrono_literals;

// The stream is a temporary, so the data is flushed and the file closed before chmod runs. chmod
// then sets the exact mode whatever the umask was, which the 0640 case of the key test relies on.
void WriteFile(const std::string& path, const std::string& data, int mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Keeps every notice; "sent" unless told otherwise for a recipient.
class RecordingNotifier final : public Notifier {
 public:
  struct Mail {
    std::string recipient, subject, body;
  };
  Notice SendNotice(const base::Context&, const std::string& recipient, std::string_view subject,
                    std::string_view body) override {
    // Runs before the lock is taken and before the mail is recorded, so a hook may read the store
    // or the service's saved state without holding up `mu`.
    if (during) during(recipient);
    std::lock_guard l(mu);
    mails.push_back({recipient, std::string(subject), std::string(body)});
    // A refused mail has already been added to `mails`, so the counts in the tests are attempts,
    // not deliveries.
    if (recipient == failing) return {"", base::Error::New("refused")};
    return {"sent", base::Error()};
  }
  std::vector<Mail> Take() {
    std::lock_guard l(mu);
    // The exchange leaves an empty list behind, so a Take returns just the mails since the
    // previous Take and the tests can count per poll.
    return std::exchange(mails, {});
  }
  std::mutex mu;
  std::vector<Mail> mails;
  std::string failing;
  std::function<void(const std::string&)> during;
};

// Reasons and counters are set to empty lists rather than left unset: the printer reported them
// and had nothing to say. With the state fixed at "idle", the supplies are what varies between
// readings.
Reading WithSupplies(std::vector<Supply> supplies) {
  Reading r;
  r.state = "idle";
  r.reasons.emplace();
  r.supplies = std::move(supplies);
  r.counters.emplace();
  return r;
}

// The id matters more than the name: the alert for supply "ipp:0" is found under "supply:ipp:0",
// so two supplies in one reading need different ids.
Supply Toner(int percent, std::string id = "ipp:0", std::string name = "Black") {
  Supply s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.kind = "toner";
  s.percent = percent;
  return s;
}

// The service under test sees time through `now_`, devices through `next_` and mail through
// `mail_`, so a test moves the clock, picks the next answer, polls and then looks at the snapshot
// and the mails. The store is real and outlives a Rebuild, which makes Rebuild act like a restart
// on the same data. SetUp has to open the store before Rebuild, since the service is given a plain
// pointer to it.
class MonitoringService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = queue::OpenDatabase(dir_.File("data"), "");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    now_ = *base::ParseTime("2026-12-15T10:00:00Z");
    Rebuild();
    printer_ = AddPrinter("Office");
  }

  // Makes a second service on the same directory and store, and the assignment at the end drops
  // the old one. The probe is a member of the service, so it has to be hooked up again each time.
  void Rebuild() {
    Options options;
    // Read under the lock because polls may ask for the time on threads of their own while a test
    // moves the clock.
    options.clock = [this] {
      std::lock_guard l(clock_mu_);
      return now_;
    };
    auto made = New(dir_.File("data"), store_.get(), &mail_, options);
    ASSERT_TRUE(made) << made.error().message();
    service_ = std::move(*made);
    // The hook looks up `next_` at each call instead of copying it, so a test can swap the answer
    // between polls without touching the service. The count goes up before the answer runs, so a
    // probe that fails or throws is counted too.
    service_->probe = [this](const base::Context& ctx, const queue::Printer& p, const Config& c) {
      ++probes_;
      return next_(ctx, p, c);
    };
  }

  queue::Printer AddPrinter(const std::string& name) {
    queue::Printer p;
    p.name = name;
    p.uri = "ipp://127.0.0.1:9/ipp/print";
    p.formats = {"application/pdf"};
    auto added = store_->AddPrinter(ctx_, p);
    EXPECT_TRUE(added) << added.error().message();
    return *added;
  }

  void Advance(base::SysTime::duration d) {
    std::lock_guard l(clock_mu_);
    now_ += d;
  }

  // Starts from the defaults, which need no credentials, so the result is accepted as it stands.
  // The tests below count on the default thresholds of 20 and 5 percent.
  Config Enabled(int interval = 300) {
    Config c = Defaults();
    c.enabled = true;
    c.interval = interval;
    return c;
  }

  // Sets a whole new policy instead of editing the stored one, so a later call also resets the
  // reminder time and the recovery flag to whatever it is given.
  void EnableMail(std::vector<std::string> recipients, int reminder_hours = 24, bool recovery = true) {
    Policy p;
    p.email = true;
    p.recipients = std::move(recipients);
    p.reminder_hours = reminder_hours;
    p.recovery = recovery;
    ASSERT_TRUE(service_->SetPolicy(ctx_, p));
  }

  // A forced poll 15 s after the last one, answered `reading` (or failing).
  Snapshot PollWith(std::optional<Reading> reading) {
    // The reading is captured by value because `next_` stays in place after this function returns
    // and may answer later polls.
    next_ = [reading](const base::Context&, const queue::Printer&, const Config&) -> base::Result<Reading> {
      if (!reading) return base::Error::New("no answer");
      return *reading;
    };
    // A forced poll too soon after the last attempt is answered from the store, as DueRule shows
    // for 10 s. At 15 s the probe really runs, provided the printer is enabled. Each call
    // therefore also moves the reminder clock by 15 s.
    Advance(15s);
    auto snap = service_->Poll(ctx_, true, printer_);
    EXPECT_TRUE(snap) << snap.error().message();
    return snap ? *snap : Snapshot{};
  }

  // Returns a pointer into the snapshot's own list, so the snapshot must outlive it and must not
  // be assigned while it is in use. The result is null when there is no alert with that id; a
  // cleared alert is still found, with `active` false.
  const Alert* Find(const Snapshot& s, const std::string& id) {
    for (const Alert& a : s.alerts)
      if (a.id == id) return &a;
    return nullptr;
  }

  // Reads the record straight from the store, past the service, so the text is what is really kept
  // and not what the service chooses to show.
  std::string StoredText(const std::string& key) {
    base::Json j;
    EXPECT_TRUE(store_->Setting(ctx_, key, &j));
    return j.dump();
  }

  peers::TempDir dir_;
  base::Context ctx_ = base::Background();
  // Declared before `service_`, so it is destroyed after it: the service holds a plain pointer to
  // the store.
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<Service> service_;
  RecordingNotifier mail_;
  std::mutex clock_mu_;
  base::SysTime now_;
  // Atomic because a pass may run several probes at once.
  std::atomic<int> probes_{0};
  ProbeFunc next_ = [](const base::Context&, const queue::Printer&, const Config&) -> base::Result<Reading> {
    return WithSupplies({});
  };
  queue::Printer printer_;
};

TEST(MonitoringKey, CreatedPrivateAndRefusedWhenBad) {
  peers::TempDir dir;
  // Neither the store nor the notifier is needed to create the key file, so both can be null here.
  ASSERT_TRUE(New(dir.path(), nullptr, nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("monitoring.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const struct {
    const char* name;
    size_t size;
    int mode;
  } cases[] = {{"31 bytes", 31, 0600}, {"33 bytes", 33, 0600}, {"mode 0640", 32, 0640}};
  // Each case breaks one condition and meets the other: 31 and 33 bytes are refused with a private
  // mode, and 32 bytes are refused when the group may read them. The same message covers both
  // faults.
  for (const auto& c : cases) {
    peers::TempDir data;
    WriteFile(data.File("monitoring.key"), std::string(c.size, 'k'), c.mode);
    auto service = New(data.path(), nullptr, nullptr);
    ASSERT_FALSE(service) << c.name;
    EXPECT_EQ(service.error().message(), "monitoring key requires 32 bytes and private permissions") << c.name;
  }
}

TEST_F(MonitoringService, ConfigureChecksInOrder) {
  // One message stands for the interval, the port and the threshold rules, so the case name is
  // what tells a failure apart.
  const std::string threshold = "интервал 60–3600 секунд, порт 1–65535, пороги 0 ≤ критический < предупреждение ≤ 50";
  const std::string uri = "нужен IPP/IPPS URL без пароля";
  const std::string creds = "SNMPv2c: community; SNMPv3: имя и пароли SHA-256/AES от 8 символов";
  // The cases sit on both sides of each limit: interval 59 fails and 60 passes, 3600 passes and
  // 3601 fails. The pairs 50 and 49, and 1 and 0, are the extreme thresholds that still satisfy 0
  // ≤ critical < warning ≤ 50. A bad URI is refused even when the method is snmp and monitoring is
  // off, so the URI check doesn't depend on either.
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // "" passes
  } cases[] = {
      {"method", [](Config& c) { c.method = "http"; }, "метод: ipp или snmp"},
      {"interval 59", [](Config& c) { c.interval = 59; }, threshold},
      {"interval 3601", [](Config& c) { c.interval = 3601; }, threshold},
      {"port 0", [](Config& c) { c.port = 0; }, threshold},
      {"port 65536", [](Config& c) { c.port = 65536; }, threshold},
      {"critical -1", [](Config& c) { c.critical = -1; }, threshold},
      {"warning 51", [](Config& c) { c.warning = 51; }, threshold},
      {"critical equal warning", [](Config& c) { c.warning = c.critical = 10; }, threshold},
      {"interval 60", [](Config& c) { c.interval = 60; }, ""},
      {"interval 3600", [](Config& c) { c.interval = 3600; }, ""},
      {"50 and 49", [](Config& c) { c.warning = 50, c.critical = 49; }, ""},
      {"1 and 0", [](Config& c) { c.warning = 1, c.critical = 0; }, ""},
      {"uri with password", [](Config& c) { c.ipp_uri = "ipp://u:p@printer/ipp"; }, uri},
      {"http uri", [](Config& c) { c.ipp_uri = "http://printer/ipp"; }, uri},
      {"no host", [](Config& c) { c.ipp_uri = "ipp:///ipp/print"; }, uri},
      {"fragment", [](Config& c) { c.ipp_uri = "ipp://printer/ipp#x"; }, uri},
      {"bad uri with snmp", [](Config& c) { c.method = "snmp", c.enabled = false, c.ipp_uri = "http://p/"; }, uri},
      {"IPPS in capitals", [](Config& c) { c.ipp_uri = "IPPS://PRINTER:443/ipp/print"; }, ""},
      {"version", [](Config& c) { c.version = "1"; }, "SNMP: 2c или 3"},
      {"long community", [](Config& c) { c.community = std::string(256, 'c'); }, "слишком длинные учётные данные SNMP"},
      {"v3 short priv", [](Config& c) {
         // The auth pass phrase has exactly 8 characters and is long enough, so the refusal comes
         // from the 7 characters of the other one.
         c.method = "snmp", c.username = "u", c.auth_password = "12345678", c.priv_password = "1234567";
       }, creds},
      {"v3 short priv, disabled", [](Config& c) {
         // The same credentials pass once monitoring is off: they are checked for completeness
         // only when the printer is to be polled.
         c.method = "snmp", c.enabled = false, c.username = "u", c.auth_password = "12345678",
         c.priv_password = "1234567";
       }, ""},
      {"v2c without community", [](Config& c) { c.method = "snmp", c.version = "2c"; }, creds},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid request, but what passing cases stored stays in the store.
    // None of them stored a community, so the last case has no kept secret to fall back on and is
    // still refused.
    Config request = Enabled();
    c.change(request);
    auto stored = service_->Configure(ctx_, printer_.id, request);
    if (c.want.empty()) {
      EXPECT_TRUE(stored) << c.name << ": " << stored.error().message();
    } else {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error().message(), c.want) << c.name;
      // Checks the error's kind as well as its text, since callers tell bad input from other
      // failures by ErrInvalid.
      EXPECT_TRUE(stored.error().Is(ErrInvalid)) << c.name;
    }
  }
  // The settings are valid here, so the unknown printer is the sole reason to fail, and it gives
  // ErrNotFound and not ErrInvalid.
  auto unknown = service_->Configure(ctx_, "nope", Enabled());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), queue::ErrNotFound));
}

TEST_F(MonitoringService, SecretsAreSealedKeptAndNeverShown) {
  Config v3 = Enabled();
  v3.method = "snmp";
  v3.username = "monitor";
  v3.auth_password = "auth-secret-1";
  v3.priv_password = "priv-secret-1";
  auto stored = service_->Configure(ctx_, printer_.id, v3);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->credentials_set);

  // Empty pass phrases keep the stored ones: the probe still gets them.
  Config again = v3;
  again.auth_password.clear();
  again.priv_password.clear();
  // A changed interval makes this an ordinary edit, the case in which the user leaves the secret
  // fields blank and expects them to survive.
  again.interval = 600;
  stored = service_->Configure(ctx_, printer_.id, again);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->credentials_set);
  // The answers don't carry the secrets, so the config handed to the probe is where the test can
  // see that they were opened correctly.
  Config seen;
  next_ = [&](const base::Context&, const queue::Printer&, const Config& c) -> base::Result<Reading> {
    seen = c;
    return WithSupplies({});
  };
  auto snap = service_->Poll(ctx_, true, printer_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(seen.auth_password, "auth-secret-1");
  EXPECT_EQ(seen.priv_password, "priv-secret-1");

  // Gathers the answers of Configure, Poll and All together with both stored records, so one
  // search covers what is shown and what is kept. The field names are searched for as well: even
  // an empty "community" field would fail the test.
  const std::string answers = base::ToJson(*stored).dump() + base::ToJson(*snap).dump() +
                              base::ToJson(*service_->All(ctx_)).dump() +
                              StoredText("monitor-config:" + printer_.id) +
                              StoredText("monitor-snapshot:" + printer_.id);
  for (const char* secret : {"auth-secret-1", "priv-secret-1", "auth_password", "priv_password", "community"})
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;

  // The record copied to another printer's key does not open there.
  queue::Printer other = AddPrinter("Other");
  base::Json record;
  ASSERT_TRUE(store_->Setting(ctx_, "monitor-config:" + printer_.id, &record));
  // Copies the sealed record unchanged, so the printer it is filed under is the one thing that
  // differs. It must fail to open there, which ties the sealing to the printer.
  ASSERT_TRUE(store_->SetSetting(ctx_, "monitor-config:" + other.id, record));
  EXPECT_FALSE(service_->Poll(ctx_, true, other));
  EXPECT_EQ(service_->Diagnose(ctx_, other).steps.at(0).code, "monitor_config");
}

TEST_F(MonitoringService, LostKeyLeavesTheListAndIsRepairedByReEntering) {
  Config v2 = Enabled();
  v2.method = "snmp";
  v2.version = "2c";
  v2.community = "secret-community";
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, v2));

  ::unlink(dir_.File("data/monitoring.key").c_str());
  Rebuild();  // a new key: the stored record no longer opens

  // The list must not fail because of one record that can't be opened. The method and the fact
  // that credentials exist are readable without the key, so the printer still appears with both.
  auto all = service_->All(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(all->at(0).config.credentials_set);
  EXPECT_EQ(all->at(0).config.method, "snmp");
  // The poll fails outright instead of probing with empty credentials, while Diagnose still
  // answers and names the settings in its first step.
  EXPECT_FALSE(service_->Poll(ctx_, true, printer_));
  diagnostics::Report report = service_->Diagnose(ctx_, printer_);
  EXPECT_EQ(report.status, "error");
  EXPECT_EQ(report.steps.at(0).code, "monitor_config");

  // Without the secret the record counts as empty: v2c needs a community.
  Config bare = v2;
  // With the old key a blank community would have kept the stored one. Here there is nothing left
  // to keep, so the request is judged as it stands.
  bare.community.clear();
  auto refused = service_->Configure(ctx_, printer_.id, bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalid));
  // Entering the community again seals it under the new key, after which polls work without any
  // other repair.
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, v2));
  EXPECT_TRUE(service_->Poll(ctx_, true, printer_));
}

TEST_F(MonitoringService, TargetChangeEmptiesTheSnapshotOtherChangesKeepIt) {
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));
  // 3% is under the critical threshold of 5, so the snapshot holds one alert whose survival can be
  // checked.
  PollWith(WithSupplies({Toner(3)}));
  Config c = Enabled(900);
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, c));
  EXPECT_EQ(service_->Snapshot(ctx_, printer_)->alerts.size(), 1u);
  // The interval says how often to ask and the port says whom to ask. After a new port the old
  // alerts and failure count would describe another target, so they are dropped, and the check
  // time goes back to that of a printer never polled.
  c.port = 1161;
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, c));
  Snapshot s = *service_->Snapshot(ctx_, printer_);
  EXPECT_TRUE(s.alerts.empty());
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.checked_at, kZeroTime);
  EXPECT_EQ(s.config.port, 1161);
}

TEST_F(MonitoringService, NeverPolledPrinterShowsZeroTimesAndNoAlerts) {
  // Nothing was configured or polled, so the service has to build this answer from the printer and
  // the default settings.
  Snapshot s = *service_->Snapshot(ctx_, printer_);
  base::Json j = base::ToJson(s);
  // The list must be an empty array and not null, so readers of the JSON can loop over it without
  // a check.
  EXPECT_EQ(j["alerts"], base::Json::array());
  EXPECT_EQ(j["failures"], 0);
  EXPECT_EQ(j["checked_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_success"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["printer_name"], "Office");
  EXPECT_FALSE(j["config"]["enabled"].get<bool>());
}

TEST_F(MonitoringService, PolicyChecks) {
  const std::string counts = "нужны получатели и интервал напоминания 1–720 часов";
  std::vector<std::string> many;
  // The addresses differ because repeats are merged, as the end of this test shows.
  for (int i = 0; i < 21; ++i) many.push_back("a" + std::to_string(i) + "@corp.example");
  // The policy fields are, in order, email, recipients, reminder hours and recovery. Three of the
  // four count cases have email off, so those limits hold even when no mail would be sent.
  const struct {
    const char* name;
    Policy policy;
    std::string want;
  } cases[] = {
      {"21 recipients", {false, many, 24, true}, counts},
      {"email without recipients", {true, {}, 24, true}, counts},
      {"reminder 0", {false, {}, 0, true}, counts},
      {"reminder 721", {false, {}, 721, true}, counts},
      {"display name", {true, {"Admin <admin@corp.example>"}, 24, true}, "неверный адрес администратора"},
  };
  for (const auto& c : cases) {
    auto stored = service_->SetPolicy(ctx_, c.policy);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().message(), c.want) << c.name;
  }
  // Addresses are trimmed first and then compared, so the second entry becomes a repeat of the
  // first and three entries give two, in their original order. One hour is the shortest reminder
  // time accepted.
  auto stored = service_->SetPolicy(ctx_, {true, {"admin@corp.example", "  admin@corp.example ", "b@corp.example"}, 1, false});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->recipients, (std::vector<std::string>{"admin@corp.example", "b@corp.example"}));
  EXPECT_EQ(service_->Policy(ctx_)->recipients, stored->recipients);
}

TEST_F(MonitoringService, DueRule) {
  // Disabled: never probed, also when forced.
  EXPECT_TRUE(service_->Poll(ctx_, true, printer_));
  // The poll of a disabled printer succeeds and answers a snapshot, so the probe count is what
  // shows that the device was left alone.
  EXPECT_EQ(probes_, 0);

  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled(300)));
  ASSERT_TRUE(service_->Poll(ctx_, false, printer_));
  EXPECT_EQ(probes_, 1) << "a printer never checked is due at once";
  Advance(299s);
  ASSERT_TRUE(service_->Poll(ctx_, false, printer_));
  EXPECT_EQ(probes_, 1);
  Advance(1s);
  // 299 s plus 1 s is exactly the interval of 300 s, so the limit itself counts as due.
  ASSERT_TRUE(service_->Poll(ctx_, false, printer_));
  EXPECT_EQ(probes_, 2);

  // Forced: 10 s after the last attempt answers the stored snapshot.
  Advance(10s);
  Snapshot before = *service_->Snapshot(ctx_, printer_);
  auto answered = service_->Poll(ctx_, true, printer_);
  EXPECT_EQ(probes_, 2);
  // The whole snapshot is compared, so the check time must not have moved either.
  EXPECT_EQ(base::ToJson(*answered), base::ToJson(before));
  // 10 s plus 5 s makes 15 s since the last real attempt. Had the answer from the store counted as
  // an attempt, just 5 s would have passed and this poll would not probe.
  Advance(5s);
  ASSERT_TRUE(service_->Poll(ctx_, true, printer_));
  EXPECT_EQ(probes_, 3);
}

TEST_F(MonitoringService, OfflineAtTheThirdFailureClearedByASuccess) {
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));
  // A success first, so there is a reading for the failures to leave in place.
  PollWith(WithSupplies({Toner(80)}));
  Snapshot s = PollWith(std::nullopt);
  s = PollWith(std::nullopt);
  // Two failures in a row already show the error text but raise no alert; the third one does.
  EXPECT_EQ(s.failures, 2);
  EXPECT_EQ(s.error, "Устройство не ответило: проверьте сеть, протокол, сертификат и учётные данные.");
  EXPECT_TRUE(s.alerts.empty());
  EXPECT_EQ(s.reading.supplies->size(), 1u) << "the last reading stays";
  s = PollWith(std::nullopt);
  ASSERT_NE(Find(s, "offline"), nullptr);
  EXPECT_TRUE(Find(s, "offline")->active);
  EXPECT_EQ(Find(s, "offline")->severity, "warning");
  EXPECT_EQ(Find(s, "offline")->title, "Нет связи с принтером");
  // One success is enough to set the count back to zero. The alert stays in the list as inactive
  // instead of being removed.
  s = PollWith(WithSupplies({Toner(80)}));
  EXPECT_FALSE(Find(s, "offline")->active);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.last_success, s.checked_at);
}

TEST_F(MonitoringService, SupplyLadderWithHysteresis) {
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));  // warning 20, critical 5
  // The order of the steps matters, since each one starts from the alert the last one left. At 20
  // the warning starts and at 5 it turns critical. 15 is beyond 5 + 3, so it falls back to a
  // warning. 23 is still within 20 + 3 and an unknown level says nothing, so both leave the alert
  // as it was. 24 clears it and updates the title.
  const struct {
    std::optional<int> percent;
    bool active;
    const char* severity;
    const char* title;
  } ladder[] = {
      {20, true, "warning", "Black: 20%"},   {5, true, "critical", "Black: 5%"},
      {15, true, "warning", "Black: 15%"},
      // Within three points above the threshold nothing changes, title included.
      {23, true, "warning", "Black: 15%"},   {std::nullopt, true, "warning", "Black: 15%"},
      {24, false, "warning", "Black: 24%"},
  };
  for (const auto& step : ladder) {
    Supply toner = Toner(0);
    toner.percent = step.percent;
    // Acknowledges the 20% warning just before the poll that makes it critical, so the cleared
    // flag can only come from the change of severity.
    if (step.percent == 5) {
      ASSERT_TRUE(service_->Acknowledge(ctx_, printer_, "supply:ipp:0"));
    }
    Snapshot s = PollWith(WithSupplies({toner}));
    const Alert* a = Find(s, "supply:ipp:0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->active, step.active) << a->title;
    EXPECT_EQ(a->severity, step.severity) << a->title;
    EXPECT_EQ(a->title, step.title);
    if (step.percent == 5) {
      EXPECT_FALSE(a->acknowledged) << "a new severity clears the acknowledgement";
    }
  }

  // A waste receptacle 85 % full has 15 % room left.
  Supply waste = Toner(85, "ipp:1", "Waste");
  waste.filled = true;
  // The room left is 100 - 85 = 15, which is within the warning threshold of 20 and well over the
  // critical 5. The title still shows the fill level the device reported.
  Snapshot s = PollWith(WithSupplies({waste}));
  ASSERT_NE(Find(s, "supply:ipp:1"), nullptr);
  EXPECT_EQ(Find(s, "supply:ipp:1")->severity, "warning");
  EXPECT_EQ(Find(s, "supply:ipp:1")->title, "Waste: 85% (заполнение)");
  EXPECT_EQ(s.alerts.size(), 2u) << "a supply the reading no longer lists keeps its alert";

  auto unknown = service_->Acknowledge(ctx_, printer_, "supply:nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), queue::ErrNotFound));
}

TEST_F(MonitoringService, NoticesEightPerPollThenTheRest) {
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));
  EnableMail({"a@corp.example", "b@corp.example", "c@corp.example"});
  // While a mail goes out, its recipient is already stored as "sending".
  std::vector<std::string> words_during;
  // Reads the store directly because the service is in the middle of its poll. A mail adds one
  // word for each alert that has this recipient as "sending". Eight words for eight mails
  // therefore also show that each result is stored before the next mail starts.
  mail_.during = [&](const std::string& recipient) {
    base::Json snap;
    ASSERT_TRUE(store_->Setting(ctx_, "monitor-snapshot:" + printer_.id, &snap));
    for (const auto& a : snap["alerts"])
      if (a["delivery"].is_object() && a["delivery"].contains(recipient) && a["delivery"][recipient] == "sending")
        words_during.push_back(recipient);
  };
  mail_.failing = "b@corp.example";
  // Four alerts for three recipients make 12 mails. The first poll sends 8: three for K, three for
  // C and two for M. The other 4 are M to the third recipient and then Y to all three.
  std::vector<Supply> four = {Toner(3, "ipp:0", "K"), Toner(3, "ipp:1", "C"), Toner(3, "ipp:2", "M"),
                              Toner(10, "ipp:3", "Y")};
  Snapshot s = PollWith(WithSupplies(four));
  auto mails = mail_.Take();
  EXPECT_EQ(mails.size(), 8u);
  EXPECT_EQ(words_during.size(), 8u);
  EXPECT_EQ(mails[0].subject, "Zivudez: Критический уровень — Office");
  // The time is the fixture's start plus the 15 s PollWith adds, so this poll has to be the first
  // one in the test.
  EXPECT_EQ(mails[0].body,
            "Принтер: Office\nСобытие: Критический уровень\nПоказатель: K: 3%\nВремя UTC: 2026-12-15T10:00:15Z\n\n"
            "Показания получены от устройства. Откройте Zivudez → Настройки → Мониторинг.\n");
  EXPECT_EQ(Find(s, "supply:ipp:0")->delivery->at("b@corp.example"), "failed");
  EXPECT_EQ(Find(s, "supply:ipp:0")->sent_severity, "critical") << "a failed recipient still ends the mailing";
  // The severity counts as sent once every recipient has been tried, so an empty value marks a
  // mailing to be resumed, and the next poll goes on with the third recipient.
  EXPECT_EQ(Find(s, "supply:ipp:2")->sent_severity, "") << "cut after two of three";

  s = PollWith(WithSupplies(four));
  mails = mail_.Take();
  ASSERT_EQ(mails.size(), 4u);
  EXPECT_EQ(mails[0].recipient, "c@corp.example");
  EXPECT_EQ(mails[1].subject, "Zivudez: Предупреждение — Office");
  for (const Alert& a : s.alerts) EXPECT_FALSE(a.sent_severity.empty()) << a.id;
  // A third poll sends nothing, so the refused recipient isn't tried again while the severity
  // stays the same.
  PollWith(WithSupplies(four));
  EXPECT_TRUE(mail_.Take().empty());
}

TEST_F(MonitoringService, RemindersAndRecoveries) {
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));
  EnableMail({"a@corp.example", "b@corp.example"}, /*reminder_hours=*/2);
  std::vector<Supply> low = {Toner(10, "ipp:0", "K"), Toner(10, "ipp:1", "C")};
  PollWith(WithSupplies(low));
  EXPECT_EQ(mail_.Take().size(), 4u);
  // Acknowledging stops the reminders for this alert but not its recovery notice: below, both
  // alerts are mailed as recovered.
  ASSERT_TRUE(service_->Acknowledge(ctx_, printer_, "supply:ipp:1"));
  // PollWith adds 15 s to each poll, so the next one comes at 2 h - 15 s, just too early, and the
  // one after it at exactly 2 h, when the reminder is due.
  Advance(2h - 30s);
  PollWith(WithSupplies(low));
  EXPECT_TRUE(mail_.Take().empty()) << "before the reminder time";
  PollWith(WithSupplies(low));
  auto reminders = mail_.Take();
  ASSERT_EQ(reminders.size(), 2u) << "only the unacknowledged alert, to everyone";
  EXPECT_NE(reminders[0].body.find("K: 10%"), std::string::npos);

  // Both clear: one recovery notice per recipient for each, once.
  std::vector<Supply> full = {Toner(90, "ipp:0", "K"), Toner(90, "ipp:1", "C")};
  PollWith(WithSupplies(full));
  auto recovered = mail_.Take();
  ASSERT_EQ(recovered.size(), 4u);
  EXPECT_EQ(recovered[0].subject, "Zivudez: Восстановлено — Office");
  PollWith(WithSupplies(full));
  EXPECT_TRUE(mail_.Take().empty());

  // With recovery off, a cleared alert is not mailed; an alert whose mailing
  // never completed is never mailed as recovered.
  EnableMail({"a@corp.example", "b@corp.example"}, 2, /*recovery=*/false);
  // An alert that cleared and came back is mailed as new, even though it had been mailed at the
  // same severity before.
  PollWith(WithSupplies(low));
  EXPECT_EQ(mail_.Take().size(), 4u);
  PollWith(WithSupplies(full));
  EXPECT_TRUE(mail_.Take().empty());
  // PollWith polls `printer_`, so replacing it turns the rest of the test to a printer without
  // alerts.
  printer_ = AddPrinter("Fresh");
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));
  // With the default policy the alert is raised but not mailed. Mail is turned on before it
  // clears, so its recipients never heard of it and must not be told it is over. The last Take
  // covers both polls.
  ASSERT_TRUE(service_->SetPolicy(ctx_, Policy{}));
  PollWith(WithSupplies({Toner(3, "ipp:5", "New")}));
  EnableMail({"a@corp.example"}, 2, true);
  PollWith(WithSupplies({Toner(90, "ipp:5", "New")}));
  EXPECT_TRUE(mail_.Take().empty());
}

// A probe that throws is logged and costs only its own printer's poll.
TEST_F(MonitoringService, AProbeThatThrowsLeavesThePassToTheOthers) {
  queue::Printer second = AddPrinter("P2");
  for (const auto& p : {printer_, second}) ASSERT_TRUE(service_->Configure(ctx_, p.id, Enabled()));
  // Atomic because both printers are due at once and their probes may run at the same time.
  std::atomic<int> probed{0};
  next_ = [&](const base::Context&, const queue::Printer& p, const Config&) -> base::Result<Reading> {
    ++probed;
    if (p.id == printer_.id) throw std::runtime_error("probe bug");
    return WithSupplies({});
  };
  std::vector<std::string> logged;
  std::mutex mu;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    logged.emplace_back(line);
  });
  service_->Tick(ctx_);
  // The sink holds references to `logged` and `mu`, so it must be removed before they go out of
  // scope.
  base::log::SetSink(nullptr);
  EXPECT_EQ(probed.load(), 2);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("msg=\"monitoring poll\" error=\"probe bug\""), std::string::npos) << logged[0];
  auto other = service_->Snapshot(ctx_, second);
  ASSERT_TRUE(other);
  // The time of the last success has left zero, so the other printer was not just probed but had
  // its result stored.
  EXPECT_NE(other->last_success, std::string(kZeroTime));
}

TEST_F(MonitoringService, APassRunsAtMostFourProbesAndWaitsForThem) {
  std::vector<queue::Printer> printers = {printer_};
  for (int i = 1; i < 10; ++i) printers.push_back(AddPrinter("P" + std::to_string(i)));
  for (const auto& p : printers) ASSERT_TRUE(service_->Configure(ctx_, p.id, Enabled()));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  // Each probe waits until four run together, or until too few printers are left for that: with 8
  // done and 2 running, 8 + 2 = 10 lets the last ones go. This brings the pass up to its limit
  // without relying on timing, and the 60 s bound keeps a lower limit from hanging the test.
  next_ = [&](const base::Context&, const queue::Printer&, const Config&) -> base::Result<Reading> {
    std::unique_lock l(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return running >= 4 || done + running >= 10; });
    --running;
    ++done;
    cv.notify_all();
    return WithSupplies({});
  };
  service_->Tick(ctx_);
  // Read without the lock, which is right only if the pass has waited for its polls.
  EXPECT_EQ(done, 10) << "the pass returned before its polls";
  EXPECT_EQ(peak, 4);

  // A cancelled loop starts no further poll.
  Advance(1h);
  auto [run_ctx, cancel] = base::WithCancel(ctx_);
  int started = 0;
  bool open = false;
  // The fourth probe cancels the loop while all four are held at the gate, so the other six due
  // printers have no slot yet. If the loop carried on once the gate opened, `started` would rise
  // above four.
  next_ = [&](const base::Context&, const queue::Printer&, const Config&) -> base::Result<Reading> {
    std::unique_lock l(mu);
    if (++started == 4) cancel();
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return WithSupplies({});
  };
  std::jthread loop([&, c = run_ctx] { service_->Run(c); });
  {
    // Waits for the four probes before opening the gate, so the cancellation is sure to come
    // before any slot is freed.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return started >= 4; }));
    open = true;
  }
  cv.notify_all();
  // The join also shows that Run ends by itself after the cancellation, and it makes the read of
  // `started` below safe without the lock.
  loop.join();
  EXPECT_EQ(started, 4);
}

TEST_F(MonitoringService, AStuckForcedPollHoldsOnlyItsPrinter) {
  queue::Printer other = AddPrinter("Other");
  ASSERT_TRUE(service_->Configure(ctx_, printer_.id, Enabled()));
  std::mutex mu;
  std::condition_variable cv;
  bool in_probe = false, release = false;
  next_ = [&](const base::Context&, const queue::Printer&, const Config&) -> base::Result<Reading> {
    std::unique_lock l(mu);
    in_probe = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return WithSupplies({});
  };
  // Declared after `mu` and `cv`, so its destructor joins the thread before they are destroyed.
  std::jthread forced([&] { (void)service_->Poll(ctx_, true, printer_); });
  {
    // Waits until the poll is really inside its probe. Otherwise a Configure below could get to
    // the printer first and prove nothing.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return in_probe; }));
  }
  // Runs on the test's own thread while the probe is held, and `release` is set further down. If
  // one lock served all printers, this call would not return.
  EXPECT_TRUE(service_->Configure(ctx_, other.id, Enabled())) << "another printer proceeds";
  std::atomic<bool> configured{false};
  std::jthread waiting([&] {
    (void)service_->Configure(ctx_, printer_.id, Enabled(900));
    configured = true;
  });
  // The background context is not cancelled, so this is a plain pause of 200 ms that gives
  // Configure time to finish if nothing holds it back.
  EXPECT_FALSE(base::Background().WaitFor(200ms));
  EXPECT_FALSE(configured) << "Configure of the polled printer waits for the poll";
  {
    // Set under the mutex so the probe can't check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  waiting.join();
  EXPECT_TRUE(configured);
}

}  // namespace
}  // namespace zivudez::monitoring
