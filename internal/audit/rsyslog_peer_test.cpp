// The SIEM exporter against rsyslog over TCP and TLS: the header fields and
// the JSON as the collector reads them, refused certificates, and an outage
// after which every event arrives.
#include <gtest/gtest.h>

#include "internal/audit/audit.h"
#include "internal/queue/store.h"
#include "platform/base/timefmt.h"
#include "tests/peers/rsyslog.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::audit {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConnect = "не удалось подключиться к SIEM; события остаются в локальном журнале";

class RsyslogExport : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto opened = queue::OpenDatabase(dir_.File("data"), "");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    queue::Printer p;
    p.name = "Office <3>";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    printer_ = *store_->AddPrinter(ctx_, p);
    auto site = peers::NewCAAndCert(dir_.path(), "SIEM Test CA", "collector", peers::CertFor("localhost", {"localhost"}));
    ASSERT_TRUE(site) << site.error().message();
    ca_ = std::move(site->ca);
    cert_ = site->cert;
    peers::RsyslogOptions options;
    options.tls = GetParam();
    options.cert_file = cert_.cert_file;
    options.key_file = cert_.key_file;
    options.ca_file = ca_->cert_file();
    ZIVUDEZ_REQUIRE_RSYSLOG(collector_, options);
  }
  std::unique_ptr<audit::Exporter> MakeExporter(bool trust_ca = true) {
    Options options;
    if (trust_ca) options.ca_files = {ca_->cert_file()};
    return New(store_.get(), options);
  }
  void AddJob(int notes, const std::string& detail) {
    auto job = store_->SubmitOptions(ctx_, printer_.id, "alice@corp.example", "отчёт", "application/pdf",
                                     queue::StringReader("%PDF-1.4\n"), {});
    ASSERT_TRUE(job) << job.error().message();
    for (int i = 0; i < notes; ++i) ASSERT_TRUE(store_->RecordEvent(ctx_, job->id, detail));
  }
  void Configure(const std::string& endpoint) {
    ASSERT_TRUE(store_->SetSetting(ctx_, "siem", Config{true, endpoint}));
  }

  peers::TempDir dir_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<queue::Store> store_;
  queue::Printer printer_;
  std::unique_ptr<peers::TestCA> ca_;
  peers::IssuedCert cert_;
  std::unique_ptr<peers::Rsyslog> collector_;
};

TEST_P(RsyslogExport, TheCollectorReadsEachField) {
  AddJob(2, "печать <отменена> & снова");
  Configure(collector_->Endpoint());
  auto exporter = MakeExporter();
  ASSERT_TRUE(exporter->Once(ctx_));
  ASSERT_TRUE(collector_->WaitLines(3, 20s)) << collector_->Log();
  auto events = store_->AuditEvents(ctx_, 0);
  ASSERT_TRUE(events);
  std::vector<std::string> lines = collector_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const queue::AuditEvent& e = (*events)[i];
    const std::string& line = lines[i];
    const size_t ts = line.find(" TS="), host = line.find(" HOST=");
    ASSERT_NE(host, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, ts), "PRI=134 VER=1");
    auto reported = base::ParseTime(line.substr(ts + 4, host - ts - 4));
    ASSERT_TRUE(reported) << line;
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*base::ParseTime(e.at)), *reported) << line;
    EXPECT_EQ(line.substr(host), " HOST=- APP=zivudez PROCID=- MSGID=print SD=- MSG=" +
                                     base::EncodeJSONCompact(base::ToJson(e)));
  }
  EXPECT_NE(lines[1].find(R"("detail":"печать \u003cотменена\u003e \u0026 снова")"), std::string::npos) << lines[1];
  EXPECT_EQ(exporter->Status().last_event, (*events)[2].id);
}

TEST_P(RsyslogExport, AfterAnOutageEveryEventArrives) {
  AddJob(4, "first");
  Configure(collector_->Endpoint());
  auto exporter = MakeExporter();
  ASSERT_TRUE(exporter->Once(ctx_));
  ASSERT_TRUE(collector_->WaitLines(5, 20s)) << collector_->Log();

  collector_->Stop();
  AddJob(4, "during the outage");
  base::Status down = exporter->Once(ctx_);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), kConnect);
  EXPECT_EQ(exporter->Status().last_event, 5);

  std::string why;
  ASSERT_TRUE(collector_->Restart(&why)) << why;
  ASSERT_TRUE(exporter->Once(ctx_));
  ASSERT_TRUE(collector_->WaitLines(10, 20s)) << collector_->Log();
  std::vector<std::string> lines = collector_->Lines();
  for (int id = 1; id <= 10; ++id) {
    EXPECT_NE(lines.at(static_cast<size_t>(id - 1)).find("\"event_id\":" + std::to_string(id) + ","),
              std::string::npos)
        << id;
  }
  EXPECT_EQ(exporter->Status().last_event, 10);
}

// A TLS collector's checks, which the plain transport has none of.
class RsyslogTLSExport : public RsyslogExport {};

TEST_P(RsyslogTLSExport, UntrustedOrMisnamedCollectorsRefused) {
  AddJob(0, "");
  const struct {
    const char* name;
    std::string endpoint;
    bool trust_ca;
  } cases[] = {
      {"unknown CA", collector_->Endpoint(), false},
      {"another name", "tls://127.0.0.1:" + std::to_string(collector_->port()), true},
  };
  for (const auto& c : cases) {
    Configure(c.endpoint);
    base::Status pass = MakeExporter(c.trust_ca)->Once(ctx_);
    ASSERT_FALSE(pass) << c.name;
    EXPECT_EQ(pass.error().message(), kConnect) << c.name;
  }
  EXPECT_TRUE(collector_->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, RsyslogExport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });
INSTANTIATE_TEST_SUITE_P(Transports, RsyslogTLSExport, ::testing::Values(true),
                         [](const auto&) { return "TLS"; });

}  // namespace
}  // namespace zivudez::audit
