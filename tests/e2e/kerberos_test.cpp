// Kerberos single sign-on through the real daemon over TLS: tickets from
// the Samba domain controller's KDC and from an MIT KDC (two realms), real
// clients (curl --negotiate, and python-gssapi for channel bindings,
// delegation, replays and the check of the daemon's mutual-authentication
// reply), the key table uploaded and replaced while the daemon runs, and
// the refusals. The daemon, the KDCs and the clients all run inside the
// controller's network namespace; the directory lookup after each ticket
// goes to the controller.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "internal/auth/keytab.h"
#include "internal/auth/test_domain.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/ipp/ipp.h"
#include "platform/net/tls.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/peers/mit_kdc.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(32, 't');
constexpr const char* kHost = "print.zivtest.lan";
constexpr const char* kSPN = "HTTP/print.zivtest.lan";

// A GSS-API initiator over SPNEGO that talks to the daemon itself: one
// context, its token sent `sends` times, each answer reported; the first
// answer's reply token is stepped into the context, which tells whether
// the daemon authenticated itself (mutual authentication).
constexpr const char* kClient = R"py(
import base64, http.client, json, socket, ssl, sys
import gssapi, gssapi.raw
o = json.loads(sys.argv[1])
flags = gssapi.RequirementFlag.mutual_authentication
if o.get("delegate"):
    flags |= gssapi.RequirementFlag.delegate_to_peer
cb = None
if o.get("binding"):
    cb = gssapi.raw.ChannelBindings(application_data=bytes.fromhex(o["binding"]))
name = gssapi.Name("HTTP@" + o["service"], gssapi.NameType.hostbased_service)
ctx = gssapi.SecurityContext(name=name, usage="initiate", flags=flags,
                             mech=gssapi.OID.from_int_seq("1.3.6.1.5.5.2"), channel_bindings=cb)
token = base64.b64encode(ctx.step()).decode()
tls = ssl.create_default_context(cafile=o["ca"])
out = []
for i in range(o.get("sends", 1)):
    conn = http.client.HTTPSConnection(o["host"], o["port"], context=tls)
    conn.sock = tls.wrap_socket(socket.create_connection(("127.0.0.1", o["port"])), server_hostname=o["host"])
    conn.request("POST", "/api/session/negotiate", headers={"Authorization": "Negotiate " + token})
    r = conn.getresponse()
    answer = {"status": r.status, "body": r.read().decode(), "www": r.getheader("WWW-Authenticate") or "",
              "cookie": r.getheader("Set-Cookie") or ""}
    if i == 0 and answer["www"].startswith("Negotiate "):
        try:
            ctx.step(base64.b64decode(answer["www"][10:]))
            answer["mutual"] = ctx.complete
        except Exception as e:
            answer["mutual"] = False
            answer["error"] = str(e)
    out.append(answer)
print(json.dumps(out))
)py";

// Service accounts for the controller's HTTP principals, AES only.

// Everything the tests share: the controller, an MIT KDC with the realms
// ZIVTEST.LAN and OTHER.LAN, the daemon's certificate, key tables of both
// KDCs for the daemon's principal, and credential caches of bob.
struct Realms {
  peers::SambaDC* dc = nullptr;
  std::unique_ptr<peers::MitKDC> mit;
  peers::TempDir dir;
  std::unique_ptr<peers::TestCA> ca;
  peers::IssuedCert cert, other_cert;
  std::string samba_keytab, mit_keytab;
  std::string samba_conf, mit_conf, other_conf;
  std::string samba_cc, samba_forwardable_cc, mit_cc, other_cc;
  std::string binding, wrong_binding;  // hex application data
};

std::string Fail(const std::string& what, const base::Error& e) { return what + ": " + e.message(); }

