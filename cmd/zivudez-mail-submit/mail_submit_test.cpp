// The mail submit tool against a scripted HTTPS server on loopback: what
// it sends, and the exit status for every kind of answer and failure.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/ids.h"
#include "platform/http/server.h"
#include "platform/net/tls.h"
#include "tests/peers/tls_ca.h"

namespace zivudez {
namespace {

using peers::ProgramRun;

// One HTTPS server on a loopback port serves the whole suite, and the tests run the real tool as a
// child process against it. The handler records a request in a shared list and then answers with
// whatever status the test has stored. A test therefore sets the status first, lets the tool run
// to its end, and then compares exit status, output and recorded requests. List and status are
// reset before each test, while the server, the CA and the token file live as long as the suite.
const std::string kTool = ZIVUDEZ_MAIL_SUBMIT;

// One request as the server received it, kept undecoded so that a test can compare exact bytes; a
// header that was not sent cannot be told from an empty one.
struct Seen {
  std::string method, target, authorization, type, sender, id, body;
};

class MailSubmit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new peers::TempDir();
    auto site = peers::NewCAAndCert(dir_->path(), "Mail Submit Test CA", "server",
                                    peers::CertFor("localhost", {}, {"127.0.0.1"}));
    ASSERT_TRUE(site) << site.error().message();
    // The suite takes ownership here; TearDownTestSuite deletes it.
    ca_ = site->ca.release();
    auto tls = net::TLSServerConfig::Load(site->cert.cert_file, site->cert.key_file);
    ASSERT_TRUE(tls) << tls.error().message();

    http::ServerSettings settings;
    settings.tls = *tls;
    // The tool's own limits are under test, not the server's: a handshake
    // and head that a loaded machine delays past the server's usual 5 s
    // would fail the tool with "Zivudez connection failed".
    settings.read_header_timeout = std::chrono::minutes(2);
    settings.handler = [](http::Request& req, http::ResponseWriter& w) {
      Seen s{req.method, req.raw_path, req.header.Get("Authorization"), req.header.Get("Content-Type"),
             req.header.Get("X-Zivudez-Authenticated-Sender"), req.header.Get("X-Zivudez-Message-ID"), ""};
      char buf[65536];
      // A failed read ends the loop just as the end of the body does, so a body cut off on the way
      // shows up as a shorter recorded one.
      while (true) {
        auto n = req.body().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        s.body.append(buf, *n);
      }
      {
        // Recorded before the answer is written, so the request is in the list by the time the
        // tool has its reply and exits.
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
      }
      int status = answer_.load();
      // The target is another port, so a tool that followed the redirect would leave this server
      // instead of reporting the 301.
      if (status >= 300 && status < 400) w.header().Set("Location", "https://127.0.0.1:1/elsewhere");
      w.WriteHeader(status);
      // HTTP allows no body in a 204 answer.
      if (status != 204) (void)w.Write(R"({"state":"accepted","jobs":[]})");
    };
    server_ = new http::Server(settings);
    // Port 0 lets the kernel pick a free port; the origin below is built from the address really
    // bound.
    auto listener = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    origin_ = "https://" + (*listener)->Address();
    serving_ = new std::jthread([l = std::move(*listener)]() mutable { (void)server_->Serve(std::move(l)); });

    token_ = dir_->File("token");
    // The trailing newline is deliberate: the tool must trim it before building the Authorization
    // header. The temporary stream closes at the end of this statement, so the file is complete
    // before its mode is set.
    std::ofstream(token_) << std::string(64, 'k') << "\n";
    ::chmod(token_.c_str(), 0600);
  }
  static void TearDownTestSuite() {
    // The order matters: deleting the jthread joins it, which waits for Serve to return, and the
    // thread uses the server until then.
    server_->Close();
    delete serving_;
    delete server_;
    delete ca_;
    delete dir_;
  }
  void SetUp() override {
    answer_ = 200;
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // The five minutes exceed the tool's own 120 s request timeout, so a stuck request ends with the
  // tool's exit status and not with this limit.
  static ProgramRun Submit(std::vector<std::string> args, const std::string& message = "Subject: hi\n\nbody\n") {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = peers::RunProgram(argv, message, std::chrono::minutes(5));
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : ProgramRun{};
  }
  // The usual arguments, with `extra` after them.
  static std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-server", origin_, "-token-file", token_, "-sender", "bob@corp.example",
                                     "-ca-file", ca_->cert_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static inline peers::TempDir* dir_ = nullptr;
  static inline peers::TestCA* ca_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline std::jthread* serving_ = nullptr;
  static inline std::string origin_, token_;
  // Atomic because the handler reads it on the server's side while the test's thread sets it.
  static inline std::atomic<int> answer_{200};
  static inline std::mutex mu_;
  static inline std::vector<Seen> seen_;
};

TEST_F(MailSubmit, SendsTheMessageAsIs) {
  // CRLF line ends, a control byte and a byte that is not valid UTF-8 would reveal any conversion
  // between standard input and the request body.
  const std::string message = "From: bob@corp.example\r\nSubject: scan\r\n\r\n\x01\xFF binary\r\n";
  auto run = Submit(Args({"-message-id", "4XyZ1"}), message);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/mail/incoming");
  EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(64, 'k'));  // without the file's newline
  EXPECT_EQ(seen[0].type, "message/rfc822");
  EXPECT_EQ(seen[0].sender, "bob@corp.example");
  EXPECT_EQ(seen[0].id, "4XyZ1");  // passed on whatever its length
  EXPECT_EQ(seen[0].body, message);

