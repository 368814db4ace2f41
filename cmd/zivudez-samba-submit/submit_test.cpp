// zivudez-samba-submit against a scripted gateway on a Unix socket: which
// spool files it refuses before sending, the request it sends, and what it
// makes of each answer. The daemon's side is tested with the real daemon
// in the whole-program tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/http/server.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/build_paths.h"

namespace zivudez {
namespace {

using namespace std::chrono_literals;

// The built binary itself runs as a child process, so the tests see its real exit status and
// output.
const std::string kProgram = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudez-samba-submit";
// 32 hexadecimal digits, the form in which a receipt's job id is accepted; a receipt with the id
// "abc" counts as unconfirmed below.
const std::string kJob = "0123456789abcdef0123456789abcdef";

// One request as the gateway got it. The body stays empty when the gateway was told to ignore
// bodies.
struct Seen {
  std::string method, target, host, type, spool_id, body;
};

// The defaults form a valid receipt, so a test without a script gets its spool accepted.
struct Answer {
  int status = 201;
  std::string body = R"({"state":"accepted","job_id":")" + kJob + "\"}\n";
  std::string location;
};

// A gateway that keeps every request and answers what its script says.
class Gateway {
 public:
  using Script = std::function<Answer(const Seen&)>;
  explicit Gateway(const std::string& dir) {
    path_ = dir + "/gw.sock";
    // Bound here, before the serving thread exists, so the socket path is in place when a test
    // starts the tool.
    auto listener = http::ListenUnix(path_);
    EXPECT_TRUE(listener) << listener.error().message();
    http::ServerSettings settings;
    // The tool's limits are under test, not the gateway's: a loaded machine
    // may delay the tool's head past the server's usual 5 s.
    settings.read_header_timeout = std::chrono::minutes(2);
    settings.handler = [this](http::Request& req, http::ResponseWriter& w) {
      Seen seen{req.method, req.target, req.host, req.header.Get("Content-Type"),
                req.header.Get("X-Zivudez-Spool-ID"), ""};
      char buf[65536];
      // Reads to the end of the body (0) or to an error; with bodies ignored the loop is never
      // entered and the answer goes out while the tool may still be sending.
      while (read_bodies_) {
        auto n = req.body().Read(buf, sizeof buf);
        if (!n) break;
        if (*n == 0) break;
        seen.body.append(buf, *n);
      }
      Answer answer;
      {
        // The lock spans both the record and the script call. A script must therefore not call
        // Reply or Requests: mu_ is not recursive and the handler would block on itself.
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        if (script_) answer = script_(seen);
      }
      if (!answer.location.empty()) w.header().Set("Location", answer.location);
      w.WriteHeader(answer.status);
      (void)w.Write(answer.body);
    };
    server_ = std::make_unique<http::Server>(std::move(settings));
    // The listener is moved into the thread and from there into Serve, which is why the lambda is
    // mutable.
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~Gateway() {
    // Close has to come first: it ends Serve, and without that the join would wait forever.
    server_->Close();
    serving_.join();
  }
  const std::string& path() const { return path_; }
  void Reply(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Answers without reading the request bodies.
  void IgnoreBodies() { read_bodies_ = false; }
  // Hands out a copy, so a test can look at the requests without holding the lock.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string path_;
  // Atomic because the test thread sets it while the handler reads it outside mu_.
  std::atomic<bool> read_bodies_{true};
  std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += a + " ";
  return out;
}

// The output holds the success line as well as the error lines; the tests compare both kinds
// against it.
struct Outcome {
  int status;
  std::string output;
};

// Each test gets a directory, an empty spool and a gateway of its own, so request counts start at
// zero.
class SambaSubmit : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = dir_.path + "/spool";
    ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0);
    // The socket lies beside the spool directory, not in it, so the spool holds nothing but what a
    // test puts there.
    gateway_ = std::make_unique<Gateway>(dir_.path);
  }

