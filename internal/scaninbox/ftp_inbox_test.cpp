// The FTP inbox: its settings rules and lifecycle, and sessions of Python's
// ftplib and openssl s_client against a running inbox server filing scans
// into a real scan store.
#include "internal/scaninbox/ftp_inbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/queue/store.h"
#include "internal/queue/store_test_util.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "tests/peers/smbd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/free_port.h"
#include "tests/support/skip.h"

namespace zivudez::scaninbox {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Background();
// The time one client script may take before its run is given up.
constexpr auto kLimit = 90s;
// The refusal of settings the server cannot listen with.
const char kPortsBusy[] = "не удалось применить FTP: проверьте свободные порты и TLS";

template <class T>
std::string Message(const T& r) {
  // An empty text stands for success, so one comparison checks both the outcome and the wording.
  return r ? "" : r.error().message();
}


// Helpers every client script starts with: argv carries the port, the CA
// file, the destination id and password, and a directory for hand-shakes
// with the test.
const char kPrelude[] = R"PY(
import ftplib, io, os, socket, ssl, sys, time
port, ca, user, pw, sync = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

def pdf(n):
    head, tail = b'%PDF-1.4\n', b'\n%%EOF\n'
    return io.BytesIO(head + b'x' * (n - len(head) - len(tail)) + tail)

def tls(login=True, host='127.0.0.1', source=None, protect=True, password=None):
    f = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=ca), timeout=30, source_address=source)
    f.connect(host, port)
    if login:
        f.login(user, pw if password is None else password)
        if protect:
            f.prot_p()
    return f

def plain(host='127.0.0.1', source=None, login=True):
    f = ftplib.FTP(timeout=30, source_address=source)
    f.connect(host, port)
    if login:
        f.login(user, pw)
    return f

def attempt(what, call):
    try:
        call()
        print(what, 'ok')
    except (ftplib.all_errors) as e:
        print(what, str(e).splitlines()[0] if str(e) else type(e).__name__)

def signal(name):
    open(os.path.join(sync, name), 'w').close()

def wait(name):
    while not os.path.exists(os.path.join(sync, name)):
        time.sleep(0.02)
)PY";