// Built once per process, inside the controller's namespace; "" or why not.
std::string Prepare(Realms& r) {
  auto inside = r.dc->Enter();
  if (!inside) return Fail("enter", inside.error());
  const std::string& d = r.dir.path();
  auto site = auth::testing::PrintServerCert(d, "Zivudez SSO test CA");
  if (!site) return Fail("certificate", site.error());
  r.ca = std::move(site->ca);
  r.cert = site->cert;
  auto other = r.ca->Issue("other", peers::CertFor(kHost, {kHost}));
  if (!other) return Fail("other certificate", other.error());
  r.other_cert = *other;
  auto hash = net::TLSServerEndPoint(r.cert.der);
  auto other_hash = net::TLSServerEndPoint(r.other_cert.der);
  if (!hash || !other_hash) return "end point hashes";
  r.binding = base::HexEncode("tls-server-end-point:" + *hash);
  r.wrong_binding = base::HexEncode("tls-server-end-point:" + *other_hash);

  // The controller: HTTP/print for the daemon, HTTP/other for somebody else.
  if (auto st = r.dc->AddServices({{"httpprint", "Http-Print-Pass-1x", kSPN},
                                    {"httpother", "Http-Other-Pass-1x", "HTTP/other.zivtest.lan"}});
      !st) {
    return Fail("service accounts", st.error());
  }
  const std::string samba_kt = d + "/samba.keytab";
  if (auto st = r.dc->ExportKeytab(kSPN, samba_kt); !st) return Fail("samba keytab", st.error());
  auto samba_bytes = base::ReadFile(samba_kt, 1 << 20);
  if (!samba_bytes) return Fail("samba keytab", samba_bytes.error());
  r.samba_keytab = *samba_bytes;
  r.samba_conf = d + "/samba-client.conf";
  std::ofstream(r.samba_conf) << "[libdefaults]\n default_realm = ZIVTEST.LAN\n dns_lookup_kdc = false\n"
                              << " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
                              << " udp_preference_limit = 1\n[realms]\n ZIVTEST.LAN = {\n  kdc = 127.0.0.1:88\n }\n";

  // The MIT KDC: the same realm name as the controller's, and another.
  auto mit = peers::MitKDC::Start({"ZIVTEST.LAN", "OTHER.LAN"});
  if (!mit) return Fail("MIT KDC", mit.error());
  r.mit = std::move(*mit);
  for (const auto& [principal, password] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kSPN) + "@ZIVTEST.LAN", ""},
           {std::string(kSPN) + "@OTHER.LAN", ""},
           {"bob@ZIVTEST.LAN", "Bob-Mit-Pass-1x"},
           {"bob@OTHER.LAN", "Bob-Other-Pass-1x"}}) {
    if (auto st = r.mit->AddPrincipal(principal, password); !st) return Fail("addprinc", st.error());
  }
  auto mit_kt = r.mit->ExportKeytab(std::string(kSPN) + "@ZIVTEST.LAN");
  if (!mit_kt) return Fail("ktadd", mit_kt.error());
  auto mit_bytes = base::ReadFile(*mit_kt, 1 << 20);
  if (!mit_bytes) return Fail("MIT keytab", mit_bytes.error());
  r.mit_keytab = *mit_bytes;
  r.mit_conf = r.mit->ClientConfig("ZIVTEST.LAN");
  r.other_conf = r.mit->ClientConfig("OTHER.LAN");

  r.samba_cc = "FILE:" + d + "/samba.cc";
  r.samba_forwardable_cc = "FILE:" + d + "/samba-fwd.cc";
  r.mit_cc = "FILE:" + d + "/mit.cc";
  r.other_cc = "FILE:" + d + "/other.cc";
  const std::string bob = r.dc->User("bob").password;
  for (auto st : {peers::Kinit(r.samba_conf, r.samba_cc, "bob@ZIVTEST.LAN", bob),
                  peers::Kinit(r.samba_conf, r.samba_forwardable_cc, "bob@ZIVTEST.LAN", bob, true),
                  peers::Kinit(r.mit_conf, r.mit_cc, "bob@ZIVTEST.LAN", "Bob-Mit-Pass-1x"),
                  peers::Kinit(r.other_conf, r.other_cc, "bob@OTHER.LAN", "Bob-Other-Pass-1x")}) {
    if (!st) return Fail("kinit", st.error());
  }
  return "";
}

class SSO : public ::testing::Test {
 protected:
  // Prepared once, on the process's controller `dc`.
  static Realms* Shared(peers::SambaDC* dc, std::string* why) {
    static std::unique_ptr<Realms> realms;
    static std::string failure;
    if (realms == nullptr && failure.empty()) {
      auto r = std::make_unique<Realms>();
      r->dc = dc;
      failure = Prepare(*r);
      if (failure.empty()) realms = std::move(r);
    }
    *why = failure;
    return realms.get();
  }

