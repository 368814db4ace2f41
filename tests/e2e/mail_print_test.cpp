// E-mail printing end to end: messages written by Python's email package
// and sent with smtplib to a private Postfix, which pipes each one to
// zivudez-mail-submit, which posts it over HTTPS to the daemon, which finds
// the sender in a real domain controller and prints every attachment on
// an IPP printer simulator. Everything runs inside the controller's
// network namespace.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/small_disk.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/postfix.h"
#include "tests/peers/samba_dc.h"
#include "tests/support/build_paths.h"
#include "tests/support/skip.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kTool = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudez-mail-submit";
const std::string kToken = std::string(48, 'T');
const std::string kPrintDomain = "print.zivtest.lan";
// Postfix's log line of a message the pipe took (bounces it discards say
// "status=sent" too).
const std::string kDelivered = "status=sent (delivered via zivudez service)";

// Builds messages with the email package and submits them over STARTTLS
// with AUTH, one per line of the order: sender, then attachment names
// (a PDF padded with a comment of "pad" bytes when given).
constexpr const char* kSend = R"PY(
import json, smtplib, ssl, sys
from email.message import EmailMessage
order = json.load(sys.stdin)
ctx = ssl.create_default_context(cafile=order["ca"])
with smtplib.SMTP("127.0.0.1", order["port"], timeout=60) as s:
    s.starttls(context=ctx)
    s.login("svc", "pa55")
    for m in order["messages"]:
        msg = EmailMessage()
        msg["From"] = m["from"]
        msg["To"] = order["to"]
        msg["Subject"] = "print"
        msg.set_content("please print the attachments")
        for name in m["files"]:
            if name.endswith(".pdf"):
                pad = b"%" + b"0" * m.get("pad", 0) + b"\n"
                data = b"%PDF-1.4\n% " + name.encode() + b"\n" + pad + b"1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
                msg.add_attachment(data, maintype="application", subtype="pdf", filename=name)
            else:
                msg.add_attachment(b"PK\x03\x04 not printable", maintype="application",
                    subtype="vnd.openxmlformats-officedocument.wordprocessingml.document", filename=name)
        s.send_message(msg, from_addr=m["from"], to_addrs=[order["to"]])
)PY";

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The daemon over TLS (on a port that stays the same across restarts) in
// the controller's namespace, with the directory, and the administrator's
// calls to it.
class MailDaemon {
 public:
  // Prepares the files; false (with the reason in *why) when it cannot.
  // With `directory_url`, the domain's directory is there.
  bool Prepare(const peers::SambaDC& dc, std::string* why, const std::string& directory_url = "") {
    shared_ = peers::PassableTempDir(why);
    if (!shared_) return false;
    // The pipe runs as nobody: the key is its own, the CA readable.
    ::chmod(shared_->path().c_str(), 0711);
    domain_config_ = WriteDomainConfig(dc, dir_.path, nullptr, directory_url);
    auto ca = peers::TestCA::Create(shared_->path(), "mail print CA");
    if (!ca) {
      *why = ca.error().message();
      return false;
    }
    ca_ = std::move(*ca);
    ::chmod(ca_->cert_file().c_str(), 0644);
    auto cert = Issue("daemon");
    if (!cert) return false;
    cert_ = *cert;
    return true;
  }
  // A server certificate for 127.0.0.1 from the test CA.
  std::optional<peers::IssuedCert> Issue(const std::string& stem) {
    peers::CertSpec spec;
    spec.common_name = "127.0.0.1";
    spec.ips = {"127.0.0.1"};
    auto cert = ca_->Issue(stem, spec);
    if (!cert) return std::nullopt;
    ::chmod(cert->key_file.c_str(), 0644);
    return *cert;
  }
  // Starts the daemon (inside the namespace), over TLS or plain HTTP.
  bool Start(bool tls = true) {
    if (port_ == 0) port_ = peers::FreeLoopbackPort();
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:" + std::to_string(port_),
                                     "-data", data_.empty() ? dir_.path + "/data" : data_, "-domain-config",
                                     domain_config_};
    if (tls) args.insert(args.end(), {"-tls-cert", cert_.cert_file, "-tls-key", cert_.key_file});
    process_ = std::make_unique<ChildProcess>();
    return process_->Start(kBinary, args, {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}) &&
           process_->WaitForOutput("Zivudez listening");
  }
  // The data directory, in place of one in the daemon's own directory.
  void UseData(const std::string& path) { data_ = path; }
  // From the next start, the domain's directory is at `url` ("": the
  // controller's own).
  void UseDirectory(const peers::SambaDC& dc, const std::string& url) {
    domain_config_ = WriteDomainConfig(dc, dir_.path, nullptr, url);
  }
  int Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait(30s);
  }
  std::string Output() const { return process_ ? process_->Output() : ""; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_->cert_file(); }
  const peers::TempDir& shared() const { return *shared_; }

  httpclient::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpclient::Options options;
    options.ca_files = {ca_->cert_file()};
    httpclient::Client client(options);
    httpclient::Request req;
    req.method = method;
    req.url = origin() + path;
    req.headers.Add("Authorization", "Bearer " + kToken);
    if (method != "GET") req.body = body;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto resp = client.Do(ctx, req);
    cancel();
    EXPECT_TRUE(resp) << method << " " << path << ": " << resp.error().message();
    return resp ? *resp : httpclient::Response{};
  }
  // A printer for bob alone; its id.
  std::string AddPrinter(const std::string& name, const std::string& uri, const std::string& formats) {
    auto added = Call("POST", "/api/printers",
                      R"({"name":")" + name + R"(","uri":")" + uri + R"(","formats":)" + formats + "}");
    auto json = base::ParseJSON(added.body);
    EXPECT_TRUE(json && json->contains("id")) << added.body;
    if (!json || !json->contains("id")) return "";
    std::string id = (*json)["id"];
    EXPECT_EQ(Call("PUT", "/api/printers/" + id + "/access", R"({"users":["bob@zivtest.lan"]})").status, 200);
    return id;
  }
  // Switches e-mail printing on for the printer; the new key with `rotate`.
  std::string Configure(const std::string& printer_id, bool rotate) {
    auto r = Call("PUT", "/api/email-print",
                  R"({"enabled":true,"printer":")" + printer_id + R"(","rotate":)" + (rotate ? "true" : "false") + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto json = base::ParseJSON(r.body);
    return json ? (*json)["token"].get<std::string>() : "";
  }
  std::vector<base::Json> Jobs() {
    auto list = base::ParseJSON(Call("GET", "/api/jobs").body);
    std::vector<base::Json> out;
    if (list && list->is_array())
      for (auto& j : *list) out.push_back(j);
    return out;
  }

 private:
  std::unique_ptr<peers::TempDir> shared_;
  TempDir dir_;
  std::string domain_config_;
  std::unique_ptr<peers::TestCA> ca_;
  peers::IssuedCert cert_;
  std::string data_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The whole path of a mail, inside the controller's namespace: the daemon
// with an IPP printer for bob that takes e-mail, a private Postfix whose
// pipe runs zivudez-mail-submit against it, and messages sent to Postfix.
class MailPath {
 public:
  // In a test body: ends the test (by the skip rule or a failure) when a
  // peer cannot run; the daemon stores its data in `data` when given.
  // With `directory_url`, the domain's directory is there.
  void Start(peers::SambaDC& dc, const std::string& data = "", const std::string& directory_url = "") {
    ZV_REQUIRE_PROGRAM("/usr/lib/postfix/sbin/master");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string why;
    ASSERT_TRUE(daemon.Prepare(dc, &why, directory_url)) << why;
    if (!data.empty()) daemon.UseData(data);
    auto inside = dc.Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    inside_ = std::move(*inside);
    peers::IppEveOptions printer_options;
    printer_options.command = "/bin/true";
    ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, printer_options);
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    printer_id = daemon.AddPrinter("mail", printer->Uri(), R"(["application/pdf"])");
    const std::string key_file = daemon.shared().File("gateway.key");
    std::ofstream(key_file) << daemon.Configure(printer_id, true) << "\n";
    ASSERT_EQ(::chown(key_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);

    // Postfix, its submission port with a certificate of the same CA.
    auto mx_cert = daemon.Issue("mx");
    ASSERT_TRUE(mx_cert);
    peers::PostfixOptions options;
    options.cert_file = mx_cert->cert_file;
    options.key_file = mx_cert->key_file;
    options.relay_domain = kPrintDomain;
    // The pipe runs as nobody, which may not reach the build directory.
    const std::string tool = peers::CopyForOtherUsers(kTool, daemon.shared().path());
    ASSERT_NE(tool, "") << "cannot copy " << kTool;
    options.pipe_command = tool + " -server " + daemon.origin() + " -token-file " + key_file + " -ca-file " +
                           daemon.ca_file() + " -sender ${sender} -message-id ${queue_id}";
    ZIVUDEZ_REQUIRE_POSTFIX(postfix, options);
  }

  void Send(const base::Json& messages) {
    base::Json order = {{"ca", daemon.ca_file()},
                        {"port", postfix->submission_port()},
                        {"to", "print@" + kPrintDomain},
                        {"messages", messages}};
    auto run = peers::RunProgram({"/usr/bin/python3", "-c", kSend}, order.dump(), std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->status, 0) << run->output << postfix->Log();
  }
  // Once Postfix's log holds `word` `count` times and its queue is empty.
  bool Settled(const std::string& word, size_t count) {
    return WaitFor([&] { return Count(postfix->LogText(), word) >= count && postfix->QueueSize() == 0; }, 90s);
  }
  // The one mail sent so far, deferred on the daemon's answer `status`,
  // made no job.
  void ExpectDeferred(int status) {
    ASSERT_TRUE(WaitFor([&] { return Count(postfix->LogText(), "status=deferred") >= 1; }, 90s))
        << postfix->Log() << daemon.Output();
    EXPECT_NE(postfix->LogText().find("(HTTP " + std::to_string(status) + ")"), std::string::npos) << postfix->Log();
    EXPECT_EQ(daemon.Jobs().size(), 0u);
  }
  // Postfix retries the deferred mail: it is delivered, nothing bounced,
  // and the one job is `title`.
  void ExpectRetryPrints(const std::string& title) {
    ASSERT_EQ(postfix->Flush(), "");
    ASSERT_TRUE(Settled(kDelivered, 1)) << postfix->Log() << daemon.Output();
    EXPECT_EQ(Count(postfix->LogText(), "status=bounced"), 0u) << postfix->Log();
    auto jobs = daemon.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["title"], title);
  }

  MailDaemon daemon;
  std::unique_ptr<peers::IppEvePrinter> printer;
  std::unique_ptr<peers::Postfix> postfix;
  std::string printer_id;

 private:
  std::unique_ptr<peers::NetNamespace::Inside> inside_;
};