// Every test gets its own directory, certificate authority, stores, inbox service and one
// destination. Tests switch the server on with Enable and drive it with Client, which connects to
// `port_`.
class FTPInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    std::filesystem::create_directories(tmp_.path() + "/sync");
    auto ca = peers::TestCA::Create(tmp_.path(), "Inbox test CA");
    ASSERT_TRUE(ca) << Message(ca);
    ca_ = std::move(*ca);
    // The certificate has to be on file before Build, whose service asks Provider for it.
    Certify("first");
    auto store = queue::OpenDatabase(data_, "");
    ASSERT_TRUE(store) << Message(store);
    store_ = *std::move(store);
    auto scans = scanning::OpenDatabase(data_ + "/scans", "");
    ASSERT_TRUE(scans) << Message(scans);
    scans_ = *std::move(scans);
    Build();
    Destination d;
    d.name = "Copier";
    d.owner = "local-admin";
    d.enabled = d.ftp = d.ftps = true;
    // One MiB, so the upload limit in these tests is 1048576 bytes.
    d.max_mib = 1;
    auto saved = inbox_->Save(kCtx, "", false, d);
    ASSERT_TRUE(saved) << Message(saved);
    // The saved copy carries the id and password that the client scripts sign in with.
    dest_ = *saved;
  }
  void TearDown() override {
    // The service works on raw pointers to both stores, so it goes before they are closed.
    inbox_.reset();
    if (scans_) {
      EXPECT_TRUE(scans_->Close());
    }
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }

  void Build() {
    // The former service is ended before a new one opens the same data directory, so that a
    // restart is imitated and two services do not compete for the port.
    inbox_.reset();
    auto inbox = New(data_, store_.get(), scans_.get(), nullptr, [this] { return Provider(); });
    ASSERT_TRUE(inbox) << Message(inbox);
    inbox_ = *std::move(inbox);
    // The service's clock runs ahead by `skew_`, which lets a test pass an attempt window without
    // waiting. The value is atomic because server threads may read it while a test sets it.
    inbox_->Clock = [this] { return std::chrono::steady_clock::now() + skew_.load(); };
  }

  base::Result<std::shared_ptr<const net::TLSServerConfig>> Provider() {
    if (!tls_on_) return base::Error::New("no certificate");
    // The files are loaded at each call, so a certificate issued later is picked up without a
    // change of settings.
    return net::TLSServerConfig::Load(tmp_.File("server.crt"), tmp_.File("server.key"));
  }

  // A server certificate for the loopback addresses with `name`, written
  // over the former one.
  void Certify(const std::string& name) {
    peers::CertSpec spec;
    spec.common_name = name;
    // Both loopback addresses are named because the Python clients check the certificate against
    // the address they connect to.
    spec.ips = {"127.0.0.1", "::1"};
    auto cert = ca_->Issue("server", spec);
    ASSERT_TRUE(cert) << Message(cert);
  }

  // A free port for the control connection, outside the passive range.
  void NewPort() {
    // Config uses 40000 to 40255 for passive ports, and settings with the control port inside that
    // range are refused.
    do port_ = peers::FreeLoopbackPort();
    while (port_ >= 40000 && port_ <= 40255);
  }
  FTPConfig Config(bool plain = false, std::vector<std::string> networks = {}) {
    FTPConfig c;
    c.enabled = true;
    NewPort();
    c.listen = "127.0.0.1:" + std::to_string(port_);
    c.passive_min = 40000;
    c.passive_max = 40255;
    c.allow_plain_ftp = plain;
    c.allowed_networks = std::move(networks);
    return c;
  }
  // Switches the server on with `c`. Another program may take the port
  // found free before the server binds it: a refusal to listen is tried
  // again on another port of the same host, kept in `c` and port_.
  void Enable(FTPConfig& c) {
    auto st = inbox_->SetFTP(kCtx, c);
    // Only the refusal for busy ports is tried again, ten times at most; any other error fails the
    // test at once with its own text.
    for (int attempt = 0; attempt < 10 && !st && Message(st) == kPortsBusy; ++attempt) {
      NewPort();
      // The text up to the last colon is kept, so the brackets of an IPv6 host survive:
      // "[::]:2121" becomes "[::]:" and the new port.
      c.listen = c.listen.substr(0, c.listen.rfind(':') + 1) + std::to_string(port_);
      st = inbox_->SetFTP(kCtx, c);
    }
    ASSERT_TRUE(st) << Message(st);
    ASSERT_TRUE(st->listening);
  }
  void Enable(FTPConfig&& c) { Enable(c); }

  // Runs a client script (after the prelude) against the running server.
  std::string Client(const std::string& body, const std::string& password = "") {
    const std::string path = tmp_.File("client.py");
    std::ofstream(path) << kPrelude << body;
    // The order of the arguments is the one the prelude reads from sys.argv.
    auto run = peers::RunProgram({"/usr/bin/python3", path, std::to_string(port_), ca_->cert_file(), dest_.id,
                                  password.empty() ? dest_.password : password, tmp_.File("sync")},
                                 "", kLimit);
    EXPECT_TRUE(run) << Message(run);
    if (!run) return "";
    // A script that ends in an uncaught Python exception has a non-zero status, and its output is
    // shown with the failure.
    EXPECT_EQ(run->status, 0) << run->output;
    return run->output;
  }

  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    auto jobs = scans_->Jobs(kCtx);
    EXPECT_TRUE(jobs);
    if (jobs)
      for (const auto& j : *jobs) out.push_back(j.title);
    // Sorted, so the expected lists do not depend on the order in which jobs are returned.
    // Repeated titles stay repeated.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    // Directory iteration yields dot files too, so the staging files named ".ftp-..." are counted.
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/scan-incoming"))
      out.push_back(e.path().filename().string());
    return out;
  }
  // Waits for a client's hand-shake file.
  static bool WaitFile(const std::string& path) {
    // Bounded, so a client that died before its signal fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Declared first and so destroyed last: the directory outlives the stores and the service
  // working in it.
  peers::TempDir tmp_;
  std::string data_;
  std::unique_ptr<peers::TestCA> ca_;
  std::atomic<bool> tls_on_{true};
  std::atomic<std::chrono::seconds> skew_{0s};
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<scanning::Service> scans_;
  std::unique_ptr<Service> inbox_;
  Destination dest_;
  int port_ = 0;
};

