// The engine against real clients: curl (OpenSSL), lftp (GnuTLS), Python's
// ftplib and openssl s_client, each uploading into a TestDriver directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/ftp/fixture.h"

namespace zivudez::ftp {
namespace {

using namespace std::literals;
using testing::TestDriver;
using testing::TestServer;

// The limit for one client program, well above the 20-second network timeouts given to lftp and
// ftplib, so those clients report their own error first.
constexpr auto kLimit = 60s;

// Adds a payload to upload and helpers that run a client program and list what arrived.
class PeerTest : public testing::FTPTest {
 protected:
  // The base set-up comes first because it creates the certificates and the "in" directory. The
  // source file lies beside "in", not inside it, so Names does not list it. The payload begins
  // "0", a line feed, then "7919 15838 ".
  void SetUp() override {
    FTPTest::SetUp();
    // Some hundred KiB that are not all alike, so a lost or reordered piece
    // shows.
    for (int i = 0; i < 40000; ++i) payload_ += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : " ");
    std::ofstream(dir_.File("scan.pdf"), std::ios::binary) << payload_;
  }

  void UsePlain() { driver_.SetSettings(Plain()); }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("in"))) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted for comparison with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Fails the test when the program could not be run, and then returns an empty result so the
  // caller can go on. A non-zero exit status is not judged here, since some cases expect one.
  peers::ProgramRun Run(const std::vector<std::string>& argv, const std::string& input = "") {
    auto run = peers::RunProgram(argv, input, kLimit);
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : peers::ProgramRun{};
  }

  std::string URL(TestServer& server, const std::string& name) {
    return "ftp://127.0.0.1:" + server.port() + "/" + name;
  }

  std::string payload_;
};

TEST_F(PeerTest, Curl) {
  ZV_REQUIRE_PROGRAM("curl");
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::string> extra;
  };
  // curl tries EPSV first, so --disable-epsv is what brings PASV under test. With --ssl-reqd curl
  // gives up rather than continue in the clear.
  std::vector<Case> cases = {
      {"plain-epsv.pdf", false, {}},
      {"plain-pasv.pdf", false, {"--disable-epsv"}},
      {"tls-epsv.pdf", true, {"--ssl-reqd"}},
      {"tls-pasv.pdf", true, {"--ssl-reqd", "--disable-epsv"}},
  };
  for (const auto& c : cases) {
    if (c.tls) {
      // Default settings make TLS mandatory. They are set before the server is built, since Listen
      // already asks for them.
      driver_.SetSettings(Settings{});
    } else {
      UsePlain();
    }
    TestServer server(driver_);
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", ca_->cert_file(), "--user", "device:secret",
                                     "-T", dir_.File("scan.pdf"), URL(server, c.name)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto run = Run(argv);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.output;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole payload twice.
    EXPECT_TRUE(Stored(c.name) == payload_) << c.name;
  }

  // Mandatory TLS: a store under PROT C fails with the driver's text; a
  // rename after the upload (-Q "-RNFR") is served.
  driver_.SetSettings(Settings{});
  TestServer server(driver_);
  // Signing in without TLS is refused when TLS is mandatory.
  auto clear = Run({"curl", "-sS", "-v", "--user", "device:secret", "-T", dir_.File("scan.pdf"),
                    URL(server, "clear.pdf")});
  EXPECT_NE(clear.status, 0);
  // The "< " is how curl -v marks a line received from the server, so this matches the reply
  // itself and not curl's own error text.
  EXPECT_NE(clear.output.find("< 530 TLS required"), std::string::npos) << clear.output;
  // --ftp-ssl-control protects the control connection only. TestDriver's OpenWrite sees TLS for
  // control but not for transfers and refuses before it creates a file.
  auto protc = Run({"curl", "-sS", "-v", "--cacert", ca_->cert_file(), "--user", "device:secret",
                    "--ftp-ssl-control", "-T", dir_.File("scan.pdf"), URL(server, "clear.pdf")});
  EXPECT_NE(protc.status, 0);
  EXPECT_NE(protc.output.find("550 PROT P required"), std::string::npos) << protc.output;
  // The dash inside a -Q value makes curl send that command after the transfer; without it RNFR
  // would come before the file exists.
  auto renamed = Run({"curl", "-sS", "--cacert", ca_->cert_file(), "--user", "device:secret", "--ssl-reqd", "-T",
                      dir_.File("scan.pdf"), URL(server, ".upload.part"), "-Q", "-RNFR .upload.part", "-Q",
                      "-RNTO final.pdf"});
  EXPECT_EQ(renamed.status, 0) << renamed.output;
  EXPECT_TRUE(Stored("final.pdf") == payload_);
  EXPECT_EQ(Stored(".upload.part"), "<missing>");
  // curl may exit before the session thread has reported the disconnect, so this waits. The driver
  // is shared, so the counters also include the sessions of the servers in the loop above.
  EXPECT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.disconnected() == d.connected(); }));
}