TEST(MailPrint, ThroughPostfixToThePrinter) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  MailPath path;
  path.Start(*dc);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  MailDaemon& daemon = path.daemon;
  auto& printer = path.printer;
  auto& postfix = path.postfix;
  const std::string& printer_id = path.printer_id;
  auto send = [&](const base::Json& messages) { path.Send(messages); };
  auto jobs = [&] { return daemon.Jobs(); };
  auto settled = [&](const std::string& word, size_t count) { return path.Settled(word, count); };

  // Three PDFs become three jobs of bob's account, delivered to the printer.
  send({{{"from", "bob@zivtest.lan"}, {"files", {"one.pdf", "two.pdf", "three.pdf"}}}});
  ASSERT_TRUE(settled(kDelivered, 1)) << postfix->Log() << daemon.Output();
  auto first = jobs();
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::string> titles;
  for (const auto& j : first) {
    EXPECT_EQ(j["owner"], "bob@zivtest.lan");
    EXPECT_EQ(j["printer_id"], printer_id);
    titles.push_back(j["title"]);
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"one.pdf", "three.pdf", "two.pdf"}));
  EXPECT_TRUE(WaitFor([&] { return bool(printer->Spooled("3")); }, 60s)) << printer->Log();

  // A .docx beside a PDF, and a sender the directory does not know: both
  // bounce, nothing prints.
  send({{{"from", "bob@zivtest.lan"}, {"files", {"ok.pdf", "letter.docx"}}},
        {{"from", "stranger@zivtest.lan"}, {"files", {"ok.pdf"}}}});
  ASSERT_TRUE(settled("status=bounced", 2)) << postfix->Log();
  EXPECT_EQ(jobs().size(), 3u);

  // With the daemon down the message is deferred; once it is back, one
  // retry delivers it, and a further retry has nothing left to do.
  ASSERT_EQ(daemon.Stop(), 0) << daemon.Output();
  send({{{"from", "bob@zivtest.lan"}, {"files", {"later.pdf"}}}});
  ASSERT_TRUE(WaitFor([&] { return Count(postfix->LogText(), "status=deferred") >= 1; }, 60s)) << postfix->Log();
  EXPECT_EQ(postfix->QueueSize(), 1);
  ASSERT_TRUE(daemon.Start()) << daemon.Output();
  ASSERT_EQ(postfix->Flush(), "");
  ASSERT_TRUE(settled(kDelivered, 2)) << postfix->Log();
  ASSERT_EQ(postfix->Flush(), "");
  auto after = jobs();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["title"], "later.pdf");
  EXPECT_TRUE(WaitFor([&] { return bool(printer->Spooled("4")); }, 60s)) << printer->Log();
  EXPECT_EQ(Count(postfix->LogText(), kDelivered), 2u);

  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

