// zivudezd delivers a queued job on its own: a printer and a job written
// into a data directory through the job store, the daemon started on it, and
// its delivery workers carry the document to ippeveprinter.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "tests/e2e/daemon_process.h"
#include "tests/peers/ippeveprinter.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + std::string(40, 'k'), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

TEST(DaemonDelivery, QueuedJobReachesIppEvePrinterAlongTheWholeRoad) {
  peers::IppEveOptions only_pdf;
  only_pdf.formats = "application/pdf";
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, only_pdf);

  std::string document = "%PDF-1.7\n";
  for (int i = 0; i < 300000; ++i) document += static_cast<char>((i * 131 + i / 4096) & 0xff);

  TempDir dir;
  std::string job_id;
  {
    auto store = queue::OpenDatabase(dir.path, "");
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Office IPP";
    p.uri = printer->Uri();
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    queue::PrintOptions options;
    options.media = "iso_a4_210x297mm";
    auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "quarterly report",
                                       "application/pdf", queue::StringReader(document), options);
    ASSERT_TRUE(job) << job.error().message();
    job_id = job->id;
    ASSERT_TRUE((*store)->Close());
  }

  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path}, Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  // The printer numbers its jobs from 1; the document is on its spool once
  // it has answered the Print-Job.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!printer->Spooled("1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The first signal waits for a delivery still running, so the result is
  // stored whichever side of the answer this lands on.
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(60s), 0) << daemon.Output();

  auto store = queue::OpenDatabase(dir.path, "");
  ASSERT_TRUE(store) << store.error().message();
  auto job = (*store)->Job(base::Background(), job_id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->state, "submitted") << job->detail << "\n" << daemon.Output() << "\n" << printer->Log();
  EXPECT_EQ(job->detail, "IPP printer accepted document; physical printing is not confirmed");
  EXPECT_EQ(job->remote_id, "1");
  auto spooled = printer->Spooled(job->remote_id);
  ASSERT_TRUE(spooled) << spooled.error().message();
  EXPECT_TRUE(*spooled == document) << "spooled " << spooled->size() << " of " << document.size() << " bytes";

  auto events = (*store)->Events(base::Background(), job_id);
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::pair<std::string, std::string>> road;
  for (const auto& e : *events) road.emplace_back(e.state, e.detail);
  // The antivirus note stands where the daemon has an antivirus service.
  const std::pair<std::string, std::string> antivirus{"processing",
                                                      "antivirus policy checked before document processing"};
  if (road.size() > 2 && road[2] == antivirus) road.erase(road.begin() + 2);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"queued", "accepted"},
      {"processing", "delivery started"},
      {"processing", "print options; media=iso_a4_210x297mm; sides=; color="},
      {"submitted", "IPP printer accepted document; physical printing is not confirmed"},
  };
  EXPECT_EQ(road, want);
  EXPECT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace zivudez::e2e
