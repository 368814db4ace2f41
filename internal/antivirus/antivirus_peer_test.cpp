// The antivirus service against a real clamd and a real c-icap in front of
// it, each private to this test process and on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/antivirus/antivirus.h"
#include "internal/printing/pipeline.h"
#include "internal/queue/store.h"
#include "platform/net/dial.h"
#include "tests/peers/clamd.h"
#include "tests/peers/icap.h"

namespace zivudez::antivirus {
namespace {

std::unique_ptr<peers::Clamd> g_clamd;
std::unique_ptr<peers::ICAPServer> g_icap;

const std::string kClean = "%PDF-1.4\n% a harmless test document\n%%EOF\n";
const std::string kMarked = std::string("%PDF-1.4\n% ") + peers::kClamdMarker + "\n%%EOF\n";

class AntivirusPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    g_clamd = peers::Clamd::Start(&why, {.stream_max_length = "1M"});
    if (g_clamd) g_icap = peers::ICAPServer::Start(*g_clamd, &why);
    if (!g_icap) skip_why_ = why;
  }
  static void TearDownTestSuite() {
    g_icap.reset();
    g_clamd.reset();
  }

  void SetUp() override {
    if (!g_icap) ZV_CANNOT_RUN("clamd and c-icap unavailable: " + skip_why_);
    auto store = queue::OpenDatabase(dir_.File("data"), "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto resolver = std::make_shared<net::StaticResolver>();
    resolver->Add("localhost", {"127.0.0.1"});
    options_.resolver = resolver;
    options_.ca_files = {g_icap->ca_file()};
    // The peers answer at once; a loaded machine must not make the
    // connection test's own 5 s the thing tested.
    options_.test_timeout = std::chrono::minutes(1);
    service_ = New(store_.get(), 2, options_);
    clean_ = Write("clean.pdf", kClean);
    marked_ = Write("marked.pdf", kMarked);
  }
  void TearDown() override {
    service_.reset();
    if (store_) (void)store_->Close();
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  void Use(const std::string& engine, const std::string& endpoint) {
    auto stored = service_->Configure(ctx_, Config{true, engine, endpoint});
    ASSERT_TRUE(stored) << stored.error().message();
  }
  std::string CheckText(const std::string& path) {
    auto st = service_->Check(ctx_, path);
    return st ? "" : st.error().message();
  }

  static inline std::string skip_why_;
  base::Context ctx_;
  peers::TempDir dir_;
  Options options_;
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<Service> service_;
  std::string clean_, marked_;
};

TEST_F(AntivirusPeerTest, CleanPassesAndMarkerIsBlocked) {
  struct Case {
    std::string engine;
    std::string endpoint;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"clamav", "unix://" + g_clamd->socket_path(), "malware detected"},
      {"clamav", "tcp://" + g_clamd->tcp_address(), "malware detected"},
      {"icap", "icap://" + g_icap->address() + "/" + peers::ICAPServer::kService,
       "ICAP returned a blocking or modified response"},
      {"icap", "icaps://" + g_icap->tls_address() + "/" + peers::ICAPServer::kService,
       "ICAP returned a blocking or modified response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Use(c.engine, c.endpoint);
    EXPECT_EQ(CheckText(clean_), "");
    EXPECT_EQ(CheckText(marked_), "antivirus blocked document: " + c.finding);
    auto test = service_->Test(ctx_);
    EXPECT_TRUE(test) << test.error().message();
  }
}

TEST_F(AntivirusPeerTest, ICAPSNeedsATrustedCertificate) {
  Options untrusting = options_;
  untrusting.ca_files.clear();
  service_ = New(store_.get(), 2, untrusting);
  Use("icap", "icaps://" + g_icap->tls_address() + "/" + peers::ICAPServer::kService);
  auto st = service_->Check(ctx_, clean_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antivirus unavailable; document blocked");
  EXPECT_EQ(st.error().kind(), base::Kind::kTLSCA);
  auto test = service_->Test(ctx_);
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().message(), "antivirus connection failed");
}

// clamd cuts an upload over its StreamMaxLength (1 MiB here) and says why;
// the document is blocked with that answer rather than a transfer failure.
TEST_F(AntivirusPeerTest, OversizedDocumentIsBlockedWithClamdsReason) {
  const std::string big = Write("big.pdf", "%PDF-1.4\n" + std::string(8 << 20, 'x'));
  for (const std::string& endpoint : {"unix://" + g_clamd->socket_path(), "tcp://" + g_clamd->tcp_address()}) {
    SCOPED_TRACE(endpoint);
    Use("clamav", endpoint);
    auto st = service_->Check(ctx_, big);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "antivirus blocked document: ClamAV did not confirm a clean document");
    std::string causes;
    for (base::Error e = st.error(); e; e = e.cause()) causes += e.message() + " | ";
    EXPECT_NE(causes.find("INSTREAM size limit exceeded. ERROR"), std::string::npos) << causes;
  }
}

// Counts what would have gone to a printer.
class RecordingBackend final : public printing::Backend {
 public:
  queue::DeliveryResult Deliver(const base::Context&, const std::string&, const queue::Printer&,
                                const queue::Job&) override {
    ++calls;
    return {"submitted", "", "remote-1"};
  }
  int calls = 0;
};

TEST_F(AntivirusPeerTest, PrintedJobWithTheMarkerFailsAndIsNeverDelivered) {
  Use("clamav", "unix://" + g_clamd->socket_path());
  queue::Printer printer;
  printer.name = "Office";
  printer.uri = "ipp://127.0.0.1:631/ipp/print";
  printer.formats = {"application/pdf"};
  auto added = store_->AddPrinter(ctx_, printer);
  ASSERT_TRUE(added) << added.error().message();
  auto job = store_->SubmitOptions(ctx_, added->id, "alice", "report", "application/pdf",
                                   queue::StringReader(kMarked), {});
  ASSERT_TRUE(job) << job.error().message();

  RecordingBackend backend;
  printing::StoreJournal journal(store_.get());
  printing::Pipeline pipeline;
  pipeline.antivirus = service_.get();
  pipeline.store = &journal;
  pipeline.direct = &backend;

  auto claimed = store_->Claim(ctx_);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->id, job->id);
  const queue::DeliveryResult result = pipeline.Deliver(ctx_, *added, *claimed, store_->Document(claimed->id));
  ASSERT_TRUE(store_->Finish(ctx_, claimed->id, result));

  auto stored = store_->Job(ctx_, job->id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->state, "failed");
  EXPECT_EQ(stored->detail, "antivirus blocked document: malware detected");
  EXPECT_EQ(backend.calls, 0);
  auto events = store_->Events(ctx_, job->id);
  ASSERT_TRUE(events);
  for (const auto& e : *events) EXPECT_NE(e.detail, "antivirus policy checked before document processing");
}

}  // namespace
}  // namespace zivudez::antivirus
