// zivudezd delivers a queued job on its own: a printer and a job written
// into a data directory through the job store, the daemon started on it, and
// its delivery workers carry the document to ippeveprinter.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/support/build_paths.h"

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

// ippeveprinter takes one job at a time and answers a Print-Job that comes
// while it prints the last one server-error-busy. Five jobs queued for it
// at once, with four delivery workers: each waits for the printer, noted
// on the job, and all five are submitted, in the order they came.
TEST(DaemonDelivery, ABusyPrinterDelaysJobsAndFailsNone) {
  TempDir dir;
  // The first job prints until the test lets it go, so the second surely
  // finds the printer busy.
  const std::string go = dir.path + "/go";
  const std::string command = dir.path + "/print.sh";
  {
    std::ofstream(command) << "#!/bin/sh\nwhile [ ! -e '" << go << "' ]; do sleep 0.05; done\n";
  }
  ASSERT_EQ(::chmod(command.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // the printer checks the program's path
  peers::IppEveOptions slow;
  slow.formats = "application/pdf";
  slow.command = command;
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, slow);

  const std::string data = dir.path + "/data";
  std::vector<std::string> ids;
  {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "One at a time";
    p.uri = printer->Uri();
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    for (int i = 0; i < 5; ++i) {
      const std::string document = "%PDF-1.7\n% job " + std::to_string(i) + "\n%%EOF\n";
      auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "job " + std::to_string(i),
                                         "application/pdf", queue::StringReader(document), {});
      ASSERT_TRUE(job) << job.error().message();
      ids.push_back(job->id);
    }
    ASSERT_TRUE((*store)->Close());
  }

  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data, "-workers", "4"},
                           Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  const std::string api = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.Output())) + "/api/jobs/";
  httpclient::Client client({});
  auto job = [&](const std::string& id) {
    auto json = base::ParseJSON(CallAPI(client, api + id, "GET", "Bearer " + std::string(40, 'k')).body);
    return json ? *json : base::Json();
  };
  auto wait_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  EXPECT_TRUE(wait_until([&] { return job(ids[1]).value("detail", "") == "printer busy; waiting to send"; }))
      << job(ids[1]).dump() << "\n" << daemon.Output();
  EXPECT_EQ(job(ids[1]).value("state", ""), "processing");
  std::ofstream(go).close();
  EXPECT_TRUE(wait_until([&] {
    const std::string state = job(ids.back()).value("state", "");
    return state != "" && state != "queued" && state != "processing";
  })) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(60s), 0) << daemon.Output();

  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store) << store.error().message();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto stored = (*store)->Job(base::Background(), ids[i]);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->state, "submitted") << i << ": " << stored->detail << "\n" << printer->Log();
    // The printer numbers its jobs from 1 in the order it took them.
    EXPECT_EQ(stored->remote_id, std::to_string(i + 1)) << i;
  }
  auto events = (*store)->Events(base::Background(), ids[1]);
  ASSERT_TRUE(events);
  std::vector<std::pair<std::string, std::string>> road;
  for (const auto& e : *events) road.emplace_back(e.state, e.detail);
  EXPECT_NE(std::find(road.begin(), road.end(), std::pair<std::string, std::string>{"processing", "printer busy; waiting to send"}),
            road.end());
  EXPECT_EQ(road.back(), (std::pair<std::string, std::string>{
                             "submitted", "IPP printer accepted document; physical printing is not confirmed"}));
  EXPECT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace zivudez::e2e
