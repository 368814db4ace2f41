// The SMB service against a real Samba server and the real smbclient, both
// in a network namespace of the test's own (port 445 is fixed). The test
// thread enters the namespace, so the smbclient runs and the TCP probe of
// the service reach the server on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/backend/smb_test_util.h"
#include "tests/peers/smbd.h"

namespace zivudez::backend {
namespace {

using namespace std::chrono_literals;
using testing::Codes;
using testing::SMBFixture;
using Strings = std::vector<std::string>;

// Compared word for word with DeliveryResult::detail, so a change of the wording in the service
// has to be repeated here.
const char* const kSubmitted =
    "SMB server acknowledged transfer; remote processing and physical printing are not confirmed";
const char* const kConnectFailed =
    "SMB connection/authentication failed; require SMB3 encryption and verify credentials";
// An event of the job, not a result. It is expected after a successful delivery and must be absent
// where connecting or authenticating failed.
const char* const kStartingNote =
    "SMB delivery starting; encrypted SMB3; remote service account; physical printing unconfirmed";

// Holds the test's network for one scope. A failure in the constructor is recorded and leaves the
// later members null, which is why tests assert `inside`, and `smbd` where they need it, before
// going on.
struct Namespace {
  std::unique_ptr<peers::NetNamespace> ns;
  std::unique_ptr<peers::NetNamespace::Inside> inside;
  std::unique_ptr<peers::Smbd> smbd;