  // Without -message-id: the digest of the message, also of an empty one.
  EXPECT_EQ(Submit(Args(), "").status, 0);
  seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].id, base::SHA256Hex(""));
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(MailSubmit, ExitStatusByAnswer) {
  // Only 200 counts as delivered, so even 201 and 204 are retried. 403 is on the tool's permanent
  // list and gives 69; 401 is not and gives 75, which keeps the mail queued while a wrong token is
  // replaced.
  const std::pair<int, int> table[] = {{200, 0},  {400, 69}, {403, 69}, {404, 69}, {409, 69}, {413, 69},
                                       {415, 69}, {201, 75}, {204, 75}, {301, 75}, {401, 75}, {429, 75},
                                       {500, 75}, {503, 75}};
  for (auto [status, exit] : table) {
    answer_ = status;
    auto run = Submit(Args());
    EXPECT_EQ(run.status, exit) << status << ": " << run.output;
    if (status != 200) {
      EXPECT_EQ(run.output, "Zivudez rejected email (HTTP " + std::to_string(status) +
                                "); inspect gateway logs and queue before replaying\n");
    }
  }
  // The redirect was not followed.
  EXPECT_EQ(Requests().size(), std::size(table));
}

TEST_F(MailSubmit, RefusedBeforeSending) {
  const std::string refused_origin = "HTTPS server origin and authenticated sender required\n";
  const std::string port = origin_.substr(origin_.rfind(':') + 1);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // Each origin case adds or lacks one thing compared with a bare https origin. The token file
  // serves as a CA file that can be read but holds no PEM block.
  const Case cases[] = {
      {{"-server", origin_ + "/"}, refused_origin},
      {{"-server", origin_ + "/mail"}, refused_origin},
      {{"-server", "https://u:p@127.0.0.1:" + port}, refused_origin},
      {{"-server", origin_ + "?x=1"}, refused_origin},
      {{"-server", origin_ + "#top"}, refused_origin},
      {{"-server", "http://127.0.0.1:" + port}, refused_origin},
      {{"-server", "https://"}, refused_origin},
      {{"-sender", ""}, refused_origin},
      {{"-token-file", dir_->File("missing")}, "open " + dir_->File("missing") + ": No such file or directory\n"},
      {{"-ca-file", dir_->File("missing")}, "open " + dir_->File("missing") + ": No such file or directory\n"},
      {{"-ca-file", token_}, "CA file contains no certificate\n"},
      // Header values the wire cannot carry are never sent.
      {{"-sender", "bob@corp.example\r\nX-Zivudez-Message-ID: forged"}, "Zivudez connection failed\n"},
      {{"-message-id", "id\nX: y"}, "Zivudez connection failed\n"},
  };
  for (const auto& c : cases) {
    auto run = Submit(Args(c.args));
    EXPECT_EQ(run.status, 75) << c.args[1];
    EXPECT_EQ(run.output, c.output) << c.args[1];
  }
  EXPECT_TRUE(Requests().empty());

  // Not trusted without the CA file; nothing listening.
  std::vector<std::string> untrusted = Args();
  // Drops "-ca-file" and its path, which Args puts last. The system's roots do not know the test
  // CA, so the handshake fails.
  untrusted.resize(untrusted.size() - 2);
  auto run = Submit(untrusted);
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.output, "Zivudez connection failed\n");
  run = Submit(Args({"-server", "https://127.0.0.1:" + std::to_string(peers::FreeLoopbackPort())}));
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.output, "Zivudez connection failed\n");

  // The option parser's own statuses.
  EXPECT_EQ(Submit({"-h"}).status, 0);
  EXPECT_EQ(Submit({"-version"}).status, 2);
}

TEST_F(MailSubmit, TokenFileModes) {
  struct Case {
    mode_t mode;
    size_t size;
    bool ok;
  };
  // Owner-only modes pass, and one read bit for group or others is enough to refuse. 256 bytes is
  // the largest size accepted, 257 the first refused.
  const Case cases[] = {{0600, 64, true}, {0400, 64, true}, {0640, 64, false}, {0604, 64, false},
                        {0600, 256, true}, {0600, 257, false}};
  for (const auto& c : cases) {
    // All cases share this path, so the old file is removed first: one left at mode 0400 could not
    // be opened for writing by an ordinary user.
    const std::string path = dir_->File("token-case");
    ::unlink(path.c_str());
    std::ofstream(path) << std::string(c.size, 'k');
    ::chmod(path.c_str(), c.mode);
    auto run = Submit(Args({"-token-file", path}));
    EXPECT_EQ(run.status, c.ok ? 0 : 75) << std::oct << c.mode << std::dec << " " << c.size;
    if (!c.ok) {
      EXPECT_EQ(run.output, "token file must be private (0600), at most 256 bytes\n");
    }
  }
  // A link to a private file is followed.
  const std::string link = dir_->File("token-link");
  ASSERT_EQ(::symlink(token_.c_str(), link.c_str()), 0);
  EXPECT_EQ(Submit(Args({"-token-file", link})).status, 0);
  // A directory is no token file.
  EXPECT_EQ(Submit(Args({"-token-file", dir_->path()})).status, 75);
}

TEST_F(MailSubmit, MessageSizeBoundary) {
  // 30 * 1024 * 1024 bytes, the largest message the tool accepts. It reads at most one byte more
  // than that, which is enough to notice a longer one.
  const std::string limit(31457280, 'm');
  EXPECT_EQ(Submit(Args(), limit).status, 0);
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), limit.size());
  auto over = Submit(Args(), limit + "m");
  EXPECT_EQ(over.status, 75);
  EXPECT_EQ(over.output, "message exceeds 30 MiB\n");
  // Still the one request from before: the oversized message was refused without contacting the
  // server.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace zivudez