TEST(FTPInboxRules, Validation) {
  const std::string listen = "нужен IP:порт FTP, например 0.0.0.0:2121";
  const std::string range = "пассивный диапазон: 1024–65535, до 256 портов, без управляющего порта";
  const std::string v4 = "для PASV нужен IPv4 сервера; для IPv6 используйте EPSV";
  const std::string nets = "для обычного FTP явно укажите разрешённые CIDR-подсети";
  struct Case {
    std::string label;
    std::function<void(FTPConfig&)> change;
    std::string want;
  };
  // Each case starts from the default settings and changes what its label says. The port counts
  // include both ends: 1024 to 1279 is 256 ports and passes, 1024 to 1280 is 257 and does not.
  const std::vector<Case> cases = {
      {"defaults", [](FTPConfig&) {}, ""},
      {"any v4", [](FTPConfig& c) { c.listen = "0.0.0.0:2121"; }, ""},
      {"v6", [](FTPConfig& c) { c.listen = "[::]:2121"; }, ""},
      {"host name", [](FTPConfig& c) { c.listen = "localhost:2121"; }, listen},
      {"empty host", [](FTPConfig& c) { c.listen = ":2121"; }, listen},
      {"port 0", [](FTPConfig& c) { c.listen = "127.0.0.1:0"; }, listen},
      {"port 65536", [](FTPConfig& c) { c.listen = "127.0.0.1:65536"; }, listen},
      {"256 ports", [](FTPConfig& c) { c.passive_min = 1024, c.passive_max = 1279; }, ""},
      {"top range", [](FTPConfig& c) { c.passive_min = 65280, c.passive_max = 65535; }, ""},
      {"257 ports", [](FTPConfig& c) { c.passive_min = 1024, c.passive_max = 1280; }, range},
      {"below 1024", [](FTPConfig& c) { c.passive_min = 1023, c.passive_max = 1100; }, range},
      {"reversed", [](FTPConfig& c) { c.passive_min = 50010, c.passive_max = 50000; }, range},
      {"control inside", [](FTPConfig& c) { c.listen = "127.0.0.1:50005"; }, range},
      {"public v6", [](FTPConfig& c) { c.passive_public_ip = "2001:db8::1"; }, v4},
      {"public mapped", [](FTPConfig& c) { c.passive_public_ip = "::ffff:192.0.2.1"; }, ""},
      {"public v4", [](FTPConfig& c) { c.passive_public_ip = "192.0.2.1"; }, ""},
      {"plain, no nets", [](FTPConfig& c) { c.allow_plain_ftp = true; }, nets},
      {"33 nets", [](FTPConfig& c) { c.allowed_networks.assign(33, "10.0.0.0/8"); }, nets},
      {"no prefix", [](FTPConfig& c) { c.allowed_networks = {"10.0.0.1"}; }, "неверная CIDR-подсеть"},
      {"v6 net", [](FTPConfig& c) { c.allowed_networks = {"2001:db8::/32"}; }, ""},
      // Disabled settings get the whole check as well.
      {"disabled", [](FTPConfig& c) { c.enabled = false, c.listen = "x"; }, listen},
  };
  for (const auto& c : cases) {
    FTPConfig config = DefaultFTP();
    c.change(config);
    // An empty `want` means that the settings are accepted.
    EXPECT_EQ(Message(validateFTP(config)), c.want) << c.label;
  }
}

TEST(FTPInboxRules, NamesAndNetworks) {
  struct Case {
    std::string name;
    std::string clean;  // "" refused
  };
  for (const Case& c : std::vector<Case>{{"scan.pdf", "scan.pdf"},
                                         {"/scan.pdf", "scan.pdf"},
                                         {"dir/scan.pdf", ""},
                                         {"..", ""},
                                         {"/..", ""},
                                         {"a/../b", ""},
                                         {"back\\slash.pdf", ""},
                                         {".", ""},
                                         {"", ""},
                                         {std::string(256, 'n'), std::string(256, 'n')},
                                         {std::string(257, 'n'), ""}}) {
    // A refusal shows as an empty text here, which cannot be mistaken for a result because
    // cleanName does not return an empty name.
    auto got = cleanName(c.name);
    EXPECT_EQ(got ? *got : "", c.clean) << c.name;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ftp::ErrPermission)) << c.name;
    }
  }
  for (const auto& [path, clean] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {"/", "/"}, {"//", "/"}, {"/.", "/"}, {"./", "."}, {"/x/..", "/"}, {"/..", "/"},
           {"..", ".."}, {"../a/..", ".."}, {"a//b/./../c/", "a/c"}, {"/a/b/../../..", "/"}}) {
    // In "a//b/./../c/" the empty and "." elements are skipped, ".." takes back "b", and "a/c" is
    // left.
    EXPECT_EQ(cleanPath(path), clean) << path;
  }
  for (const char* name : {".hidden.pdf", "a.TMP", "a.part", "a.Partial"}) EXPECT_TRUE(temporary(name)) << name;
  // "part" has no dot before it and "a.parts" goes on after the suffix, so neither counts as
  // temporary.
  for (const char* name : {"a.pdf", "part", "a.parts"}) EXPECT_FALSE(temporary(name)) << name;

  // The mapped and the plain form of an IPv4 peer have to behave alike, so each gets the same /8
  // check below.
  auto mapped = *peerIP("[::ffff:127.0.0.9]:1");
  auto v4 = *peerIP("127.0.0.9:1");
  auto v6 = *peerIP("[::1]:1");
  EXPECT_TRUE(cidrContains("127.0.0.0/8", v4));
  EXPECT_TRUE(cidrContains("127.0.0.0/8", mapped));
  EXPECT_FALSE(cidrContains("127.0.0.0/8", v6));
  // A /32 compares all 128 bits of the mapped form; the last bytes, 9 and 1, differ in the bit
  // worth 8.
  EXPECT_FALSE(cidrContains("127.0.0.1/32", v4));
  EXPECT_TRUE(cidrContains("::1/128", v6));
  EXPECT_FALSE(cidrContains("::/0", v4));
  EXPECT_TRUE(cidrContains("0.0.0.0/0", v4));
  EXPECT_FALSE(cidrContains("127.0.0.0/33", v4));
}