  std::string Put(const std::string& name, const std::string& content) {
    const std::string path = spool_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  Outcome Submit(std::vector<std::string> args, bool with_defaults = true) {
    // The defaults go in front, so options given by a test follow them and still precede the file
    // name. Pass false to give the complete command line.
    if (with_defaults) args.insert(args.begin(), {"-socket", gateway_->path(), "-spool-dir", spool_, "-printer", "p1"});
    e2e::ChildProcess child;
    EXPECT_TRUE(child.Start(kProgram, args, {"PATH=/usr/bin:/bin"}));
    int status = child.Wait(60s);
    return {status, child.Output()};
  }

  // access follows symbolic links, so a link counts as existing only while its target does.
  bool Exists(const std::string& name) { return ::access((spool_ + "/" + name).c_str(), F_OK) == 0; }

  // Declared before the gateway and so destroyed after it: the server has stopped before the
  // directory goes.
  e2e::TempDir dir_;
  std::string spool_;
  std::unique_ptr<Gateway> gateway_;
};

// The spool id as the daemon expects it: name, size, modification time
// in nanoseconds and content, each after a NUL.
std::string ExpectedID(const std::string& path, const std::string& name, const std::string& content) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The cast comes before the multiplication to keep it in 64 bits. A time of 1700000000 s and
  // 500000000 ns gives 1700000000500000000.
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The '\0' separators keep neighbouring fields apart: without them the name "a1" with size 2 and
  // the name "a" with size 12 would hash alike.
  return base::SHA256Hex(name + '\0' + std::to_string(content.size()) + '\0' + std::to_string(ns) + '\0' + content);
}

TEST_F(SambaSubmit, AcceptedSpoolIsSentAndRemoved) {
  // 200016 bytes, more than three of the handler's 65536-byte buffers, so the body has to be put
  // together from several reads.
  const std::string content = "%PDF-1.7\n" + std::string(200000, 'x') + "\n%%EOF\n";
  const std::string path = Put("Quarterly report.pdf", content);
  // Worked out before the run, because the tool removes the file and its modification time goes
  // with it.
  const std::string id = ExpectedID(path, "Quarterly report.pdf", content);
  Outcome run = Submit({"Quarterly report.pdf"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "Zivudez accepted job " + kJob + "\n");
  EXPECT_FALSE(Exists("Quarterly report.pdf"));
  auto seen = gateway_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The title is the file name in query encoding, where a blank becomes "+".
  EXPECT_EQ(seen[0].target, "/submit?printer=p1&title=Quarterly+report.pdf");
  EXPECT_EQ(seen[0].host, "unix");
  EXPECT_EQ(seen[0].type, "application/pdf");
  EXPECT_EQ(seen[0].spool_id, id);
  EXPECT_EQ(seen[0].body, content);
}

// Goes through receipts and refusals. Only a 200 or 201 whose JSON has the state "accepted" and a
// full job id lets the spool go; unknown extra keys do no harm.
TEST_F(SambaSubmit, AnswersOtherThanAnAcceptedReceiptKeepTheSpool) {
  struct Case {
    Answer answer;
    int status;
    std::string output;
  } cases[] = {
      {{200, R"({"state":"accepted","job_id":")" + kJob + R"(","extra":1})", ""}, 0,
       "Zivudez accepted job " + kJob + "\n"},
      {{201, R"({"state":"accepted","job_id":"abc"})", ""}, 1,
       "zivudez-samba-submit: unconfirmed receipt; spool retained\n"},
      {{201, R"({"state":"processing","job_id":")" + kJob + "\"}", ""}, 1,
       "zivudez-samba-submit: unconfirmed receipt; spool retained\n"},
      {{200, "accepted", ""}, 1, "zivudez-samba-submit: unconfirmed receipt; spool retained\n"},
      {{302, "moved\n", "http://unix/elsewhere"}, 1, "zivudez-samba-submit: HTTP 302: moved; spool retained\n"},
      {{500, " \n\t\n", ""}, 1, "zivudez-samba-submit: HTTP 500: ; spool retained\n"},
      {{403, "Unix UID is not mapped to a domain account\n", ""}, 1,
       "zivudez-samba-submit: HTTP 403: Unix UID is not mapped to a domain account; spool retained\n"},
      {{409, "submission result uncertain; inspect Zivudez queue before retrying\n", ""}, 1,
       "zivudez-samba-submit: HTTP 409: submission result uncertain; inspect Zivudez queue before retrying; spool "
       "retained (an earlier submission of this spool file did not end in an accepted job; the daemon refuses every "
       "resubmission of the unchanged file)\n"},
  };
  for (const Case& c : cases) {
    // Written anew for each case, since an accepted one has removed it.
    Put("doc.pdf", "%PDF-1.4\n");
    // Captures the case by reference; that holds because the gateway calls the script only during
    // the Submit below, and the next round replaces it.
    gateway_->Reply([&](const Seen&) { return c.answer; });
    Outcome run = Submit({"doc.pdf"});
    EXPECT_EQ(run.status, c.status) << c.answer.body;
    EXPECT_EQ(run.output, c.output);
    // The file is gone exactly when the tool reported success.
    EXPECT_EQ(Exists("doc.pdf"), c.status != 0) << c.answer.body;
  }
  EXPECT_EQ(gateway_->Requests().size(), std::size(cases)) << "the redirect is not followed";
}

