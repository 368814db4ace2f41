// The watermark on the whole road: zivudezd's delivery workers stamp PDF
// jobs in a worker process of the daemon's own executable when the policy
// is on, and send them untouched when it is off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/queue/store.h"
#include "internal/watermark/config.h"
#include "internal/watermark/testing.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/recording_printer.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// Absolute path into the build tree, so the daemon under test is the one just built and PATH plays
// no part.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

// A raw printer at `uri` that takes PDF.
queue::Printer PDFPrinter(const std::string& uri) {
  // The name is the same on each call; the test that adds several printers to one store replaces
  // it with a numbered one.
  queue::Printer p;
  p.name = "raw";
  p.uri = uri;
  // The same type the jobs are submitted with, so with the policy off the bytes at the printer can
  // be compared with the document itself.
  p.formats = {"application/pdf"};
  return p;
}

TEST(WatermarkDelivery, StampsWhenOnAndLeavesDocumentsAloneWhenOff) {
  // Each pass makes its own directory, store, printer and daemon, so nothing stamped or saved
  // while the policy is on can reach the pass where it is off.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "policy on" : "policy off");
    TempDir dir;
    std::string pdf_path = dir.path + "/doc.pdf";
    // Three pages, the last given its own size of 842 by 595, wider than high; the page loop at
    // the end looks for the stamp on each of them.
    ASSERT_TRUE(watermark::testing::WritePDF(pdf_path, {{}, {}, {842, 595}}));
    std::ifstream in(pdf_path, std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in)), {});

    RecordingPrinter printer;
    std::string job_id;
    {
      // The job is queued before the daemon starts, so delivery begins from what the store holds
      // on disk and needs no call to the API.
      auto store = queue::OpenDatabase(dir.path + "/data", "");
      ASSERT_TRUE(store) << store.error().message();
      auto added = (*store)->AddPrinter(base::Background(), PDFPrinter(printer.uri()));
      ASSERT_TRUE(added);
      watermark::Config policy = watermark::Default();
      // The policy is saved in both passes, so the second one tests a stored policy that is
      // switched off, not a missing one.
      policy.enabled = enabled;
      policy.text = "СЕКРЕТНО {{user}}";
      // Set by hand here because the store is written directly; the event looked for below must
      // end in this same version.
      policy.version = "v1";
      ASSERT_TRUE((*store)->SetSetting(base::Background(), "watermark", policy));
      auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "doc", "application/pdf",
                                         queue::StringReader(original), {});
      ASSERT_TRUE(job);
      job_id = job->id;
      // Closed before the daemon starts on the same data directory, and checked, so a failure to
      // close shows up here and not as a lost job.
      ASSERT_TRUE((*store)->Close());
    }

    ChildProcess daemon;
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data"},
                             {"ZIVUDEZ_TOKEN=" + std::string(32, 'w'), "PATH=/usr/bin:/bin"}));
    // A printer that gets nothing in time gives an empty string instead of ending the test, so the
    // daemon is still stopped in order; the comparisons or the text extraction below then fail.
    const std::string received = printer.First(std::chrono::seconds(120)).value_or("");
    daemon.Signal(SIGTERM);
    // Waiting for the exit also means the daemon has let go of the data directory before the store
    // is opened again here.
    ASSERT_EQ(daemon.Wait(30s), 0) << daemon.Output();

    auto store = queue::OpenDatabase(dir.path + "/data", "");
    ASSERT_TRUE(store);
    auto job = (*store)->Job(base::Background(), job_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, "submitted") << job->detail;
    auto events = (*store)->Events(base::Background(), job_id);
    ASSERT_TRUE(events);
    bool stamped_note = false;
    // True once some event matches; the order and number of the other events do not matter.
    for (const auto& e : *events) stamped_note = stamped_note || e.detail == "watermark applied; policy=v1";
    ASSERT_TRUE((*store)->Close());

    if (!enabled) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary documents on
      // failure.
      EXPECT_TRUE(received == original) << "sent untouched";
      EXPECT_FALSE(stamped_note);
      continue;
    }
    EXPECT_TRUE(stamped_note);
    ASSERT_NE(received, original);
    std::string out_path = dir.path + "/out.pdf";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // PageText opens it.
    std::ofstream(out_path, std::ios::binary) << received;
    for (int page = 1; page <= 3; ++page) {
      auto text = watermark::testing::PageText(out_path, page);
      ASSERT_TRUE(text) << text.error().message();
      // Rotated text comes out of the extractor without its word space.
      std::string compact;
      for (char c : *text)
        if (c != ' ' && c != '\n') compact += c;
      EXPECT_NE(compact.find("СЕКРЕТНОalice@example.com"), std::string::npos) << "page " << page << ": " << *text;
    }
  }
}