  void SetUp() override {
    ZV_REQUIRE_MIT_KDC();
    ZV_REQUIRE_PROGRAM("curl");
    ZV_REQUIRE_PROGRAM("faketime");
    peers::SambaDC* dc = nullptr;
    ZV_REQUIRE_SAMBA_DC(dc);
    std::string why;
    r_ = Shared(dc, &why);
    ASSERT_NE(r_, nullptr) << why;
    auto inside = r_->dc->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    inside_ = std::move(*inside);
  }

  // Starts the daemon with a Kerberos section; `keytab` is written as the
  // key table file first unless empty.
  void StartDaemon(bool require_binding, const std::string& keytab = "", int keytab_mode = 0600) {
    keytab_file_ = dir_.path + "/keys/http.keytab";
    if (!keytab.empty()) {
      ::mkdir((dir_.path + "/keys").c_str(), 0700);
      std::ofstream(keytab_file_) << keytab;
      ::chmod(keytab_file_.c_str(), keytab_mode);
    }
    base::Json section = {{"realm", "ZIVTEST.LAN"}, {"service_principal", kSPN}, {"keytab_file", keytab_file_},
                          {"require_channel_binding", require_binding}};
    const std::string config = WriteDomainConfig(*r_->dc, dir_.path, section);
    daemon_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(daemon_->Start(kBinary,
                               {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir_.path + "/data",
                                "-tls-cert", r_->cert.cert_file, "-tls-key", r_->cert.key_file, "-public-url",
                                std::string("https://") + kHost, "-domain-config", config},
                               {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  }
  void WaitListening() {
    ASSERT_TRUE(daemon_->WaitForOutput("Zivudez listening")) << daemon_->Output();
    port_ = ListeningPort(daemon_->Output());
  }
  void StopDaemon() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Output();
    daemon_.reset();
  }
  void TearDown() override { StopDaemon(); }

  std::string URL(const std::string& path) const {
    return std::string("https://") + kHost + ":" + std::to_string(port_) + path;
  }

  struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
    std::string Header(const std::string& name) const {
      for (const auto& line : base::Split(headers, '\n')) {
        std::string_view l = base::TrimSpace(line);
        if (l.size() > name.size() && base::EqualFold(l.substr(0, name.size() + 1), name + ":"))
          return std::string(base::TrimSpace(l.substr(name.size() + 1)));
      }
      return "";
    }
  };

  // curl to the daemon, with the ccache and config of a Kerberos client
  // when given.
  // `must_answer` false: curl may also fail (the daemon cut the request).
  Answer Curl(std::vector<std::string> args, const std::string& krb5_config = "", const std::string& ccache = "",
              bool must_answer = true) {
    const std::string head = dir_.path + "/curl.head", body = dir_.path + "/curl.body";
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!krb5_config.empty()) argv.insert(argv.end(), {"KRB5_CONFIG=" + krb5_config, "KRB5CCNAME=" + ccache});
    argv.insert(argv.end(), {"/usr/bin/curl", "-sS", "--cacert", r_->ca->cert_file(), "--resolve",
                             std::string(kHost) + ":" + std::to_string(port_) + ":127.0.0.1", "-D", head, "-o", body,
                             "-w", "%{http_code}"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = peers::RunProgram(argv, "", 30s);
    Answer a;
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return a;
    if (must_answer) {
      EXPECT_EQ(run->status, 0) << run->output;
    }
    a.status = std::atoi(run->output.c_str());
    a.headers = base::ReadFile(head, 1 << 20).value_or("");
    a.body = base::ReadFile(body, 1 << 20).value_or("");
    return a;
  }
  Answer Negotiate(const std::string& krb5_config, const std::string& ccache) {
    return Curl({"--negotiate", "-u", ":", "-X", "POST", URL("/api/session/negotiate")}, krb5_config, ccache);
  }
  Answer Admin(const std::string& method, const std::string& path, const std::string& body_file = "") {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + kToken, URL(path)};
    if (!body_file.empty()) args.insert(args.end(), {"--data-binary", "@" + body_file});
    return Curl(args);
  }
  Answer Upload(const std::string& bytes) {
    const std::string file = dir_.path + "/upload.keytab";
    std::ofstream(file, std::ios::trunc | std::ios::binary) << bytes;
    return Admin("PUT", "/api/domain/keytab", file);
  }

  // The python initiator's answers.
  base::Json Python(base::Json order, const std::string& krb5_config, const std::string& ccache,
                    const std::string& clock = "") {
    order["ca"] = r_->ca->cert_file();
    order["host"] = kHost;
    order["port"] = port_;
    if (!order.contains("service")) order["service"] = kHost;
    std::vector<std::string> argv = {"/usr/bin/env", "KRB5_CONFIG=" + krb5_config, "KRB5CCNAME=" + ccache};
    if (!clock.empty()) argv.insert(argv.end(), {"/usr/bin/faketime", "-f", clock});
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", kClient, order.dump()});
    auto run = peers::RunProgram(argv, "", 60s);
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return base::Json::array();
    EXPECT_EQ(run->status, 0) << run->output;
    auto parsed = base::ParseJSON(run->output);
    EXPECT_TRUE(parsed) << run->output;
    return parsed ? *parsed : base::Json::array();
  }

  Realms* r_ = nullptr;
  std::unique_ptr<peers::NetNamespace::Inside> inside_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string keytab_file_;
  int port_ = -1;
};

constexpr const char* kBob = "{\"admin\":false,\"user\":\"bob@zivtest.lan\"}\n";

// A daemon without a key table refuses every ticket until one is uploaded;
// each upload takes effect at once, a bad one leaves the table in use, and
// the installed file is read again at the next start.
TEST_F(SSO, KeyTableUploadedWhileRunningSignsInFromEitherKDC) {
  StartDaemon(false);
  WaitListening();
  ASSERT_GT(port_, 0);
  Answer status = Admin("GET", "/api/domain/sso");
  EXPECT_EQ(status.body, "{\"configured\":true,\"ready\":false,\"realm\":\"ZIVTEST.LAN\",\"spn\":\"HTTP/print.zivtest.lan\"}\n");
  Answer none = Negotiate(r_->samba_conf, r_->samba_cc);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "Windows Kerberos authentication required\n");
  EXPECT_EQ(none.Header("WWW-Authenticate"), "Negotiate");