TEST_F(PeerTest, Lftp) {
  ZV_REQUIRE_PROGRAM("lftp");
  struct Case {
    std::string name;
    bool tls;
    bool epsv;
  };
  for (const Case& c : std::vector<Case>{{"tls-pasv.pdf", true, false},
                                         {"tls-epsv.pdf", true, true},
                                         {"plain.pdf", false, false}}) {
    if (c.tls) {
      driver_.SetSettings(Settings{});
    } else {
      UsePlain();
    }
    TestServer server(driver_);
    // ssl-force makes lftp fail rather than fall back to plain FTP, and turning ssl-allow off
    // keeps the plain case plain although the server offers TLS. With use-temp-file the upload
    // goes to a temporary name and is then renamed, so RNFR and RNTO are exercised as well.
    std::string script = std::string("set ftp:ssl-force ") + (c.tls ? "true" : "false") +
                         "; set ftp:ssl-allow " + (c.tls ? "true" : "false") +
                         "; set ftp:ssl-protect-data true; set ftp:ssl-protect-list true"
                         "; set ssl:verify-certificate no; set net:max-retries 1; set net:timeout 20"
                         "; set xfer:use-temp-file yes; set ftp:prefer-epsv " + (c.epsv ? "true" : "false") +
                         "; open -u device,secret ftp://127.0.0.1:" + server.port() +
                         "; put " + dir_.File("scan.pdf") + " -o " + c.name +
                         "; echo LIST-BEGIN; ls; cls; echo LIST-END";
    auto run = Run(peers::LftpCommand(dir_.path(), script));
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.output;
    EXPECT_TRUE(Stored(c.name) == payload_) << c.name;
    // Listings are empty and end cleanly (GnuTLS fails on a missing
    // close_notify).
    EXPECT_NE(run.output.find("LIST-BEGIN\nLIST-END"), std::string::npos) << run.output;
    EXPECT_EQ(Names(), std::vector<std::string>{c.name}) << "temporary name left behind";
    // The driver's directory outlives each server, so the file must go before the next case
    // expects to find a single name.
    std::filesystem::remove(dir_.File("in/" + c.name));
  }
}

TEST_F(PeerTest, PythonFtplib) {
  ZV_REQUIRE_PROGRAM("/usr/bin/python3");
  // TLS optional: the plain session is served, the TLS ones are held to
  // PROT P by the driver.
  UsePlain();
  TestServer server(driver_);
  // Each pass of the loop stores, renames, lists and deletes over TLS, and %d turns the flag into
  // renamed-0.pdf for PASV and renamed-1.pdf for EPSV. A refused call prints its label and the
  // three-digit code, or "accepted" if the server let it through, which the checks below would
  // then miss.
  const std::string script = R"PY(
import ftplib, io, socket, ssl, sys
port, ca, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
data = open(path, 'rb').read()

def session(epsv):
    f = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=ca), timeout=20)
    f.connect('127.0.0.1', port)
    f.login('device', 'secret')
    f.prot_p()
    if epsv:
        f.af = socket.AF_INET6  # makes ftplib use EPSV; the peer address stays
    return f

