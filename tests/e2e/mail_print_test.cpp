// E-mail printing end to end: messages written by Python's email package
// and sent with smtplib to a private Postfix, which pipes each one to
// zivudez-mail-submit, which posts it over HTTPS to the daemon, which finds
// the sender in a real domain controller and prints every attachment on
// an IPP printer simulator. Everything runs inside the controller's
// network namespace.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/postfix.h"
#include "tests/peers/samba_dc.h"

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
// with AUTH, one per line of the order: sender, then attachment names.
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
                data = b"%PDF-1.4\n% " + name.encode() + b"\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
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

TEST(MailPrint, ThroughPostfixToThePrinter) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  if (::access("/usr/lib/postfix/sbin/master", X_OK) != 0) {
    if (peers::InCI()) FAIL() << "postfix is not installed";
    GTEST_SKIP() << "postfix is not installed";
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  std::string why;
  auto shared = peers::PassableTempDir(&why);
  ASSERT_TRUE(shared) << why;
  // The pipe runs as nobody: the key is its own, the CA readable.
  ASSERT_EQ(::chmod(shared->path().c_str(), 0711), 0);
  TempDir dir;
  const std::string domain_config = WriteDomainConfig(*dc, dir.path);
  auto ca = peers::TestCA::Create(shared->path(), "mail print CA");
  ASSERT_TRUE(ca) << ca.error().message();
  ::chmod((*ca)->cert_file().c_str(), 0644);
  peers::CertSpec spec;
  spec.common_name = "127.0.0.1";
  spec.ips = {"127.0.0.1"};
  auto cert = (*ca)->Issue("daemon", spec);
  ASSERT_TRUE(cert);

  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  peers::IppEveOptions printer_options;
  printer_options.command = "/bin/true";
  auto printer = peers::IppEvePrinter::Start(&why, printer_options);
  if (!printer) {
    if (peers::InCI()) FAIL() << why;
    GTEST_SKIP() << "ippeveprinter unavailable: " << why;
  }

  // The daemon on a port that stays the same across its restart.
  const int port = peers::FreeLoopbackPort();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> daemon_args = {"-preload-ppds=false", "-listen", "127.0.0.1:" + std::to_string(port),
                                                "-data", dir.path + "/data", "-domain-config", domain_config,
                                                "-tls-cert", cert->cert_file, "-tls-key", cert->key_file};
  const std::vector<std::string> env = {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto daemon = std::make_unique<ChildProcess>();
  ASSERT_TRUE(daemon->Start(kBinary, daemon_args, env));
  ASSERT_TRUE(daemon->WaitForOutput("Zivudez listening")) << daemon->Output();

  httpclient::Options client_options;
  client_options.ca_files = {(*ca)->cert_file()};
  httpclient::Client client(client_options);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = origin + path;
    req.headers.Add("Authorization", "Bearer " + kToken);
    if (method != "GET") req.body = body;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto resp = client.Do(ctx, req);
    cancel();
    EXPECT_TRUE(resp) << method << " " << path << ": " << resp.error().message();
    return resp ? *resp : httpclient::Response{};
  };
  auto added = call("POST", "/api/printers",
                    R"({"name":"mail","uri":")" + printer->Uri() + R"(","formats":["application/pdf"]})");
  auto printer_json = base::ParseJSON(added.body);
  ASSERT_TRUE(printer_json && printer_json->contains("id")) << added.body;
  const std::string printer_id = (*printer_json)["id"];
  ASSERT_EQ(call("PUT", "/api/printers/" + printer_id + "/access", R"({"users":["bob@zivtest.lan"]})").status, 200);
  auto configured =
      call("PUT", "/api/email-print", R"({"enabled":true,"printer":")" + printer_id + R"(","rotate":true})");
  ASSERT_EQ(configured.status, 200) << configured.body;
  const std::string key_file = shared->File("gateway.key");
  std::ofstream(key_file) << (*base::ParseJSON(configured.body))["token"].get<std::string>() << "\n";
  ASSERT_EQ(::chown(key_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);

  // Postfix, its submission port with a certificate of the same CA.
  peers::CertSpec mx;
  mx.common_name = "127.0.0.1";
  mx.ips = {"127.0.0.1"};
  auto mx_cert = (*ca)->Issue("mx", mx);
  ASSERT_TRUE(mx_cert);
  ::chmod(mx_cert->key_file.c_str(), 0644);
  peers::PostfixOptions options;
  options.cert_file = mx_cert->cert_file;
  options.key_file = mx_cert->key_file;
  options.relay_domain = kPrintDomain;
  options.pipe_command = kTool + " -server " + origin + " -token-file " + key_file + " -ca-file " +
                         (*ca)->cert_file() + " -sender ${sender} -message-id ${queue_id}";
  std::unique_ptr<peers::Postfix> postfix;
  ZIVUDEZ_REQUIRE_POSTFIX(postfix, options);

  auto send = [&](const base::Json& messages) {
    base::Json order = {{"ca", (*ca)->cert_file()},
                        {"port", postfix->submission_port()},
                        {"to", "print@" + kPrintDomain},
                        {"messages", messages}};
    auto run = peers::RunProgram({"/usr/bin/python3", "-c", kSend}, order.dump(), std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->status, 0) << run->output << postfix->Log();
  };
  auto jobs = [&] {
    auto list = base::ParseJSON(call("GET", "/api/jobs").body);
    return list && list->is_array() ? *list : base::Json::array();
  };
  auto settled = [&](const std::string& word, size_t count) {
    return WaitFor([&] { return Count(postfix->LogText(), word) >= count && postfix->QueueSize() == 0; }, 90s);
  };

  // Three PDFs become three jobs of bob's account, delivered to the printer.
  send({{{"from", "bob@zivtest.lan"}, {"files", {"one.pdf", "two.pdf", "three.pdf"}}}});
  ASSERT_TRUE(settled(kDelivered, 1)) << postfix->Log() << daemon->Output();
  auto first = jobs();
  ASSERT_EQ(first.size(), 3u) << first.dump();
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
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(30s), 0) << daemon->Output();
  send({{{"from", "bob@zivtest.lan"}, {"files", {"later.pdf"}}}});
  ASSERT_TRUE(WaitFor([&] { return Count(postfix->LogText(), "status=deferred") >= 1; }, 60s)) << postfix->Log();
  EXPECT_EQ(postfix->QueueSize(), 1);
  daemon = std::make_unique<ChildProcess>();
  ASSERT_TRUE(daemon->Start(kBinary, daemon_args, env));
  ASSERT_TRUE(daemon->WaitForOutput("Zivudez listening")) << daemon->Output();
  ASSERT_EQ(postfix->Flush(), "");
  ASSERT_TRUE(settled(kDelivered, 2)) << postfix->Log();
  ASSERT_EQ(postfix->Flush(), "");
  auto after = jobs();
  ASSERT_EQ(after.size(), 4u) << after.dump();
  EXPECT_EQ(after[0]["title"], "later.pdf");
  EXPECT_TRUE(WaitFor([&] { return bool(printer->Spooled("4")); }, 60s)) << printer->Log();
  EXPECT_EQ(Count(postfix->LogText(), kDelivered), 2u);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
}

}  // namespace
}  // namespace zivudez::e2e