  // The controller's key table.
  Answer up = Upload(r_->samba_keytab);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"ready\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat(keytab_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Admin("GET", "/api/domain/sso").body,
            "{\"configured\":true,\"ready\":true,\"realm\":\"ZIVTEST.LAN\",\"spn\":\"HTTP/print.zivtest.lan\"}\n");

  Answer bob = Negotiate(r_->samba_conf, r_->samba_cc);
  ASSERT_EQ(bob.status, 200) << bob.headers << bob.body;
  EXPECT_EQ(bob.body, kBob);
  EXPECT_TRUE(base::HasPrefix(bob.Header("WWW-Authenticate"), "Negotiate ")) << bob.headers;
  std::string cookie = bob.Header("Set-Cookie");
  ASSERT_TRUE(base::HasPrefix(cookie, "zivudez_session=")) << bob.headers;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos);
  Answer me = Curl({"-H", "Cookie: " + cookie.substr(0, cookie.find(';')), URL("/api/session")});
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"user\":\"bob@zivtest.lan\""), std::string::npos) << me.body;

  // The reply authenticates the daemon to a GSS-API initiator.
  base::Json py = Python({{"binding", r_->binding}}, r_->samba_conf, r_->samba_cc);
  ASSERT_EQ(py.size(), 1u) << py.dump();
  EXPECT_EQ(py[0]["status"], 200) << py.dump();
  EXPECT_EQ(py[0]["mutual"], true) << py.dump();

  // Refused uploads leave the controller's table in use.
  Answer garbage = Upload("not a key table");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.body, "invalid keytab\n");
  // The same principal with only an RC4 key.
  auto entries = auth::ParseKeytabFile(r_->samba_keytab);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<auth::KeytabEntry> rc4 = {entries->front()};
  rc4[0].enctype = 23;
  rc4[0].key.resize(16);
  Answer weak = Upload(auth::WriteKeytabFile(rc4));
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.body, "keytab contains no AES key for configured HTTP SPN and realm\n");
  Answer large = Upload(std::string(1048577, 'k'));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "keytab must be at most 1 MiB\n");
  EXPECT_EQ(Negotiate(r_->samba_conf, r_->samba_cc).status, 200);
  EXPECT_EQ(base::ReadFile(keytab_file_, 1 << 20).value_or(""), r_->samba_keytab);

  // The MIT KDC's table replaces it: its tickets pass, the controller's no
  // longer do.
  EXPECT_EQ(Upload(r_->mit_keytab).status, 200);
  Answer mit = Negotiate(r_->mit_conf, r_->mit_cc);
  EXPECT_EQ(mit.status, 200) << mit.headers;
  EXPECT_EQ(mit.body, kBob);
  base::Json mit_py = Python({}, r_->mit_conf, r_->mit_cc);
  EXPECT_EQ(mit_py[0]["mutual"], true) << mit_py.dump();
  EXPECT_EQ(Negotiate(r_->samba_conf, r_->samba_cc).status, 401);

  // A new start reads the installed file.
  StopDaemon();
  StartDaemon(false);
  WaitListening();
  EXPECT_NE(Admin("GET", "/api/domain/sso").body.find("\"ready\":true"), std::string::npos);
  EXPECT_EQ(Negotiate(r_->mit_conf, r_->mit_cc).status, 200);
}