  // Creates the namespace, starts smbd in it (unless `server` is false) and
  // moves the test thread inside.
  explicit Namespace(bool server = true, peers::SmbdOptions options = {}) {
    auto made = peers::NetNamespace::Create();
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    ns = std::move(*made);
    if (server) {
      // The server is started through `ns` while the test thread is still outside; the thread
      // enters only once the server is up.
      auto started = peers::Smbd::Start(*ns, options);
      if (!started) {
        ADD_FAILURE() << started.error().message();
        return;
      }
      smbd = std::move(*started);
    }
    auto entered = ns->Enter();
    if (!entered) ADD_FAILURE() << entered.error().message();
    else inside = std::move(*entered);
  }
  // Order matters: the thread leaves the namespace first, then the server stops. `ns` itself is
  // destroyed after this body, when nothing uses it any more.
  ~Namespace() {
    inside.reset();
    smbd.reset();
  }
};

// 307211 bytes (300 * 1024 + 11), so the end does not fall on a KiB boundary. The bytes run 3,
// 154, 49 (305 - 256) and so on; as 151 is odd, every 256 bytes contain each byte value once, zero
// and line ends included, which would expose a transfer that treats the document as text.
std::string Document() {
  std::string data(300 * 1024 + 11, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 151 + 3);
  return data;
}

TEST(SMBPeer, DeliversToAnEncryptedShareAndDiagnosesIt) {
  ZV_REQUIRE_SMBD();
  Namespace net;
  ASSERT_TRUE(net.inside && net.smbd);
  SMBFixture f;
  f.Account(net.smbd->user(), net.smbd->password());
  const std::string data = Document();
  testing::WriteFile(f.data.File("doc"), data);

  queue::DeliveryResult r = f.smb->Deliver(base::Background(), f.data.File("doc"), f.printer, f.job);
  EXPECT_EQ(r.state, "submitted") << r.detail;
  EXPECT_EQ(r.detail, kSubmitted);
  EXPECT_TRUE(f.HasEvent(kStartingNote));
  Strings printed = net.smbd->Printed();
  ASSERT_EQ(printed.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of 300 KiB of
  // binary data.
  EXPECT_TRUE(printed[0] == data) << "printed " << printed[0].size() << " bytes of " << data.size();

  diagnostics::Report report = f.smb->Diagnose(base::Background(), f.printer);
  EXPECT_EQ(Codes(report), (Strings{"smb_client", "smb_tcp", "smb_session", "smb_print_unchecked"}));
  // The closing smb_print_unchecked step makes even a successful check a warning.
  EXPECT_EQ(report.status, "warning");
  EXPECT_EQ(net.smbd->Printed().size(), 1u) << "the check sends nothing";
}

// The filter step of a printer without a PPD: the document as it is.
class AsIs final : public printing::Preparer {
 public:
  // Passes path, format and size through unchanged, so that what the server prints can be compared
  // byte for byte with what was submitted.
  base::Result<printing::Prepared> Prepare(const base::Context&, const std::string& path, const queue::Printer&,
                                           const queue::Job& job) override {
    return printing::Prepared{path, job.format, job.size, {}, nullptr};
  }
};

TEST(SMBPeer, PipelineJobEndsSubmittedWithTheDocumentPrinted) {
  ZV_REQUIRE_SMBD();
  Namespace net;
  ASSERT_TRUE(net.inside && net.smbd);
  SMBFixture f;
  f.Account(net.smbd->user(), net.smbd->password());
  const std::string data = Document();
  auto job = f.store->SubmitOptions(base::Background(), f.printer.id, "bob", "big", "application/pdf",
                                    queue::StringReader(data), {});
  ASSERT_TRUE(job);
  printing::StoreJournal journal(f.store.get());
  AsIs as_is;
  printing::Pipeline pipeline;
  pipeline.smb = f.smb.get();
  pipeline.store = &journal;
  pipeline.filters = &as_is;
  // Both jobs of the fixture's printer go out, oldest first.
  for (int i = 0; i < 2; ++i) {
    // Each round takes one job through claim, delivery and finish; Finish is what stores the
    // delivery's state and detail, which are read back below.
    auto claimed = f.store->Claim(base::Background());
    ASSERT_TRUE(claimed) << claimed.error().message();
    queue::DeliveryResult r =
        pipeline.Deliver(base::Background(), f.printer, *claimed, f.store->Document(claimed->id));
    ASSERT_TRUE(f.store->Finish(base::Background(), claimed->id, r));
  }
  auto done = f.store->Job(base::Background(), job->id);
  EXPECT_EQ(done->state, "submitted") << done->detail;
  EXPECT_EQ(done->detail, kSubmitted);
  Strings printed = net.smbd->Printed();
  // Counts only exact copies of this document, because the fixture's own job goes through the same
  // server. One copy means it was neither lost nor sent twice.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), data), 1);
}

// Each case breaks one thing and runs both Deliver and Diagnose against it. Delivery ends with the
// same general detail in all of them; only the steps of the check tell the causes apart.
TEST(SMBPeer, FailuresEndAsTheirResultsAndSteps) {
  ZV_REQUIRE_SMBD();
  const struct {
    const char* name;
    bool server;
    bool encrypt;
    bool wrong_password;
    const char* share;
    const char* state;
    const char* detail;
    Strings steps;
  } cases[] = {
      {"wrong password", true, true, true, "print1", "failed", kConnectFailed,
       {"smb_client", "smb_tcp", "smb_credentials"}},
      {"wrong share", true, true, false, "noqueue", "failed", kConnectFailed, {"smb_client", "smb_tcp", "smb_share"}},
      {"server without encryption", true, false, false, "print1", "failed", kConnectFailed,
       {"smb_client", "smb_tcp", "smb_encryption"}},
      {"closed port", false, true, false, "print1", "failed", kConnectFailed, {"smb_client", "smb_connect_refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::SmbdOptions options;
    options.encrypt = c.encrypt;
    // A new namespace and server for each case, so that no printed document or open port carries
    // over.
    Namespace net(c.server, options);
    ASSERT_TRUE(net.inside);
    SMBFixture f({}, std::string("smb://127.0.0.1/") + c.share);
    // Without a server `net.smbd` is null and must not be read, hence the fixed name and password
    // for the closed port. The condition groups as (wrong_password || !server).
    f.Account(c.server ? net.smbd->user() : "svc", c.wrong_password || !c.server ? "not-the-password"
                                                                                 : net.smbd->password());
    testing::WriteFile(f.data.File("doc"), "doc");
    queue::DeliveryResult r = f.smb->Deliver(base::Background(), f.data.File("doc"), f.printer, f.job);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.detail, c.detail);
    // The note must not appear for a delivery that never got a working session.
    EXPECT_FALSE(f.HasEvent(kStartingNote));
    if (net.smbd) {
      EXPECT_TRUE(net.smbd->Printed().empty());
    }
    diagnostics::Report report = f.smb->Diagnose(base::Background(), f.printer);
    EXPECT_EQ(Codes(report), c.steps);
    EXPECT_EQ(report.status, "error");
    if (!c.server) {
      EXPECT_EQ(report.steps.back().message, "Сервер отклонил TCP-соединение.");
    }
  }
}

// A listener on port 445 that takes connections and never answers.
struct SilentListener {
  // A socket belongs to the network namespace its thread is in when it is created, so this object
  // has to be constructed after Namespace has moved the thread inside. SOCK_CLOEXEC keeps the
  // listener out of the client programs the service starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SilentListener() {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(445);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing calls accept: the kernel completes the handshake itself, so the TCP probe succeeds
    // while a real client waits for an answer. Unaccepted connections stay in the backlog; 8 is
    // enough for the seven cases of ClientOutputClassification, whose probes leave one each.
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(SMBPeer, SilentServerEndsAtTheBudget) {
  ZV_REQUIRE_SMBD();
  Namespace net(false);
  ASSERT_TRUE(net.inside);
  SilentListener listener;
  SMBOptions options;
  // Well below the 8 s that smbclient allows for one operation, so that the budget, not the
  // client's own limit, ends the run.
  options.check_timeout = 1500ms;
  SMBFixture f(options);
  f.Account("svc", "pw");
  auto start = base::Clock::now();
  diagnostics::Report report = f.smb->Diagnose(base::Background(), f.printer);
  // A loose bound for slow machines, yet no longer than the default check_timeout of 15 s, so a
  // check that ignored the shortened option and waited that long would fail.
  EXPECT_LT(base::Clock::now() - start, 15s);
  EXPECT_EQ(Codes(report), (Strings{"smb_client", "smb_tcp", "smb_timeout"}));
  // The code smb_timeout alone is ambiguous: a client that reports NT_STATUS_IO_TIMEOUT gets it as
  // well. This message belongs to the expired budget; the other case reads "SMB-сервер
  // недоступен."
  EXPECT_EQ(report.steps.back().message, "Истекло время ожидания.");

  // The caller's own cancellation reads as such.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [soon, stop_soon] = base::WithTimeout(base::Background(), 300ms);
  // Cancels `ctx` when `soon` runs out after 300 ms, while the check is waiting for the silent
  // server and long before its 1500 ms budget, so the cancellation is what ends it.
  std::function<bool()> stop = base::AfterFunc(soon, cancel);
  report = f.smb->Diagnose(ctx, f.printer);
  EXPECT_EQ(Codes(report), (Strings{"smb_client", "smb_tcp", "smb_canceled"}));
  EXPECT_EQ(report.steps.back().message, "Проверка отменена.");
  stop();
  stop_soon();
}

// Replaces smbclient by small shell scripts to fix its output and exit status exactly. The rows
// cover the order of the rules (two statuses in one output), failures printed with exit 0,
// matching regardless of case, and a silent exit 0 as the one success.
TEST(SMBPeer, ClientOutputClassification) {
  ZV_REQUIRE_SMBD();
  Namespace net(false);
  ASSERT_TRUE(net.inside);
  SilentListener listener;  // port 445 open for the TCP probe
  const struct {
    const char* client;
    Strings steps;
    const char* message;
  } cases[] = {
      {"echo 'smbclient: unrecognized option --client-protection=encrypt' >&2; exit 1",
       {"smb_client", "smb_tcp", "smb_client_version"}, "Версия smbclient не поддерживает нужные параметры."},
      {"echo 'tree connect failed: NT_STATUS_ACCESS_DENIED'; exit 0",
       {"smb_client", "smb_tcp", "smb_access"}, "Доступ к SMB-очереди запрещён."},
      {"echo 'NT_STATUS_ACCESS_DENIED then NT_STATUS_LOGON_FAILURE'; exit 1",
       {"smb_client", "smb_tcp", "smb_credentials"}, "Сервер отклонил учётные данные."},
      {"echo 'Connection to srv failed (Error NT_STATUS_IO_TIMEOUT)'; exit 1",
       {"smb_client", "smb_tcp", "smb_timeout"}, "SMB-сервер недоступен."},
      {"echo 'something failed'; exit 0", {"smb_client", "smb_tcp", "smb_protocol"}, "Не удалось открыть SMB-сеанс."},
      {"echo 'Failed? no: all fine'; exit 0", {"smb_client", "smb_tcp", "smb_protocol"},
       "Не удалось открыть SMB-сеанс."},
      {"exit 0", {"smb_client", "smb_tcp", "smb_session", "smb_print_unchecked"},
       "Задание не отправлялось; право печати и обработка удалённой очереди не проверены."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    SMBFixture f;
    f.FakeClient(c.client);
    f.UseFakes();
    f.Account("svc", "pw");
    diagnostics::Report report = f.smb->Diagnose(base::Background(), f.printer);
    EXPECT_EQ(Codes(report), c.steps);
    // Checks the last step, which for the successful row is the warning about the unsent job
    // rather than the opened session.
    EXPECT_EQ(report.steps.back().message, c.message);
  }
}

}  // namespace
}  // namespace zivudez::backend
