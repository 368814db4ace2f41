// The monitoring check of one printer: ippeveprinter for an answer, a UDP
// port where no agent answers, a scripted printer answering HTTP 404.
#include <gtest/gtest.h>

#include "internal/monitoring/monitoring.h"
#include "internal/monitoring/test_util.h"
#include "internal/queue/store.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::monitoring {
namespace {

// Three of the four printers have the same working URI, so their results differ through the
// monitoring settings alone.
TEST(MonitoringCheck, DisabledSilentAgentMissingPathAndAnswer) {
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer);
  peers::TempDir dir;
  auto store = queue::OpenDatabase(dir.File("data"), "");
  ASSERT_TRUE(store) << store.error().message();
  auto made = New(dir.File("data"), store->get(), nullptr);
  ASSERT_TRUE(made) << made.error().message();
  Service& service = **made;
  const base::Context ctx = base::Background();

  auto add = [&](const std::string& name, const std::string& uri) {
    queue::Printer p;
    p.name = name;
    p.uri = uri;
    p.formats = {"application/pdf"};
    return *(*store)->AddPrinter(ctx, p);
  };
  SilentAgent quiet;
  // Never passed to Configure, which is what makes the check report monitoring as disabled.
  queue::Printer never = add("Never", printer->Uri());
  queue::Printer silent = add("Silent", "socket://127.0.0.1:9100");
  queue::Printer missing = add("Missing", printer->Uri());
  queue::Printer real = add("Real", printer->Uri());

  Config snmp = Defaults();
  snmp.enabled = true;
  snmp.method = "snmp";
  snmp.version = "2c";
  snmp.community = "public";
  // The check has to go to the port of the silent agent, not to the 9100 of the printer's URI.
  snmp.port = quiet.port;
  ASSERT_TRUE(service.Configure(ctx, silent.id, snmp));
  Config wrong_path = Defaults();
  wrong_path.enabled = true;
  peers::FakePrinter not_found([](const peers::CapturedRequest&) { return peers::HTTPAnswer(404, ""); });
  // The printer's own URI would answer, so the 404 reported below shows that the address in the
  // settings is used in its place. The scripted printer must live until the last check.
  wrong_path.ipp_uri = not_found.Uri();
  ASSERT_TRUE(service.Configure(ctx, missing.id, wrong_path));
  Config ipp = Defaults();
  ipp.enabled = true;
  ASSERT_TRUE(service.Configure(ctx, real.id, ipp));

  const struct {
    // A reference, so the printers added above must outlive the table.
    const queue::Printer& printer;
    const char* status;
    diagnostics::Step step;
  } cases[] = {
      {never, "warning",
       {"monitor_disabled", "warning", "Мониторинг устройства выключен.",
        "Для проверки счётчиков настройте IPP/SNMP в разделе «Мониторинг»."}},
      {silent, "error",
       {"monitor_snmp_protocol", "error", "SNMP не вернул корректный ответ.",
        "Проверьте UDP-порт, версию SNMP, community или имя SNMPv3, алгоритмы и пароли auth/priv."}},
      {real, "ok", {"monitor_reply", "ok", "Устройство ответило на запрос мониторинга.", ""}},
  };
  for (const auto& c : cases) {
    diagnostics::Report report = service.Diagnose(ctx, c.printer);
    EXPECT_EQ(report.status, c.status) << c.printer.name;
    // Asserted rather than expected, because the next line reads the first step and an empty list
    // has none.
    ASSERT_EQ(report.steps.size(), 1u) << c.printer.name;
    // Comparing as JSON covers the code, status, message and advice in one go and prints both
    // sides when they differ.
    EXPECT_EQ(base::ToJson(report.steps[0]), base::ToJson(c.step)) << c.printer.name;
  }
  // Kept out of the table because only the status and the code are fixed here; the wording of the
  // step is left free.
  diagnostics::Report report = service.Diagnose(ctx, missing);
  EXPECT_EQ(report.status, "error");
  ASSERT_EQ(report.steps.size(), 1u);
  EXPECT_EQ(report.steps[0].code, "monitor_ipp_path");

  // The check stores nothing.
  EXPECT_EQ(service.Snapshot(ctx, real)->checked_at, kZeroTime);
}

}  // namespace
}  // namespace zivudez::monitoring