// The stamp's pixels on a page as Ghostscript prints it: those that are
// neither the page's background (white, or the blue of a covering
// annotation) nor the fixture's black corner square.
int StampPixels(const watermark::testing::Image& image) {
  int count = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // In an image 300 wide and 400 high this leaves out columns 0 to 29 of rows 361 to 399, on
      // covered and plain pages alike, so the counts stay comparable.
      if (x < image.width / 10 && y > image.height * 9 / 10) continue;  // the corner square
      const uint8_t* p = image.At(x, y);
      // The margin takes in near-white edge pixels: 250,250,250 is background, while 240,240,240
      // counts as stamp.
      bool white = p[0] > 245 && p[1] > 245 && p[2] > 245;
      // A stamp blended over the cover counts as soon as it lifts red or green to 10 or more, or
      // pulls blue down to 245 or less.
      bool blue = p[0] < 10 && p[1] < 10 && p[2] > 245;
      if (!white && !blue) ++count;
    }
  }
  return count;
}

// An annotation or form field that prints and covers the page with an
// opaque appearance is drawn by a printer after the page's content; the
// stamp must still lie over it on what the printer received.
TEST(WatermarkDelivery, StampLiesOverAnnotationsAndFormFieldsThatPrint) {
  // Checked first, before any daemon or printer is started, since without a renderer the pixels
  // cannot be counted.
  if (watermark::testing::MissingTool({"gs"}) != "") ZV_CANNOT_RUN("gs is not installed");
  TempDir dir;
  ASSERT_TRUE(watermark::testing::WritePDF(dir.path + "/plain.pdf", {{}}));
  // The empty entry is the page without a cover. It must stay first: its pixel count is the
  // baseline for the entries after it.
  const std::vector<std::string> covers = {"", "/Square", "/Stamp", "/Widget"};
  // Held by pointer so that growth of the vector leaves each printer object in place while its
  // address is already in the store.
  std::vector<std::unique_ptr<RecordingPrinter>> printers;
  {
    auto store = queue::OpenDatabase(dir.path + "/data", "");
    ASSERT_TRUE(store) << store.error().message();
    watermark::Config policy = watermark::Default();
    policy.enabled = true;
    policy.text = "КОНФИДЕНЦИАЛЬНО";
    policy.version = "v1";
    ASSERT_TRUE((*store)->SetSetting(base::Background(), "watermark", policy));
    for (const std::string& cover : covers) {
      std::string path = dir.path + "/plain.pdf";
      if (!cover.empty()) {
        watermark::testing::Rewrite rewrite;
        rewrite.cover = cover;
        // The size is read before this entry's printer is added, so the plain page takes 0 and
        // "/Square" is written to covered1.pdf.
        path = dir.path + "/covered" + std::to_string(printers.size()) + ".pdf";
        ASSERT_TRUE(watermark::testing::RewritePDF(dir.path + "/plain.pdf", path, rewrite));
      }
      std::ifstream in(path, std::ios::binary);
      std::string original((std::istreambuf_iterator<char>(in)), {});
      // One printer for each cover: whichever job is delivered first, a document is matched to its
      // cover by the printer that received it.
      printers.push_back(std::make_unique<RecordingPrinter>());
      queue::Printer printer = PDFPrinter(printers.back()->uri());
      printer.name = "raw" + std::to_string(printers.size());
      auto added = (*store)->AddPrinter(base::Background(), printer);
      ASSERT_TRUE(added) << added.error().message();
      auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@example.com", "doc", "application/pdf",
                                         queue::StringReader(original), {});
      ASSERT_TRUE(job);
    }
    ASSERT_TRUE((*store)->Close());
  }

  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data"},
                           {"ZIVUDEZ_TOKEN=" + std::string(32, 'w'), "PATH=/usr/bin:/bin"}));
  std::vector<std::string> received;
  // Keeps the order of covers, so received[i] belongs to covers[i]. The limit holds for each
  // printer in turn, not for all together.
  for (auto& printer : printers) received.push_back(printer->First(std::chrono::seconds(120)).value_or(""));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(30s), 0) << daemon.Output();

  int plain = 0;
  for (size_t i = 0; i < covers.size(); ++i) {
    SCOPED_TRACE(covers[i].empty() ? "plain page" : covers[i]);
    ASSERT_FALSE(received[i].empty()) << daemon.Output();
    std::string out_path = dir.path + "/received" + std::to_string(i) + ".pdf";
    std::ofstream(out_path, std::ios::binary) << received[i];
    auto image = watermark::testing::RenderPrinted(out_path, 1, 36);
    ASSERT_TRUE(image) << image.error().message();
    int pixels = StampPixels(*image);
    if (i == 0) {
      plain = pixels;
      // Guards the baseline: with a plain count near zero, the comparison for the covered pages
      // would pass on a few stray pixels.
      ASSERT_GT(plain, 200);
      continue;
    }
    // Five pixels in from the top right, away from the black square. Blue here proves the cover
    // was kept; without this check, a stamp drawn after dropping the annotation would pass too.
    const uint8_t* corner = image->At(image->width - 5, 5);
    EXPECT_TRUE(corner[0] < 10 && corner[2] > 245) << "the covering appearance still prints";
    // Four fifths of the baseline, in whole numbers: with 1000 stamp pixels on the plain page, a
    // covered page needs at least 801.
    EXPECT_GT(pixels, plain * 8 / 10) << "stamp pixels over the cover; " << plain << " on a plain page";
  }
}