TEST_F(FTPInboxTest, SettingsComeIntoForceAndTheFormerServerSurvivesAFailure) {
  // Off by default, and the status asks the provider.
  scaninbox::FTPStatus status = inbox_->FTPStatus();
  EXPECT_FALSE(status.listening);
  EXPECT_TRUE(status.tls_available);
  EXPECT_EQ(status.config.listen, "127.0.0.1:2121");

  FTPConfig first = Config();
  Enable(first);
  status = inbox_->FTPStatus();
  EXPECT_EQ(status.address, first.listen);
  // Later calls of Config put other ports into `port_`, while Client connects to that one; the
  // running server's port is kept to go back to.
  const int first_port = port_;

  // FTPS without a certificate leaves the running server alone.
  tls_on_ = false;
  EXPECT_EQ(Message(inbox_->SetFTP(kCtx, Config())), "TLS-сертификат FTPS недоступен");
  EXPECT_FALSE(inbox_->FTPStatus().tls_available);
  EXPECT_EQ(inbox_->FTPStatus().address, first.listen);
  tls_on_ = true;

  // An occupied port: the former server listens again on its own.
  FTPConfig taken = Config();
  // Holding the port makes the new server's bind fail after its settings have passed validation.
  auto blocker = net::ListenTCP(taken.listen);
  ASSERT_TRUE(blocker);
  EXPECT_EQ(Message(inbox_->SetFTP(kCtx, taken)), kPortsBusy);
  ::close(*blocker);
  status = inbox_->FTPStatus();
  EXPECT_TRUE(status.listening);
  // Refused settings do not replace the stored ones, so the status still shows the former address.
  EXPECT_EQ(status.config.listen, first.listen);
  port_ = first_port;
  // A real sign-in shows that the restored server serves, beyond what its status says.
  EXPECT_NE(Client("f = tls(); print('PWD', f.pwd()); f.quit()\n").find("PWD /"), std::string::npos);

  // Stored, and started again by the next service on the same data.
  Build();
  // Nothing was enabled by hand after Build, so a listening server here comes from the stored
  // settings.
  status = inbox_->FTPStatus();
  EXPECT_TRUE(status.listening);
  EXPECT_EQ(status.config.listen, first.listen);

  // Disabling stops it; stored settings that cannot start become the error.
  FTPConfig off = first;
  off.enabled = false;
  ASSERT_TRUE(inbox_->SetFTP(kCtx, off));
  EXPECT_FALSE(inbox_->FTPStatus().listening);
  FTPConfig bad = Config();
  bad.passive_min = 10;
  // Written straight to the store, past SetFTP and its check, so the invalid range is met when the
  // service starts.
  ASSERT_TRUE(store_->SetSetting(kCtx, kFTPSettingsKey, bad));
  Build();
  EXPECT_EQ(inbox_->FTPStatus().error, "пассивный диапазон: 1024–65535, до 256 портов, без управляющего порта");
  // The server was switched off above, so its port is free for the test to occupy before the next
  // start.
  auto blocked = net::ListenTCP(first.listen);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(store_->SetSetting(kCtx, kFTPSettingsKey, first));
  Build();
  ::close(*blocked);
  // A failed start is reported in the status, since New itself still succeeds: Build asserts that
  // it does.
  EXPECT_EQ(inbox_->FTPStatus().error, "Не удалось запустить FTP: проверьте адрес, порты и TLS");
  EXPECT_FALSE(inbox_->FTPStatus().listening);

  // Without a provider at all.
  auto bare = New(tmp_.path() + "/bare", store_.get(), scans_.get(), nullptr, nullptr);
  ASSERT_TRUE(bare);
  // A missing provider has its own message, apart from the one for a provider that fails to give a
  // certificate.
  EXPECT_EQ(Message((*bare)->SetFTP(kCtx, Config())), "настройте TLS-сертификат Zivudez для FTPS");
  EXPECT_FALSE((*bare)->FTPStatus().tls_available);
}