def refused(f, what, call):
    try:
        call()
        print(what, 'accepted')
    except ftplib.error_perm as e:
        print(what, str(e)[:3])

for epsv in (False, True):
    f = session(epsv)
    if not epsv:
        print('PASV', f.sendcmd('PASV'))
    f.storbinary('STOR up.pdf', io.BytesIO(data))
    f.rename('up.pdf', 'renamed-%d.pdf' % epsv)
    print('NLST', f.nlst())
    f.storbinary('STOR gone.pdf', io.BytesIO(b'x'))
    f.delete('gone.pdf')
    f.quit()

p = ftplib.FTP(timeout=20)
p.connect('127.0.0.1', port)
p.login('device', 'secret')
p.storbinary('STOR plain.pdf', io.BytesIO(data))
p.quit()

f = session(False)
refused(f, 'REST-STOR', lambda: f.storbinary('STOR r.pdf', io.BytesIO(b'x'), rest=5))
refused(f, 'APPE', lambda: f.storbinary('APPE a.pdf', io.BytesIO(b'x')))
refused(f, 'RETR', lambda: f.retrbinary('RETR renamed-0.pdf', lambda b: None, rest=3))
conn = f.transfercmd('STOR slow.pdf')
conn.sendall(b'part of a scan')
print('ABOR', f.abort()[:3], f.getresp()[:3])
conn.close()
f.quit()
print('DONE')
)PY";
  std::ofstream(dir_.File("client.py")) << script;
  auto run = Run({"/usr/bin/python3", dir_.File("client.py"), server.port(), ca_->cert_file(),
                  dir_.File("scan.pdf")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("DONE"), std::string::npos) << run.output;
  // The passive address is left empty in the settings, so the reply carries the control
  // connection's local address. The match stops before the two port numbers, which vary.
  EXPECT_NE(run.output.find("PASV 227 Entering Passive Mode (127,0,0,1,"), std::string::npos) << run.output;
  // The two lines are adjacent because the second pass prints nothing before its own listing.
  EXPECT_NE(run.output.find("NLST []\nNLST []"), std::string::npos) << run.output;
  // The three refusals come from the driver: an offset of 5, an append, and any retrieval. For
  // ABOR, 426 ends the running transfer and 226 then answers the command itself.
  for (const char* line : {"REST-STOR 550", "APPE 550", "RETR 550", "ABOR 426 226"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
  EXPECT_TRUE(Stored("renamed-0.pdf") == payload_);
  EXPECT_TRUE(Stored("renamed-1.pdf") == payload_);
  EXPECT_TRUE(Stored("plain.pdf") == payload_);
  // slow.pdf is absent because Close deletes an upload that got TransferError, and gone.pdf
  // because the client deleted it. r.pdf and a.pdf were refused before being created.
  EXPECT_EQ(Names(), (std::vector<std::string>{"plain.pdf", "renamed-0.pdf", "renamed-1.pdf"}));
  auto errors = driver_.TransferErrors();
  // The one ABOR must be reported to the driver exactly once.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "transfer aborted"), 1) << ::testing::PrintToString(errors);
}

TEST_F(PeerTest, OpenSSLStartTLS) {
  ZV_REQUIRE_PROGRAM("openssl");
  driver_.SetSettings(Settings{});
  TestServer server(driver_);
  // -starttls ftp sends AUTH TLS before the handshake, and -verify_return_error ends the run if
  // the certificate does not verify. -crlf turns the line feeds of the input into CRLF. -quiet
  // keeps the connection open after the input ends, and stops s_client from taking the Q of QUIT
  // as its own command to leave.
  auto run = Run({"openssl", "s_client", "-starttls", "ftp", "-connect", "127.0.0.1:" + server.port(), "-CAfile",
                  ca_->cert_file(), "-verify_return_error", "-crlf", "-quiet"},
                 "USER device\nPASS secret\nPWD\nQUIT\n");
  // Signing in, the working directory and the goodbye are each recognised by their reply; the exit
  // status is not checked.
  EXPECT_NE(run.output.find("230 "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("257 \"/\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("221 "), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zivudez::ftp