// A policy saved through the console's route stamps the next job with its
// text and its new version.
TEST(WatermarkDelivery, PolicySavedThroughTheRouteStampsTheNextJob) {
  TempDir dir;
  const std::string data = dir.path + "/data";
  const std::string token(32, 'w');
  const std::vector<std::string> env = {"ZIVUDEZ_TOKEN=" + token, "PATH=/usr/bin:/bin"};
  const std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
  RecordingPrinter printer;
  std::string printer_id;
  {
    // This session adds the printer and nothing else, so the policy that stamps the job later can
    // only have come through the route.
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    auto added = (*store)->AddPrinter(base::Background(), PDFPrinter(printer.uri()));
    ASSERT_TRUE(added);
    printer_id = added->id;
    ASSERT_TRUE((*store)->Close());
  }

  std::string version;
  {
    ChildProcess daemon;
    ASSERT_TRUE(daemon.Start(kBinary, args, env));
    // The port is chosen at start and read from the output, so the listening line must be there
    // before ListeningPort is called.
    ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
    httpclient::Client client({});
    httpclient::Request req;
    req.method = "PUT";
    req.url = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.Output())) + "/api/watermark";
    req.headers.Add("Authorization", "Bearer " + token);
    // The body names no version; the daemon's answer supplies it, and the delivery event must
    // later repeat it.
    req.body = R"({"enabled":true,"text":"ДСП {{user}}","opacity":0.3,"angle":45,"font_size":30})";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto resp = client.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(resp->status, 200) << resp->body;
    auto answer = base::ReadOneJSON(resp->body, 4096);
    ASSERT_TRUE(answer);
    version = (*answer)["version"];
    // The daemon is stopped before the job exists, so the policy has to survive on disk until the
    // second daemon starts.
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(30s), 0) << daemon.Output();
  }

  std::string pdf_path = dir.path + "/doc.pdf";
  ASSERT_TRUE(watermark::testing::WritePDF(pdf_path, {{}}));
  std::ifstream in(pdf_path, std::ios::binary);
  std::string original((std::istreambuf_iterator<char>(in)), {});
  std::string job_id;
  {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store);
    // Submitted straight into the store with no daemon running; printer_id comes from the first
    // session on the same directory.
    auto job = (*store)->SubmitOptions(base::Background(), printer_id, "bob@example.com", "doc", "application/pdf",
                                       queue::StringReader(original), {});
    ASSERT_TRUE(job);
    job_id = job->id;
    ASSERT_TRUE((*store)->Close());
  }
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, args, env));
  const std::string received = printer.First(std::chrono::seconds(120)).value_or("");
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(30s), 0) << daemon.Output();

  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store);
  auto events = (*store)->Events(base::Background(), job_id);
  ASSERT_TRUE(events);
  bool stamped_note = false;
  // Ties the stamp to the saved policy: a note with another version does not count.
  for (const auto& e : *events) stamped_note = stamped_note || e.detail == "watermark applied; policy=" + version;
  EXPECT_TRUE(stamped_note) << version;
  ASSERT_TRUE((*store)->Close());
  std::string out_path = dir.path + "/out.pdf";
  std::ofstream(out_path, std::ios::binary) << received;
  auto text = watermark::testing::PageText(out_path, 1);
  ASSERT_TRUE(text) << text.error().message();
  std::string compact;
  for (char c : *text)
    if (c != ' ' && c != '\n') compact += c;
  EXPECT_NE(compact.find("ДСПbob@example.com"), std::string::npos) << *text;
}

}  // namespace
}  // namespace zivudez::e2e