TEST_F(SambaSubmit, RefusedBeforeAnythingIsSent) {
  const std::string outside = "document must be directly inside the Samba spool directory";
  const std::string not_regular = "spool must be a nonempty regular document, at most 100 MiB";
  const std::string usage = "required: -printer ID [-socket PATH] [-spool-dir DIR] FILE";
  const std::string unsupported =
      "unsupported spool format; use a PDF/PostScript driver or an explicitly configured raw queue";
  Put("doc.pdf", "%PDF-1.4\n");
  ASSERT_EQ(::mkdir((spool_ + "/sub").c_str(), 0755), 0);
  std::ofstream(spool_ + "/sub/doc.pdf") << "%PDF-1.4\n";
  // A valid document beside the spool directory, so "../doc.pdf" and its absolute path are refused
  // for the place alone.
  std::ofstream(dir_.path + "/doc.pdf") << "%PDF-1.4\n";
  // The link leads to an acceptable document in the same directory; the refusal is due to the link
  // itself.
  ASSERT_EQ(::symlink((spool_ + "/doc.pdf").c_str(), (spool_ + "/link.pdf").c_str()), 0);
  // Opening a FIFO for reading waits for a writer, so the tool has to tell the type before a plain
  // open or it would hang here.
  ASSERT_EQ(::mkfifo((spool_ + "/fifo").c_str(), 0644), 0);
  Put("empty.pdf", "");
  Put("jpeg-stub", "\xff\xd8");
  Put("pdf-no-dash", "%PDF1.4");
  // One byte over the limit, as a sparse file.
  const std::string big = Put("big.pdf", "%PDF-1.4\n");
  // truncate keeps the first bytes and adds zeros, so the content still begins as a PDF and only
  // the size, 100 * 1048576 + 1, can be the reason.
  ASSERT_EQ(::truncate(big.c_str(), 104857601), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // False for the cases that bring a full set of options with one of them relative or absent.
    bool defaults = true;
  } cases[] = {
      {{"sub/doc.pdf"}, outside},
      {{"../doc.pdf"}, outside},
      {{dir_.path + "/doc.pdf"}, outside},
      {{spool_}, outside},
      {{"."}, outside},
      {{"link.pdf"}, not_regular},
      {{"fifo"}, not_regular},
      {{"sub"}, not_regular},
      {{"empty.pdf"}, not_regular},
      {{"big.pdf"}, not_regular},
      {{"jpeg-stub"}, unsupported},
      {{"pdf-no-dash"}, unsupported},
      {{}, usage},
      {{"doc.pdf", "doc.pdf"}, usage},
      {{"-socket", "gw.sock", "-printer", "p1", "-spool-dir", spool_, "doc.pdf"}, usage, false},
      {{"-socket", "/gw.sock", "-printer", "p1", "-spool-dir", "spool", "doc.pdf"}, usage, false},
      {{"-socket", "/gw.sock", "-spool-dir", spool_, "doc.pdf"}, usage, false},
      {{"missing.pdf"}, "lstat " + spool_ + "/missing.pdf: No such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome run = Submit(c.args, c.defaults);
    EXPECT_EQ(run.status, 1) << Joined(c.args);
    EXPECT_EQ(run.output, "zivudez-samba-submit: " + c.error + "\n") << Joined(c.args);
  }
  // Holds for the whole table at once: not one refused file led to a request.
  EXPECT_TRUE(gateway_->Requests().empty());
  for (const char* kept : {"doc.pdf", "link.pdf", "big.pdf", "empty.pdf"}) EXPECT_TRUE(Exists(kept)) << kept;

  // An unknown option and -h end as failures after the usage.
  Outcome unknown = Submit({"-x"}, false);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.output.find("Usage of zivudez-samba-submit:"), std::string::npos) << unknown.output;
  EXPECT_NE(unknown.output.find("zivudez-samba-submit: flag provided but not defined: -x\n"), std::string::npos);
  // Asking for help is a failure here, unlike in zivudezctl, where -h exits with 0.
  EXPECT_EQ(Submit({"-h"}, false).status, 1);
}