// A mail whose intake failed because the data disk was full is deferred by
// the mail system; once the disk has room again, its retry is taken as a
// new delivery and it prints once.
TEST(MailPrint, AMailDeferredOnAFullDiskPrintsOnceOnItsRetry) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  ZV_REQUIRE_ROOT("a disk of its own");
  SmallDisk disk;
  std::string why;
  ASSERT_TRUE(disk.Mount(64 << 20, &why)) << why;
  MailPath path;
  path.Start(*dc, disk.path() + "/data");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  // Room for the receipt and the store's log, not for a document of 8 MB:
  // the message cannot even be received whole (503, to be tried again).
  ASSERT_TRUE(disk.Fill(4 << 20, &why)) << why;
  path.Send({{{"from", "bob@zivtest.lan"}, {"files", {"big.pdf"}}, {"pad", 8000000}}});
  path.ExpectDeferred(503);
  if (::testing::Test::HasFatalFailure()) return;

  disk.Free();
  path.ExpectRetryPrints("big.pdf");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return bool(path.printer->Spooled("1")); }, 60s)) << path.printer->Log();
  // A further retry has nothing left to do.
  ASSERT_EQ(path.postfix->Flush(), "");
  EXPECT_EQ(path.daemon.Jobs().size(), 1u);
  EXPECT_EQ(Count(path.postfix->LogText(), kDelivered), 1u);
  EXPECT_EQ(path.daemon.Stop(), 0) << path.daemon.Output();
}