// Tickets the daemon must refuse, each answered 401 without a reply token.
TEST_F(SSO, RefusedTickets) {
  StartDaemon(false, r_->samba_keytab);
  WaitListening();
  ASSERT_GT(port_, 0);
  auto refused = [](const base::Json& answer, const std::string& what) {
    EXPECT_EQ(answer["status"], 401) << what << ": " << answer.dump();
    EXPECT_EQ(answer["www"], "Negotiate") << what << ": " << answer.dump();
    EXPECT_EQ(answer["body"], "Windows Kerberos authentication required\n") << what;
  };

  // Bindings are optional here, but wrong ones are refused.
  base::Json unbound = Python({}, r_->samba_conf, r_->samba_cc);
  EXPECT_EQ(unbound[0]["status"], 200) << unbound.dump();
  EXPECT_EQ(unbound[0]["mutual"], true) << unbound.dump();
  refused(Python({{"binding", r_->wrong_binding}}, r_->samba_conf, r_->samba_cc)[0], "bound to another certificate");

  // The same token twice: the second is a replay.
  base::Json twice = Python({{"sends", 2}, {"binding", r_->binding}}, r_->samba_conf, r_->samba_cc);
  ASSERT_EQ(twice.size(), 2u) << twice.dump();
  EXPECT_EQ(twice[0]["status"], 200) << twice.dump();
  refused(twice[1], "replayed");

  refused(Python({{"delegate", true}}, r_->samba_conf, r_->samba_forwardable_cc)[0], "delegation");
  refused(Python({{"service", "other.zivtest.lan"}}, r_->samba_conf, r_->samba_cc)[0], "another service");
  refused(Python({}, r_->other_conf, r_->other_cc)[0], "another realm");
  // The client's clock 200 s ahead: within the library's default skew, not
  // within the daemon's 120 s.
  refused(Python({}, r_->samba_conf, r_->samba_cc, "+200")[0], "skewed clock");
  EXPECT_EQ(Python({}, r_->samba_conf, r_->samba_cc, "+60")[0]["status"], 200);

  // Tokens that are no Kerberos ticket at all. The HTTP layer stores no
  // header field of 64 KiB or more, so the acceptor's own limit (tested
  // beside it) is never reached through the daemon; an overlong field is
  // refused before the handler and the daemon serves on. Headers come from
  // a file: they are longer than one argument may be.
  const std::string header = dir_.path + "/token.header";
  for (const auto& [token, answered] : std::vector<std::pair<std::string, bool>>{
           {std::string(65000, 'A'), true}, {"Tk9UIFNQTkVHTw==", true}, {std::string(131073, 'A'), false}}) {
    std::ofstream(header, std::ios::trunc) << "Authorization: Negotiate " << token << "\n";
    Answer a = Curl({"-X", "POST", "-H", "@" + header, URL("/api/session/negotiate")}, "", "", answered);
    if (answered) {
      EXPECT_EQ(a.status, 401) << token.size();
      EXPECT_EQ(a.Header("WWW-Authenticate"), "Negotiate");
    } else {
      EXPECT_NE(a.status, 200);
    }
  }
  EXPECT_EQ(Python({}, r_->samba_conf, r_->samba_cc)[0]["status"], 200);
}