TEST_F(SambaSubmit, PathsThatCleanToAChildAndTheLimitItself) {
  Put("a.pdf", "%PDF-1.4\n");
  EXPECT_EQ(Submit({"./a.pdf"}).status, 0);
  Put("b.pdf", "%PDF-1.4\n");
  EXPECT_EQ(Submit({spool_ + "//b.pdf"}).status, 0);
  Put("c.ps", "%!PS-Adobe-3.0\n");
  // No "sub" exists in this test, so the path must be cleaned as text before the file system is
  // asked.
  EXPECT_EQ(Submit({"sub/../c.ps"}).status, 0);
  // -format is sent as given, whatever the content.
  Put("raw", "\x1b%-12345X@PJL\n");
  EXPECT_EQ(Submit({"-format", "application/vnd.hp-pcl", "raw"}).status, 0);
  const std::string full = Put("full.pdf", "%PDF-1.4\n");
  // 100 * 1048576 bytes, the largest size that is still accepted.
  ASSERT_EQ(::truncate(full.c_str(), 104857600), 0);
  Outcome run = Submit({"full.pdf"});
  EXPECT_EQ(run.status, 0) << run.output;
  auto seen = gateway_->Requests();
  // The indexes below follow the order of the runs: a.pdf, b.pdf, c.ps, raw, full.pdf.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].type, "application/postscript");
  // The title comes from the cleaned path, not from "sub/../c.ps" as typed.
  EXPECT_EQ(seen[2].target, "/submit?printer=p1&title=c.ps");
  EXPECT_EQ(seen[3].type, "application/vnd.hp-pcl");
  EXPECT_EQ(seen[4].body.size(), 104857600u);
}

TEST_F(SambaSubmit, SpoolIDFollowsTheFile) {
  // The refusal keeps the file in place, so the same spool can be submitted repeatedly.
  gateway_->Reply([](const Seen&) { return Answer{409, "uncertain\n", ""}; });
  const std::string path = Put("doc.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  EXPECT_EQ(Submit({"doc.png"}).status, 1);
  EXPECT_EQ(Submit({"doc.png"}).status, 1);
  // Leaves the access time alone and sets a modification time with half a second in it, so an id
  // built from whole seconds would not match.
  struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(Submit({"doc.png"}).status, 1);
  Put("doc2.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  // Same content, size and modification time as doc.png now has; only the name is left to make the
  // ids differ.
  ASSERT_EQ(::utimensat(AT_FDCWD, (spool_ + "/doc2.png").c_str(), later, 0), 0);
  EXPECT_EQ(Submit({"doc2.png"}).status, 1);
  auto seen = gateway_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, "image/png");
  EXPECT_EQ(seen[0].spool_id, seen[1].spool_id);
  EXPECT_NE(seen[1].spool_id, seen[2].spool_id) << "a new modification time";
  EXPECT_EQ(seen[2].spool_id, ExpectedID(path, "doc.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data"));
  EXPECT_NE(seen[2].spool_id, seen[3].spool_id) << "another name";
}

// A refusal sent before the document was read is still the answer, not a
// lost exchange.
TEST_F(SambaSubmit, EarlyRefusalOfALargeSpool) {
  gateway_->IgnoreBodies();
  gateway_->Reply([](const Seen&) { return Answer{404, "printer not found\n", ""}; });
  const std::string path = Put("large.pdf", "%PDF-1.4\n");
  // 50 MiB is far more than a socket buffers, so the tool is still sending when the 404 arrives.
  ASSERT_EQ(::truncate(path.c_str(), 50 << 20), 0);
  Outcome run = Submit({"large.pdf"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "zivudez-samba-submit: HTTP 404: printer not found; spool retained\n");
}

TEST_F(SambaSubmit, SpoolChangedBeforeRemovalIsKept) {
  const std::string path = Put("doc.pdf", "%PDF-1.4\n");
  gateway_->Reply([&](const Seen&) {
    // Runs once the body has been read and before the answer is written: the file grows after it
    // was sent but before the tool can act on the receipt.
    std::ofstream(path, std::ios::app) << "appended\n";
    return Answer{};
  });
  Outcome run = Submit({"doc.pdf"});
  // The job was accepted, yet the run fails, because the file on disk is no longer the one that
  // was sent.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "zivudez-samba-submit: accepted, but spool changed; retained for inspection\n");
  EXPECT_TRUE(Exists("doc.pdf"));
}

TEST_F(SambaSubmit, NoAnswerAndVersion) {
  Put("doc.pdf", "%PDF-1.4\n");
  // No socket exists at that path, so no exchange takes place; the message still tells the user to
  // look at the queue first.
  Outcome run = Submit({"-socket", dir_.path + "/none.sock", "-spool-dir", spool_, "-printer", "p1", "doc.pdf"}, false);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "zivudez-samba-submit: submission acknowledgement unavailable; retain spool and inspect queue before "
            "retry\n");
  EXPECT_TRUE(Exists("doc.pdf"));
  // The empty printer and the two file names would each be a usage error, but -version is answered
  // before they are checked.
  Outcome version = Submit({"-version", "-printer", "", "one", "two"}, false);
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(base::HasPrefix(version.output, "Zivudez ")) << version.output;
  EXPECT_EQ(std::count(version.output.begin(), version.output.end(), '\n'), 1);
}

}  // namespace
}  // namespace zivudez