// A directory that cannot be reached has refused no one: the mail is
// deferred, not bounced, and prints once the directory answers again.
TEST(MailPrint, AMailDeferredWhileTheDirectoryIsUnreachablePrintsOnItsRetry) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  MailPath path;
  // Nothing listens on port 1 in the controller's namespace.
  path.Start(*dc, "", "ldaps://" + dc->address() + ":1");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  path.Send({{{"from", "bob@zivtest.lan"}, {"files", {"held.pdf"}}}});
  path.ExpectDeferred(503);
  if (::testing::Test::HasFatalFailure()) return;

  ASSERT_EQ(path.daemon.Stop(), 0) << path.daemon.Output();
  path.daemon.UseDirectory(*dc, "");
  ASSERT_TRUE(path.daemon.Start()) << path.daemon.Output();
  path.ExpectRetryPrints("held.pdf");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(path.daemon.Stop(), 0) << path.daemon.Output();
}

}  // namespace
}  // namespace zivudez::e2e

namespace zivudez::e2e {
namespace {

// What curl got: the status and the body.
struct Reply {
  int status = 0;
  std::string body;
};

// The intake's checks through curl against the daemon over TLS, from one
// gateway host (127.0.0.1), and the limit from hosts of their own.
TEST(MailPrint, IntakeEdgesWithCurl) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  ZV_REQUIRE_PROGRAM("curl");
  std::string why;
  MailDaemon daemon;
  ASSERT_TRUE(daemon.Prepare(*dc, &why)) << why;
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  ASSERT_TRUE(daemon.Start()) << daemon.Output();
  const std::string pdf_printer = daemon.AddPrinter("pdf", "socket://127.0.0.1:9", R"(["application/pdf"],"paused":true)");
  const std::string jpeg_printer = daemon.AddPrinter("jpeg", "socket://127.0.0.1:9", R"(["image/jpeg"],"paused":true)");
  const std::string key = daemon.Configure(pdf_printer, true);
  ASSERT_EQ(key.size(), 64u);