// The IPP printer endpoint under single sign-on: a desktop queue's ticket
// identifies its user, Basic is never looked at, and the printer says it
// takes Negotiate over TLS.
TEST_F(SSO, IPPPrinterTakesTicketsOnly) {
  StartDaemon(false, r_->samba_keytab);
  WaitListening();
  ASSERT_GT(port_, 0);
  const std::string printer_file = dir_.path + "/printer.json";
  std::ofstream(printer_file) << R"({"name":"Office","uri":"socket://127.0.0.1:9","formats":["application/pdf"]})";
  Answer added = Admin("POST", "/api/printers", printer_file);
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = base::ParseJSON(added.body)->at("id");
  std::ofstream(printer_file, std::ios::trunc) << R"({"paused":true})";
  ASSERT_EQ(Admin("PUT", "/api/printers/" + id + "/paused", printer_file).status, 200);

  auto request = [&](uint16_t op, const std::string& document) {
    ipp::Message m;
    m.code = op;
    m.request_id = 9;
    ipp::Group& g = m.AddOperationGroup("en");
    g.Add("document-format", ipp::Value::MimeMediaType("application/pdf"));
    const std::string file = dir_.path + "/" + ipp::OperationName(op) + ".ipp";
    std::ofstream(file, std::ios::trunc | std::ios::binary) << *ipp::Encode(m) << document;
    return "@" + file;
  };
  const std::vector<std::string> ipp_post = {"-X", "POST", "-H", "Content-Type: application/ipp"};
  auto post = [&](std::vector<std::string> auth, const std::string& body, bool ticket) {
    std::vector<std::string> args = auth;
    args.insert(args.end(), ipp_post.begin(), ipp_post.end());
    args.insert(args.end(), {"--data-binary", body, URL("/ipp/printers/" + id)});
    return ticket ? Curl(args, r_->samba_conf, r_->samba_cc) : Curl(args);
  };
  auto decoded = [](const Answer& a) {
    auto m = ipp::Decode(a.body);
    EXPECT_TRUE(m) << a.status << " " << a.body;
    return m ? *m : ipp::Message{};
  };

  // Known, but not admitted to the printer; then admitted by name.
  Answer hidden = post({"--negotiate", "-u", ":"}, request(ipp::kGetPrinterAttributes, ""), true);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "printer not found\n");
  std::ofstream(printer_file, std::ios::trunc) << R"({"public":false,"users":["Bob@zivtest.lan"],"groups":[]})";
  ASSERT_EQ(Admin("PUT", "/api/printers/" + id + "/access", printer_file).status, 200);

  Answer attrs = post({"--negotiate", "-u", ":"}, request(ipp::kGetPrinterAttributes, ""), true);
  ASSERT_EQ(attrs.status, 200) << attrs.headers << attrs.body;
  ipp::Message a = decoded(attrs);
  EXPECT_EQ(a.code, ipp::kSuccessfulOk);
  const ipp::Group* printer = a.FindGroup(ipp::GroupTag::kPrinter);
  ASSERT_NE(printer, nullptr);
  EXPECT_EQ(*printer->FindSingle("uri-authentication-supported")->AsString(), "negotiate");
  EXPECT_EQ(*printer->FindSingle("uri-security-supported")->AsString(), "tls");
  EXPECT_EQ(*printer->FindSingle("printer-uri-supported")->AsString(), std::string("ipps://") + kHost + ":443/ipp/printers/" + id);

  Answer printed = post({"--negotiate", "-u", ":"}, request(ipp::kPrintJob, "%PDF-1.7 from a ticket"), true);
  ASSERT_EQ(printed.status, 200) << printed.headers << printed.body;
  ipp::Message answer = decoded(printed);
  const ipp::Group* job = answer.FindGroup(ipp::GroupTag::kJob);
  ASSERT_NE(job, nullptr) << printed.body;
  EXPECT_EQ(*job->FindSingle("job-originating-user-name")->AsString(), "bob@zivtest.lan");

  // The token as a Basic password would pass without single sign-on.
  Answer basic = post({"-u", "local-admin:" + kToken}, request(ipp::kGetPrinterAttributes, ""), false);
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(basic.Header("WWW-Authenticate"), "Negotiate");
  EXPECT_EQ(basic.Header("Connection"), "close");
  EXPECT_EQ(basic.body, "authentication required\n");
}