TEST_F(FTPInboxTest, FTPSSessionsFileOneScanPerFinalName) {
  Enable(Config());
  // The order of the script matters, as one upload can be pending at a time: "wait.part" has to be
  // renamed before "gone.part" can be stored, and that one deleted before the next. "left.part"
  // stays pending at the quit on purpose.
  const std::string out = Client(R"PY(
f = tls()
f.storbinary('STOR scan.pdf', pdf(1000))
f.storbinary('STOR /lead.pdf', pdf(1000))
for name in ('dir/x.pdf', '..', 'a/../b.pdf', 'back\\x.pdf'):
    attempt('BAD ' + name, lambda: f.storbinary('STOR ' + name, pdf(100)))
f.storbinary('STOR wait.part', pdf(2000))
print('SIZE', f.size('wait.part'))
attempt('TMP', lambda: f.rename('wait.part', 'x.tmp'))
attempt('SECOND', lambda: f.storbinary('STOR other.pdf', pdf(100)))
f.rename('wait.part', 'final.pdf')
f.storbinary('STOR gone.part', pdf(100))
f.delete('gone.part')
print('NLST', f.nlst())
attempt('RETR', lambda: f.retrbinary('RETR final.pdf', lambda b: None))
attempt('APPE', lambda: f.storbinary('APPE a.pdf', pdf(100)))
attempt('REST', lambda: f.storbinary('STOR r.pdf', pdf(100), rest=5))
for name in ('/', '//', '/.', './', '/x/..', 'x/../'):
    attempt('MKD-ROOT ' + name, lambda: f.voidcmd('MKD ' + name))
for name in ('sub', '..', '/x/../y'):
    attempt('MKD ' + name, lambda: f.mkd(name))
print('FEAT', [l.strip() for l in f.sendcmd('FEAT').splitlines()[1:-1]])
f.storbinary('STOR exact.pdf', pdf(1048576))
attempt('OVER', lambda: f.storbinary('STOR over.pdf', pdf(1048577)))
attempt('TEXT', lambda: f.storbinary('STOR notes.pdf', io.BytesIO(b'plain text')))
f.storbinary('STOR left.part', pdf(100))
f.quit()

g = tls(protect=False)
attempt('PROT-C', lambda: g.storbinary('STOR c.pdf', pdf(100)))
g.quit()
attempt('PLAIN', lambda: plain())
print('DONE')
)PY");
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  // Each text is looked for as a part of the output, so short ones such as "PROT-C 5" accept any
  // reply that begins that way.
  for (const char* line : {"BAD dir/x.pdf 550", "BAD .. 550", "BAD a/../b.pdf 550", "BAD back\\x.pdf 550",
                           "SIZE 2000", "TMP 550", "SECOND 550 one pending upload per connection", "NLST []",
                           "RETR 550", "APPE 550", "REST 550", "MKD-ROOT / ok", "MKD-ROOT // ok", "MKD-ROOT /. ok",
                           "MKD-ROOT ./ ok", "MKD-ROOT /x/.. ok", "MKD-ROOT x/../ ok", "MKD sub 550", "MKD .. 550",
                           "MKD /x/../y 550",
                           "FEAT ['AUTH TLS', 'PBSZ', 'PROT', 'EPSV', 'PASV', 'MDTM', 'SIZE', "
                           "'MLST type*;size*;modify*;', 'UTF8']",
                           "OVER 451 document size limit",
                           "TEXT 451 scan rejected: check recipient, size, format and antivirus", "PROT-C 5",
                           "PLAIN 530"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Four stores ended under a final name with acceptable content. The refused, deleted and
  // oversized ones leave no job, nor does the plain text sent as a PDF.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"exact.pdf", "final.pdf", "lead.pdf", "scan.pdf"}));
  auto jobs = scans_->Jobs(kCtx);
  ASSERT_TRUE(jobs);
  // The owner comes from the destination signed in to, not from anything the client sent.
  for (const auto& j : *jobs) EXPECT_EQ(j.owner, "local-admin");
  // The session's end discarded the waiting upload; every slot is back.
  inbox_->Close();
  EXPECT_TRUE(Staged().empty());
  // Slots are taken until none is left. The count matches `kUploadSlots` only if every upload
  // above, the refused ones included, gave its slot back.
  int free_slots = 0;
  while (inbox_->slots().TryTake()) ++free_slots;
  EXPECT_EQ(free_slots, kUploadSlots);
  auto listed = inbox_->List(kCtx);
  ASSERT_TRUE(listed);
  // The refused plain FTP sign-in at the end of the script has not changed the recorded protocol.
  EXPECT_EQ((*listed)[0].last_protocol, "ftps");
}

TEST_F(FTPInboxTest, PlainFTPOnlyFromListedNetworks) {
  // The same script runs against both configurations. The second and third attempts do not sign
  // in, so they test admission alone.
  const std::string client = R"PY(
attempt('V4', lambda: plain().storbinary('STOR v4.pdf', pdf(100)))
attempt('OTHER', lambda: plain(source=('127.0.0.2', 0), login=False))
attempt('V6', lambda: plain(host='::1', login=False))
print('DONE')
)PY";
  // A listener on every address: IPv4 peers arrive IPv4-mapped.
  FTPConfig c = Config(true, {"127.0.0.1/32"});
  c.listen = "[::]:" + std::to_string(port_);  // the port Config chose
  Enable(c);
  std::string out = Client(client);
  for (const char* line : {"V4 ok", "OTHER 421 network not allowed", "V6 421 network not allowed"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  c = Config(true, {"127.0.0.0/8"});
  Enable(c);
  out = Client(client);
  for (const char* line : {"V4 ok", "OTHER ok"}) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // One scan from each run; equal titles do not replace one another.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"v4.pdf", "v4.pdf"}));
  auto listed = inbox_->List(kCtx);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].last_protocol, "ftp");
}

TEST_F(FTPInboxTest, SignInsAreLimitedPerAddressAndChecksRepeatAtEveryStore) {
  Enable(Config());
  std::string out = Client(R"PY(
for i in range(20):
    attempt('WRONG', lambda: tls(password='0' * 64))
attempt('RIGHT', lambda: tls())
attempt('OTHER', lambda: tls(source=('127.0.0.2', 0)))
)PY");
  // One line from each attempt: 20 wrong, 1 right and 1 from the other address.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 22) << out;
  EXPECT_NE(out.find("RIGHT 530 invalid scan destination credentials"), std::string::npos) << out;
  EXPECT_NE(out.find("OTHER ok"), std::string::npos) << out;

  // A new window after 60 s; a destination disabled after sign-in refuses
  // the next store of that session.
  skew_ = 61s;
  // Runs beside the client: it waits until the first file is stored, disables the destination,
  // then lets the script go on. The script is still signed in when it stores again.
  std::thread disable([&] {
    EXPECT_TRUE(WaitFile(tmp_.File("sync/in")));
    Destination d = dest_;
    d.enabled = false;
    // Saving under the existing id changes that destination instead of adding one.
    EXPECT_TRUE(inbox_->Save(kCtx, dest_.id, false, d));
    std::ofstream(tmp_.File("sync/go")).close();
  });
  out = Client(R"PY(
f = tls()
f.storbinary('STOR first.pdf', pdf(100))
signal('in')
wait('go')
attempt('AFTER', lambda: f.storbinary('STOR second.pdf', pdf(100)))
)PY");
  disable.join();
  // The code is 550, the refusal of a store, and not the 530 of a sign-in: the credentials were
  // checked again by the store itself.
  EXPECT_NE(out.find("AFTER 550 invalid scan destination credentials"), std::string::npos) << out;
  EXPECT_EQ(Titles(), std::vector<std::string>{"first.pdf"});
}

// A crowd of addresses past the table's 1,024 windows frees no locked
// address and keeps no device from a new address out.
TEST_F(FTPInboxTest, ACrowdOfWrongSignInsLocksNoNewcomerOut) {
  // Plain FTP spares the more than one thousand sign-ins a TLS handshake each, and the /8 admits
  // every source address used here.
  Enable(Config(true, {"127.0.0.0/8"}));
  const std::string out = Client(R"PY(
def sign_in(source, password):
    f = ftplib.FTP(timeout=30, source_address=(source, 0))
    f.connect('127.0.0.1', port)
    try:
        f.login(user, password)
        f.quit()
        return 'ok'
    except ftplib.error_perm as e:
        f.close()
        return str(e).splitlines()[0]
wrong = '0' * 64
print('LOCKED', sorted(set(sign_in('127.5.0.1', wrong) for i in range(20))))
print('CROWD', sorted(set(sign_in('127.1.%d.%d' % (i // 250, 1 + i % 250), wrong) for i in range(1030))))
print('STILL', sign_in('127.5.0.1', pw))
print('DEVICE', sign_in('127.6.0.1', pw))
)PY");
  // The replies are gathered in a set, so a single element shows that every sign-in of the group
  // got the same answer.
  for (const char* line : {"LOCKED ['530 invalid scan destination credentials']",
                           "CROWD ['530 invalid scan destination credentials']",
                           "STILL 530 invalid scan destination credentials", "DEVICE ok"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Signed-in sessions that ask for passive ports again and again without a
// transfer hold at most two each, so an eight-port range stays open to an
// upload from another session.
TEST_F(FTPInboxTest, SessionsRepeatingPASVLeaveThePassiveRangeOpen) {
  FTPConfig c = Config(true, {"127.0.0.0/8"});
  // Both ends count, so this leaves eight ports, 40000 to 40007.
  c.passive_max = c.passive_min + 7;
  // Passive ports are bound on the control connection's address. On a
  // loopback address of this process's own, no other server on the machine
  // (this test's twin in a run beside, or the suite's other FTP tests) can
  // hold a port of the eight.
  const pid_t pid = ::getpid();
  // The low 22 bits of the process id fill the address, with a second byte from 64 to 127: process
  // 70000 gets 127.65.17.112.
  const std::string host = "127." + std::to_string(64 + (pid >> 16) % 64) + "." + std::to_string((pid >> 8) & 0xff) +
                           "." + std::to_string(pid & 0xff);
  c.listen = host + ":" + std::to_string(port_);
  Enable(c);
  // The script needs the address as well as the port, so a line setting `host` is put before it.
  // Eight sessions ask four times each, 32 requests in all.
  const std::string out = Client("host = '" + host + "'\n" + R"PY(
sessions = [plain(host) for i in range(8)]
for round in range(4):
    for s in sessions:
        try:
            print('PASV', s.sendcmd('PASV')[:3])
        except ftplib.error_temp as e:
            print('PASV', str(e)[:3])
attempt('UP', lambda: plain(host, source=('127.0.0.2', 0)).storbinary('STOR up.pdf', pdf(100)))
for s in sessions:
    s.quit()
print('DONE')
)PY");
  size_t granted = 0, refused = 0;
  // Moving one character past each match makes the search go on from there instead of finding the
  // same reply again.
  for (size_t at = 0; (at = out.find("PASV 227", at)) != std::string::npos; ++at) ++granted;
  for (size_t at = 0; (at = out.find("PASV 425", at)) != std::string::npos; ++at) ++refused;
  // Two grants for each of the eight sessions make 16; the other 16 requests get the temporary
  // refusal.
  EXPECT_EQ(granted, 16u) << out;
  EXPECT_EQ(refused, 16u) << out;
  EXPECT_NE(out.find("UP ok"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  EXPECT_EQ(Titles(), std::vector<std::string>{"up.pdf"});
}

TEST_F(FTPInboxTest, TheThirtyThirdSessionIsRefused) {
  // The 33rd connection does not try to sign in, so its refusal is expected at the greeting. One
  // session then ends, and the script retries for up to 20 s until a new connection is let in.
  Enable(Config());
  // Sixteen sign-ins from each of two addresses stay within their windows.
  const std::string out = Client(R"PY(
sessions = [tls(source=('127.0.0.%d' % (1 + i % 2), 0)) for i in range(32)]
attempt('33RD', lambda: tls(login=False))
sessions.pop().quit()
# The server sees the session end a moment after the client does.
deadline = time.time() + 20
while True:
    try:
        tls(login=False).quit()
        print('AFTER ok')
        break
    except ftplib.error_temp:
        if time.time() > deadline:
            raise
        time.sleep(0.05)
for s in sessions:
    s.quit()
)PY");
  EXPECT_NE(out.find("33RD 421"), std::string::npos) << out;
  EXPECT_NE(out.find("AFTER ok"), std::string::npos) << out;
}

// A thousand connections from the device's own address that wait (silent,
// or stopped halfway through the TLS handshake) keep the device out of
// neither its sign-in nor its upload.
TEST_F(FTPInboxTest, AFloodOfWaitingConnectionsKeepsNoDeviceOut) {
  Enable(Config());
  // The length is given because the bytes contain NULs, at which a string built from the bare
  // literal would end.
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<std::unique_ptr<net::Stream>> waiting;
  for (int i = 0; i < 1000; ++i) {
    // The thousand is well past both the 512 connections admitted at once and the 4 that one
    // address may have waiting.
    auto c = net::Dialer{}.DialTCP(kCtx, "127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    // Every second connection starts TLS and stops there; the others send nothing.
    if (i % 2 == 1) {
      ASSERT_TRUE((*c)->WriteAll("AUTH TLS\r\n" + half_hello));
    }
    // Kept in the vector so that they stay open on this side until the test ends.
    waiting.push_back(std::move(*c));
  }
  // Each has been dealt with: greeted, or closed to make room.
  for (auto& c : waiting) {
    c->SetReadDeadline(base::Clock::now() + 30s);
    char first;
    auto n = c->Read(&first, 1);
    // A byte of the greeting or a closed connection will do. Only a timeout fails, as it means the
    // server has not yet come to this connection.
    ASSERT_TRUE(n || !n.error().Is(net::ErrIOTimeout));
  }
  // Measured from after the flood, so the time counts the device's own sign-in and upload alone.
  const auto start = std::chrono::steady_clock::now();
  const std::string out = Client(R"PY(
attempt('UP', lambda: tls().storbinary('STOR flood.pdf', pdf(100)))
)PY");
  EXPECT_NE(out.find("UP ok"), std::string::npos) << out;
  // Not held until the silent ones reach their 120 s idle limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s);
  EXPECT_EQ(Titles(), std::vector<std::string>{"flood.pdf"});
}

// A device from one address that has connected and not yet signed in is
// not pushed out by a flood of connections from another address.
TEST_F(FTPInboxTest, AFloodFromOneAddressLeavesADeviceFromAnotherIn) {
  Enable(Config());
  const std::string out = Client(R"PY(
f = tls(login=False, source=('127.0.0.2', 0))
flood = []
for i in range(100):
    s = socket.create_connection(('127.0.0.1', port), timeout=30, source_address=('127.0.0.3', 0))
    s.recv(1)  # greeted, or closed to make room
    flood.append(s)
f.login(user, pw)
f.prot_p()
attempt('UP', lambda: f.storbinary('STOR device.pdf', pdf(100)))
)PY");
  EXPECT_NE(out.find("UP ok"), std::string::npos) << out;
  EXPECT_EQ(Titles(), std::vector<std::string>{"device.pdf"});
}

// An IPv6 /64 is one address for the share of sessions not yet signed
// in: a flood from forty hosts of one /64 (addresses on the loopback of a
// namespace of its own) closes its own sessions, not a device's waiting
// from another network.
TEST_F(FTPInboxTest, AFloodFromOneIPv6NetworkLeavesADeviceFromAnotherIn) {
  // Adding addresses in a namespace needs the ip program and root, so the test depends on both.
  ZV_REQUIRE_PROGRAM("ip");
  ZV_REQUIRE_ROOT("a network namespace");
  auto ns = peers::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  std::string batch = "addr add 2001:db8:1:3::1/64 dev lo nodad\n";
  // The number 1 is the server's address, and 2 to 41 are the forty flooding hosts. The script
  // forms the same decimal text for them, so it does not matter that IPv6 reads the digits as
  // hexadecimal.
  for (int i = 1; i <= 41; ++i) batch += "addr add 2001:db8:1:2::" + std::to_string(i) + "/64 dev lo nodad\n";
  auto added = peers::RunProgram({"ip", "-n", (*ns)->name(), "-b", "-"}, batch, 10s);
  ASSERT_TRUE(added && added->status == 0) << (added ? added->output : added.error().message());
  // Entered before the server starts, because sockets belong to the namespace they are created in.
  // The threads and the Python process started from here take it over, and `inside` is held to the
  // end of the test.
  auto inside = (*ns)->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  // The /48 takes in both the device's /64 and that of the flood, so admission by network refuses
  // neither side.
  FTPConfig c = Config(true, {"2001:db8:1::/48"});
  // The port Config chose is kept and only the host is replaced.
  c.listen = "[2001:db8:1:2::1]:" + std::to_string(port_);
  Enable(c);
  const std::string out = Client(R"PY(
f = ftplib.FTP(timeout=30, source_address=('2001:db8:1:3::1', 0))
f.connect('2001:db8:1:2::1', port)
flood = []
for i in range(40):
    s = socket.create_connection(('2001:db8:1:2::1', port), timeout=30, source_address=('2001:db8:1:2::%d' % (2 + i), 0))
    s.recv(1)  # greeted, or closed to make room
    flood.append(s)
f.login(user, pw)
attempt('UP', lambda: f.storbinary('STOR device.pdf', pdf(100)))
)PY");
  EXPECT_NE(out.find("UP ok"), std::string::npos) << out;
  EXPECT_EQ(Titles(), std::vector<std::string>{"device.pdf"});
}

TEST_F(FTPInboxTest, AStopDuringAnUploadLeavesNoStagingFile) {
  // The two ways a running server ends: replaced by new settings, then closed with its service.
  // The closing one comes last, as the next round would need the service.
  for (bool close_service : {false, true}) {
    Enable(Config());
    // The client runs beside the test and stops with its upload half sent. Its script swallows the
    // errors of the broken connection, so it still exits with status 0, as Client expects.
    std::thread client([&] {
      Client(R"PY(
try:
    f = tls()
    conn = f.transfercmd('STOR slow.pdf')
    conn.sendall(b'%PDF-1.4\n' + b'x' * 10000)
    signal('sent')
    conn.recv(1)
    f.getresp()
except Exception:
    pass
)PY");
    });
    EXPECT_TRUE(WaitFile(tmp_.File("sync/sent")));
    // Removed so that the second round waits for its own signal and not the one left from the
    // first.
    std::filesystem::remove(tmp_.File("sync/sent"));
    // Shows that an upload is really under way; without it an empty directory afterwards would
    // prove nothing.
    EXPECT_EQ(Staged().size(), 1u);
    if (close_service) {
      inbox_->Close();
    } else {
      // This call changes `port_`, which is safe beside the client thread because the script was
      // given its port before it could signal.
      FTPConfig next = Config();
      ASSERT_TRUE(inbox_->SetFTP(kCtx, next));
    }
    // Looked at without waiting: the call that stopped the server has to return after the
    // session's clean-up, not before it.
    EXPECT_TRUE(Staged().empty());
    client.join();
  }
  // The data sent began like a PDF, yet an interrupted upload must not be filed as a shortened
  // scan.
  EXPECT_TRUE(Titles().empty());
}

TEST_F(FTPInboxTest, EachSessionGetsTheCertificateOnFileNow) {
  ZV_REQUIRE_PROGRAM("openssl");
  Enable(Config());
  // Signs on with a fresh connection each time and returns what openssl prints, which names the
  // subject of the certificate it was given.
  auto subject = [&] {
    auto run = peers::RunProgram({"openssl", "s_client", "-starttls", "ftp", "-connect",
                                  "127.0.0.1:" + std::to_string(port_), "-CAfile", ca_->cert_file(),
                                  "-verify_return_error", "-crlf", "-brief"},
                                 "QUIT\n", kLimit);
    EXPECT_TRUE(run);
    return run ? run->output : "";
  };
  EXPECT_NE(subject().find("CN = first"), std::string::npos);
  // The files are replaced while the server runs and no settings are applied, so the new name can
  // show up only if the certificate is asked for again.
  Certify("second");
  EXPECT_NE(subject().find("CN = second"), std::string::npos);
}

}  // namespace
}  // namespace zivudez::scaninbox