  const std::string three_pdfs = daemon.shared().File("three.eml");
  const std::string jpeg = daemon.shared().File("jpeg.eml");
  {
    const std::string pdf = "%PDF-1.4\n%%EOF\n";
    std::ofstream out(three_pdfs);
    out << "From: bob@zivtest.lan\r\nSubject: scans\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (const char* name : {"one.pdf", "two.pdf", "three.pdf"}) {
      out << "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=" << name << "\r\n\r\n"
          << pdf << "\r\n";
    }
    out << "--b--\r\n";
    std::ofstream(jpeg) << "Content-Type: image/jpeg; name=photo.jpg\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                        << "/9j/4AAQSkZJRgABAQ==\r\n";
  }
  // From 127.0.0.1, or the loopback address `from`: to the daemon another
  // gateway host.
  auto post = [&](const std::string& authorization, const std::string& sender, const std::string& id,
                  const std::string& file, const std::string& origin = "", const std::string& from = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", daemon.ca_file(), "-o", "-", "-w", "\n%{http_code}",
                                     "-H", "Content-Type: message/rfc822", "-H", "X-Zivudez-Authenticated-Sender: " + sender,
                                     "-H", "X-Zivudez-Message-ID: " + id, "--data-binary", "@" + file};
    if (!authorization.empty()) argv.insert(argv.end(), {"-H", "Authorization: " + authorization});
    if (!from.empty()) argv.insert(argv.end(), {"--interface", from});
    argv.push_back((origin.empty() ? daemon.origin() : origin) + "/mail/incoming");
    auto run = peers::RunProgram(argv, "", std::chrono::seconds(60));
    EXPECT_TRUE(run && run->status == 0) << (run ? run->output : run.error().message());
    Reply r;
    if (!run) return r;
    size_t nl = run->output.rfind('\n');
    r.status = std::atoi(run->output.substr(nl + 1).c_str());
    r.body = run->output.substr(0, nl);
    return r;
  };
  const std::string bearer = "Bearer " + key;

  // Wrong keys are refused and never counted.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post("Bearer " + std::string(64, 'f'), "bob@zivtest.lan", "id-wrong-key", three_pdfs).status, 401);
  auto lower = post("bearer " + key, "bob@zivtest.lan", "id-lower", three_pdfs);
  EXPECT_EQ(lower.status, 401);
  EXPECT_EQ(lower.body, "gateway authentication required\n");

  // Three PDFs: three jobs in order; a replay with the bare key and the
  // sender in capitals gets the same receipt and makes none.
  auto first = post(bearer, "bob@zivtest.lan", "queue-A-0001", three_pdfs);
  ASSERT_EQ(first.status, 200) << first.body;
  auto receipt = base::ParseJSON(first.body);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["state"], "accepted");
  ASSERT_EQ((*receipt)["jobs"].size(), 3u);
  auto jobs = daemon.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  // Newest first.
  EXPECT_EQ(jobs[2]["title"], "one.pdf");
  EXPECT_EQ(jobs[0]["title"], "three.pdf");
  EXPECT_EQ(jobs[2]["id"], (*receipt)["jobs"][0]);
  EXPECT_EQ(jobs[0]["owner"], "bob@zivtest.lan");
  auto replay = post(key, "BOB@ZIVTEST.LAN", "queue-A-0001", three_pdfs);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(daemon.Jobs().size(), 3u);

  // A JPEG for the PDF printer: 415 and no receipt, so the same message
  // goes through once the JPEG printer is configured.
  auto refused = post(bearer, "bob@zivtest.lan", "queue-B-0001", jpeg);
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body, "printer does not accept attachment format\n");
  EXPECT_EQ(daemon.Configure(jpeg_printer, /*rotate=*/false), "");  // the key stays
  auto accepted = post(bearer, "bob@zivtest.lan", "queue-B-0001", jpeg);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(daemon.Jobs().size(), 4u);

  // A sender the printer's rule no longer lists.
  ASSERT_EQ(daemon.Call("PUT", "/api/printers/" + jpeg_printer + "/access", R"({"users":["erin@zivtest.lan"]})").status,
            200);
  auto not_listed = post(bearer, "bob@zivtest.lan", "queue-C-0003", jpeg);
  EXPECT_EQ(not_listed.status, 404);
  EXPECT_EQ(not_listed.body, "printer not found\n");

  // Senders unknown to the directory, outside the allowed group, or not a
  // bare address; message ids out of range.
  struct Case {
    std::string sender, id;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"stranger@zivtest.lan", "queue-C-0001", 403, "sender has no authorized domain account\n"},
      {"dave@zivtest.lan", "queue-C-0002", 403, "sender has no authorized domain account\n"},
      {"Bob <bob@zivtest.lan>", "queue-C-0004", 400, "authenticated envelope sender required\n"},
      {"bob@zivtest.lan", "1234567", 400, "stable gateway message ID required\n"},
      {"bob@zivtest.lan", std::string(255, 'i'), 400, "stable gateway message ID required\n"},
  };
  for (const auto& c : cases) {
    auto got = post(bearer, c.sender, c.id, jpeg);
    EXPECT_EQ(got.status, c.status) << c.sender << " " << c.id;
    EXPECT_EQ(got.body, c.body) << c.sender << " " << c.id;
  }
  // Up to 20 authenticated requests of one host in the minute its first
  // opens, refused ones too; the 21st is refused. Each try is a host of its
  // own, whose wrong keys before the minute opened count for nothing; a
  // try whose twenty took a loaded machine past the minute is made again.
  bool checked = false;
  for (int host = 2; host < 5 && !checked; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(post("Bearer " + std::string(64, 'f'), "bob@zivtest.lan", "id-wrong-key", jpeg, "", from).status, 401);
    const auto window_start = std::chrono::steady_clock::now();
    for (int counted = 0; counted < 20; ++counted)
      ASSERT_EQ(post(bearer, "bob@zivtest.lan", "short", jpeg, "", from).status, 400) << from << " " << counted;
    auto limited = post(bearer, "bob@zivtest.lan", "queue-D-0001", jpeg, "", from);
    if (std::chrono::steady_clock::now() - window_start >= std::chrono::minutes(1)) continue;
    EXPECT_EQ(limited.status, 429) << from;
    EXPECT_EQ(limited.body, "gateway rate limit exceeded\n") << from;
    checked = true;
  }
  EXPECT_TRUE(checked) << "no try of twenty requests came within a minute";
  EXPECT_EQ(daemon.Jobs().size(), 4u);

  // Over plain HTTP on loopback, even the right key is refused.
  ASSERT_EQ(daemon.Stop(), 0) << daemon.Output();
  ASSERT_TRUE(daemon.Start(/*tls=*/false)) << daemon.Output();
  auto plain = post(bearer, "bob@zivtest.lan", "queue-E-0001", three_pdfs,
                    "http://127.0.0.1:" + std::to_string(daemon.port()));
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "HTTPS required\n");
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

}  // namespace
}  // namespace zivudez::e2e