// With require_channel_binding, only a client bound to the daemon's own
// certificate passes.
TEST_F(SSO, RequiredChannelBinding) {
  StartDaemon(true, r_->samba_keytab);
  WaitListening();
  ASSERT_GT(port_, 0);
  base::Json bound = Python({{"binding", r_->binding}}, r_->samba_conf, r_->samba_cc);
  EXPECT_EQ(bound[0]["status"], 200) << bound.dump();
  EXPECT_EQ(bound[0]["body"], kBob);
  EXPECT_EQ(Python({}, r_->samba_conf, r_->samba_cc)[0]["status"], 401);
  EXPECT_EQ(Python({{"binding", r_->wrong_binding}}, r_->samba_conf, r_->samba_cc)[0]["status"], 401);
  // curl sends no bindings.
  EXPECT_EQ(Negotiate(r_->samba_conf, r_->samba_cc).status, 401);
}

// A key table file that others may read stops the start.
TEST_F(SSO, KeyTableFileMustBePrivate) {
  StartDaemon(false, r_->samba_keytab, 0644);
  EXPECT_EQ(daemon_->Wait(30s), 1) << daemon_->Output();
  EXPECT_NE(daemon_->Output().find("Kerberos config: Kerberos secret files must be regular files with mode 0600"),
            std::string::npos)
      << daemon_->Output();
  daemon_.reset();
}

// What a Kerberos section needs at start: an https public URL whose host is
// the principal's, exactly; a certificate valid for that host. A missing
// key table is no obstacle. No directory is contacted at start.
TEST(SSOStart, PublicURLAndCertificateMustMatchThePrincipal) {
  peers::TempDir dir;
  auto site = auth::testing::PrintServerCert(dir.path(), "Zivudez SSO start CA");
  ASSERT_TRUE(site) << site.error().message();
  auto other = site->ca->Issue("other", peers::CertFor(kHost, {"other.zivtest.lan"}));
  ASSERT_TRUE(other);
  std::ofstream(dir.File("svc.pass")) << "Svc-Pass-1\n";
  ::chmod(dir.File("svc.pass").c_str(), 0600);
  base::Json config = {{"url", "ldaps://dc1.zivtest.lan"},
                       {"domain", "zivtest.lan"},
                       {"base_dn", "DC=zivtest,DC=lan"},
                       {"allowed_group_dn", "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan"},
                       {"directory_bind_dn", "CN=svc,CN=Users,DC=zivtest,DC=lan"},
                       {"directory_password_file", dir.File("svc.pass")},
                       {"kerberos", {{"realm", "ZIVTEST.LAN"}, {"service_principal", kSPN},
                                     {"keytab_file", dir.File("none/http.keytab")}}}};
  std::ofstream(dir.File("domain.json")) << config.dump();
  struct Case {
    std::string url;
    const peers::IssuedCert* cert;
    const char* error;  // nullptr: starts
  };
  const Case cases[] = {
      {"https://print.zivtest.lan", &site->cert, nullptr},
      {"https://print.zivtest.lan:8443", &site->cert, nullptr},
      {"https://Print.zivtest.lan", &site->cert, "public-url DNS name must match Kerberos HTTP SPN"},
      {"http://127.0.0.1:8631", &site->cert, "public-url DNS name must match Kerberos HTTP SPN"},
      {"", &site->cert, "Kerberos requires tls-cert, tls-key and public-url"},
      {"https://print.zivtest.lan", &*other, "Kerberos config: tls: certificate is not valid for print.zivtest.lan"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ChildProcess p;
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data",
                                     dir.File("d" + std::to_string(n++)), "-domain-config", dir.File("domain.json"),
                                     "-tls-cert", c.cert->cert_file, "-tls-key", c.cert->key_file};
    if (!c.url.empty()) args.insert(args.end(), {"-public-url", c.url});
    ASSERT_TRUE(p.Start(kBinary, args, {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    ExpectStartOutcome(p, c.error);
  }
}

}  // namespace
}  // namespace zivudez::e2e
