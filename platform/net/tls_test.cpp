/*
 * Drives the TLS handshake end to end over loopback TCP, then checks the certificate helpers that
 * need no connection. The client side runs against openssl server processes, the server side
 * against both this module's client and openssl s_client. Certificates are issued at run time,
 * once for a whole suite, and shared by its tests through static pointers, while the server tests
 * open a new listener for each test. Where both ends live in one process, the server handshake
 * runs on a worker thread, and a test joins that thread before it looks at the result.
 */
#include "platform/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <thread>

#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/net/dial.h"
#include "platform/net/url.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::net {
namespace {

using namespace std::chrono_literals;

// Computes the expected hash directly with EVP, apart from the code under test. The result is raw
// bytes, not hex: the buffer has room for the largest digest, and len cuts it to the real size, 32
// bytes for SHA-256 or 48 for SHA-384.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// One CA the clients trust, one they do not, and the certificates of the
// cases: good, foreign CA, wrong name, expired.
class TLSFixture : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and TLSServerTest inherits it, so the static pointers
  // are filled again for that suite after the earlier one has torn them down.
  static void SetUpTestSuite() {
    dir_ = new peers::TempDir();
    auto ca = peers::TestCA::Create(dir_->path(), "Zivudez Test CA", "trusted");
    auto other = peers::TestCA::Create(dir_->path(), "Unknown CA", "unknown");
    ASSERT_TRUE(ca && other);
    // Ownership leaves the unique_ptr here, because the CA must outlive this function for later
    // tests to issue more certificates; TearDownTestSuite deletes it. The second CA is dropped on
    // return, and just the certificate it issued is kept.
    ca_ = ca->release();
    peers::CertSpec good;
    good.dns_names = {"printer.test"};
    good.ips = {"127.0.0.1"};
    good_ = new peers::IssuedCert(*ca_->Issue("good", good));
    // Same names and addresses as the good certificate, so the issuer is what a client can object
    // to.
    foreign_ = new peers::IssuedCert(*(*other)->Issue("foreign", good));
    peers::CertSpec wrong;
    wrong.dns_names = {"other.test"};
    wrong_name_ = new peers::IssuedCert(*ca_->Issue("wrong", wrong));
    // Copies the good spec and moves the validity window wholly into the past, from -172800 to
    // -86400, so that names and issuer still fit and the dates alone cause the failure.
    peers::CertSpec expired = good;
    expired.not_before = -2 * 86400;
    expired.not_after = -86400;
    expired_ = new peers::IssuedCert(*ca_->Issue("expired", expired));
    // Both test names lead to loopback, so dialling them needs no DNS.
    auto resolver = std::make_shared<StaticResolver>();
    resolver->Add("printer.test", {"127.0.0.1"});
    resolver->Add("other.test", {"127.0.0.1"});
    resolver_ = new std::shared_ptr<Resolver>(resolver);
  }
  static void TearDownTestSuite() {
    delete resolver_;
    delete good_;
    delete foreign_;
    delete wrong_name_;
    delete expired_;
    delete ca_;
    delete dir_;
  }

  // Adds the test CA to the system store rather than replacing it. The name serves as SNI and as
  // the name to verify; it has no influence on where Connect dials.
  TLSClientConfig Client(const std::string& name) {
    TLSClientConfig cfg;
    cfg.server_name = name;
    cfg.ca_files = {ca_->cert_file()};
    return cfg;
  }

  // Dials `port` on printer.test and runs the client handshake.
  base::Result<std::unique_ptr<Stream>> Connect(const std::string& port, const TLSClientConfig& cfg,
                                          const base::Context& ctx = base::Background()) {
    // The address dialled is that of printer.test whatever cfg.server_name says, which lets a test
    // ask for a name or IP that differs from the server's. The handshake deadline is counted from
    // the end of the dial, so a slow dial does not eat into it.
    Dialer d;
    d.resolver = *resolver_;
    d.timeout = 60s;
    ZV_ASSIGN(auto raw, d.DialTCP(ctx, "printer.test:" + port));
    return TLSClientHandshake(cfg, std::move(raw), ctx, base::Clock::now() + 60s);
  }

  // Plain pointers, so that the objects are destroyed in TearDownTestSuite at a known moment and
  // not during static destruction at program exit.
  static inline peers::TempDir* dir_;
  static inline peers::TestCA* ca_;
  static inline peers::IssuedCert* good_;
  static inline peers::IssuedCert* foreign_;
  static inline peers::IssuedCert* wrong_name_;
  static inline peers::IssuedCert* expired_;
  static inline std::shared_ptr<Resolver>* resolver_;
};

TEST_F(TLSFixture, ClientVerifiesAgainstOpenSSLServer) {
  ZV_REQUIRE_PROGRAM("openssl");
  auto server = peers::OpenSSLServer::Start(good_->cert_file, good_->key_file);
  ASSERT_TRUE(server) << server.error().message();

  auto s = Connect((*server)->port(), Client("printer.test"));
  ASSERT_TRUE(s) << s.error().message();
  const TLSInfo* info = (*s)->TLS();
  ASSERT_NE(info, nullptr);
  // Neither end is limited to an older version here, so the highest one they share is expected.
  EXPECT_EQ(info->version, "TLSv1.3");
  EXPECT_EQ(info->peer_certificate, good_->der);
  // ECDSA with SHA-256: the binding is the certificate's SHA-256.
  EXPECT_EQ(info->server_end_point, base::SHA256(good_->der));

  // The -www server answers a GET over the session.
  ASSERT_TRUE((*s)->WriteAll("GET / HTTP/1.0\r\n\r\n"));
  char buf[64];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, 8), "HTTP/1.0");
  (*s)->Close();  // s_server serves one connection at a time

  // An IP literal is verified against the certificate's IP entries.
  auto by_ip = Connect((*server)->port(), Client("127.0.0.1"));
  ASSERT_TRUE(by_ip) << by_ip.error().message();
  (*by_ip)->Close();
  auto wrong_ip = Connect((*server)->port(), Client("127.0.0.2"));
  ASSERT_FALSE(wrong_ip);
  EXPECT_EQ(wrong_ip.error().kind(), base::Kind::kTLSName);

  // TLS 1.2 sessions work too.
  auto tls12 = peers::OpenSSLServer::Start(good_->cert_file, good_->key_file, {"-tls1_2"});
  ASSERT_TRUE(tls12);
  auto s12 = Connect((*tls12)->port(), Client("printer.test"));
  ASSERT_TRUE(s12) << s12.error().message();
  EXPECT_EQ((*s12)->TLS()->version, "TLSv1.2");
}

TEST_F(TLSFixture, VerificationFailureKinds) {
  ZV_REQUIRE_PROGRAM("openssl");
  // Each row spoils one property of the certificate and keeps the requested name the same, so the
  // kind reported can be traced to that property.
  struct Case {
    const char* name;
    const peers::IssuedCert* cert;
    std::string server_name;
    base::Kind kind;
  };
  const Case cases[] = {
      {"unknown CA", foreign_, "printer.test", base::Kind::kTLSCA},
      {"other name", wrong_name_, "printer.test", base::Kind::kTLSName},
      {"expired", expired_, "printer.test", base::Kind::kTLSCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peers::OpenSSLServer::Start(c.cert->cert_file, c.cert->key_file);
    ASSERT_TRUE(server) << server.error().message();
    auto s = Connect((*server)->port(), Client(c.server_name));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().message();
  }
  // Without our CA file the system store alone does not know the test CA.
  auto server = peers::OpenSSLServer::Start(good_->cert_file, good_->key_file);
  ASSERT_TRUE(server);
  TLSClientConfig system_only;
  system_only.server_name = "printer.test";
  auto s = Connect((*server)->port(), system_only);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kTLSCA);
  // The text after the prefix is OpenSSL's own wording for verify result 20, the code that
  // VerifyResults below maps to the same kind.
  EXPECT_EQ(s.error().message(), "tls: failed to verify certificate: unable to get local issuer certificate");
}

TEST_F(TLSFixture, ClientRefusesTLS11Server) {
  ZV_REQUIRE_PROGRAM("openssl");
  // OpenSSL 3 does not negotiate TLS 1.1 above security level 0. Without the lowered level the
  // server itself would be unable to speak it, and the test would no longer show that the client's
  // minimum is the cause.
  auto server = peers::OpenSSLServer::Start(good_->cert_file, good_->key_file,
                                            {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  ASSERT_TRUE(server) << server.error().message();
  auto s = Connect((*server)->port(), Client("printer.test"));
  ASSERT_FALSE(s);
  // Version negotiation fails before a certificate is judged, hence the protocol kind and none of
  // the verification kinds.
  EXPECT_EQ(s.error().kind(), base::Kind::kProtocol) << s.error().message();
}

// A listener that accepts at the TCP level and then says nothing.
TEST_F(TLSFixture, SilentServerHitsDeadlineOrCancel) {
  // Port 0 lets the system choose a free port, which is then read back from the socket. Nothing
  // calls accept: the kernel completes the TCP connection from the backlog, so the dial succeeds
  // and the client is left waiting for the server's first handshake bytes.
  auto lfd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(lfd);
  std::string port = SplitHostPort(SocketAddress(*lfd))->second;
  Dialer d;
  d.resolver = *resolver_;

  auto raw = d.DialTCP(base::Background(), "printer.test:" + port);
  ASSERT_TRUE(raw);
  auto start = base::Clock::now();
  auto s = TLSClientHandshake(Client("printer.test"), std::move(*raw), base::Background(), start + 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kTimeout) << s.error().message();
  EXPECT_TRUE(s.error().Is(ErrIOTimeout));

  auto raw2 = d.DialTCP(base::Background(), "printer.test:" + port);
  ASSERT_TRUE(raw2);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread holds its own copy of the cancel function, and the jthread joins when the test's
  // scope ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  start = base::Clock::now();
  auto s2 = TLSClientHandshake(Client("printer.test"), std::move(*raw2), ctx, start + 30s);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().kind(), base::Kind::kCanceled) << s2.error().message();
  // The bound sits between the cancel at 50 ms and the deadline at 30 s. A handshake that ignored
  // the context would run into the deadline, giving kTimeout and missing this limit.
  EXPECT_LT(base::Clock::now() - start, 20s);
  ::close(*lfd);
}

// Our server side, with our client and with openssl s_client.
class TLSServerTest : public TLSFixture {
 protected:
  void SetUp() override {
    auto cfg = TLSServerConfig::Load(good_->cert_file, good_->key_file);
    ASSERT_TRUE(cfg) << cfg.error().message();
    config_ = *cfg;
    auto lfd = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(lfd);
    lfd_ = *lfd;
    port_ = SplitHostPort(SocketAddress(lfd_))->second;
  }
  // GoogleTest runs this even when an assertion stopped SetUp early; lfd_ is then still -1 and
  // there is nothing to close.
  void TearDown() override {
    if (lfd_ >= 0) ::close(lfd_);
  }

  // Accepts one connection and runs the server handshake; on success writes
  // "hello\n" and closes.
  std::jthread ServeOne(base::Result<std::unique_ptr<Stream>>* out, std::unique_ptr<Stream>* plain = nullptr) {
    // The thread writes through out and plain, so both must outlive it and must not be read before
    // join. Tests declare them ahead of the thread, so that on an early return the jthread is
    // destroyed, and thereby joined, first.
    return std::jthread([this, out, plain] {
      auto raw = Accept(lfd_, base::Background());
      if (!raw) {
        *out = raw.error();
        return;
      }
      *out = TLSServerHandshake(*config_, std::move(*raw), base::Background(), base::Clock::now() + 10s, plain);
      // CloseWrite ends just the sending direction. The stream stays alive in *out, so the test
      // can still read its TLS info after the join.
      if (*out) {
        (void)(**out)->WriteAll("hello\n");
        (void)(**out)->CloseWrite();
      }
    });
  }

  std::shared_ptr<const TLSServerConfig> config_;
  int lfd_ = -1;
  std::string port_;
};

TEST_F(TLSServerTest, HandshakeALPNAndChannelBinding) {
  // Starts as an error, so if the worker never stores a result the later assertion fails with this
  // text.
  base::Result<std::unique_ptr<Stream>> served = base::Error::New("not run");
  auto th = ServeOne(&served);
  TLSClientConfig cfg = Client("printer.test");
  // The client prefers h2, but the server offers http/1.1 alone, so the common protocol wins over
  // the client's order.
  cfg.alpn = {"h2", "http/1.1"};
  auto s = Connect(port_, cfg);
  ASSERT_TRUE(s) << s.error().message();
  // Joining before reading cannot stall: the client has already sent its last handshake message,
  // and the six bytes of greeting fit in the socket buffer.
  th.join();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ((*s)->TLS()->alpn, "http/1.1");
  EXPECT_EQ((*served)->TLS()->alpn, "http/1.1");
  EXPECT_EQ((*served)->TLS()->server_name, "printer.test");
  // Both sides compute the same binding of the server's certificate.
  EXPECT_EQ((*served)->TLS()->server_end_point, base::SHA256(good_->der));
  EXPECT_EQ((*s)->TLS()->server_end_point, (*served)->TLS()->server_end_point);
  char buf[16];
  ASSERT_TRUE((*s)->ReadFull(buf, 6));
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  auto eof = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(eof);
  // Success with a count of zero marks the end of the stream, brought about by CloseWrite in
  // ServeOne.
  EXPECT_EQ(*eof, 0u);
}

TEST_F(TLSServerTest, RecognisesPlainHTTP) {
  base::Result<std::unique_ptr<Stream>> served = base::Error::New("not run");
  std::unique_ptr<Stream> plain;
  auto th = ServeOne(&served, &plain);
  auto c = Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  th.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrPlainHTTP));
  ASSERT_NE(plain, nullptr);
  // The bytes already read come back first.
  char buf[14];
  // The buffer is exactly the 14 bytes of "GET / HTTP/1.1", so a replay that lost or repeated a
  // byte at the start would show up in the comparison.
  ASSERT_TRUE(plain->ReadFull(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "GET / HTTP/1.1");
  // The returned stream must also carry writes: the reply has to reach the client unencrypted over
  // the same connection.
  ASSERT_TRUE(plain->WriteAll("HTTP/1.1 400 Bad Request\r\n\r\n"));
  char reply[12];
  ASSERT_TRUE((*c)->ReadFull(reply, sizeof reply));
  EXPECT_EQ(std::string(reply, sizeof reply), "HTTP/1.1 400");
}

TEST_F(TLSServerTest, SilentClientHitsHandshakeDeadline) {
  // No worker thread is needed, since the connection waits in the listener's backlog until Accept
  // is called on this same thread.
  auto c = Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + port_);
  ASSERT_TRUE(c);
  auto raw = Accept(lfd_, base::Background());
  ASSERT_TRUE(raw);
  auto start = base::Clock::now();
  auto s = TLSServerHandshake(*config_, std::move(*raw), base::Background(), start + 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kTimeout) << s.error().message();
  EXPECT_LT(base::Clock::now() - start, 20s);

  // A client that goes away mid-handshake is a protocol failure.
  auto c2 = Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + port_);
  ASSERT_TRUE(c2);
  // The length is passed because the fourth byte is zero; built from the bare literal, the string
  // would stop after three bytes. After the close the server meets the end of the stream long
  // before its 10 s deadline, so the kind is kProtocol and not kTimeout.
  ASSERT_TRUE((*c2)->WriteAll(std::string("\x16\x03\x01\x00\x10", 5)));
  (*c2)->Close();
  auto raw2 = Accept(lfd_, base::Background());
  ASSERT_TRUE(raw2);
  auto s2 = TLSServerHandshake(*config_, std::move(*raw2), base::Background(), base::Clock::now() + 10s);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().kind(), base::Kind::kProtocol) << s2.error().message();
}

TEST_F(TLSServerTest, OpenSSLClientSeesHTTP11OnlyAndNoTickets) {
  ZV_REQUIRE_PROGRAM("openssl");
  base::Result<std::unique_ptr<Stream>> served = base::Error::New("not run");
  auto th = ServeOne(&served);
  // RunProgram occupies this thread until s_client ends, so the server has to be running already.
  // The -ign_eof option keeps s_client reading after its own input has ended; otherwise it could
  // quit before the greeting arrives.
  auto run = peers::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + port_, "-servername",
                                "printer.test", "-CAfile", ca_->cert_file(), "-verify_return_error", "-alpn",
                                "h2,http/1.1", "-ign_eof"},
                               "", 20s);
  th.join();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(served) << served.error().message() << "\n" << run->output;
  EXPECT_NE(run->output.find("ALPN protocol: http/1.1"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("hello"), std::string::npos) << run->output;
  // s_client prints this phrase when a TLS 1.3 ticket reaches it, so its absence shows that the
  // server sent none.
  EXPECT_EQ(run->output.find("New Session Ticket"), std::string::npos) << run->output;
}

TEST_F(TLSServerTest, RefusesTLS11Client) {
  ZV_REQUIRE_PROGRAM("openssl");
  base::Result<std::unique_ptr<Stream>> served = base::Error::New("not run");
  auto th = ServeOne(&served);
  // Security level 0 lets s_client really offer TLS 1.1, so the refusal comes from the server's
  // minimum and not from the client's own settings.
  auto run = peers::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + port_, "-tls1_1", "-cipher",
                                "ALL:@SECLEVEL=0"},
                               "", 20s);
  th.join();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_NE(run->status, 0);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), base::Kind::kProtocol) << served.error().message();
}

TEST_F(TLSFixture, ServerConfigLoadErrors) {
  // Both files are valid in themselves; what is wrong is the pairing, a key from one certificate
  // with the chain of another.
  auto mismatch = TLSServerConfig::Load(good_->cert_file, wrong_name_->key_file);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match certificate");
  auto missing = TLSServerConfig::Load(dir_->File("none.crt"), good_->key_file);
  ASSERT_FALSE(missing);
  // rfind with position 0 is a prefix test: the path must be named, while the reason after it may
  // vary.
  EXPECT_EQ(missing.error().message().rfind("tls: load certificate " + dir_->File("none.crt") + ": ", 0), 0u);
  auto not_key = TLSServerConfig::Load(good_->cert_file, good_->cert_file);
  EXPECT_FALSE(not_key);
}

TEST_F(TLSFixture, ServerEndPointDigest) {
  // RFC 5929: the signature's digest, except MD5 and SHA-1 become SHA-256.
  struct Case {
    const char* digest;
    const EVP_MD* want;
  };
  // The sha1 row is the exception: its certificate is signed with SHA-1, yet the binding is
  // expected to be SHA-256.
  const Case cases[] = {{"sha256", EVP_sha256()}, {"sha384", EVP_sha384()}, {"sha512", EVP_sha512()},
                        {"sha1", EVP_sha256()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    peers::CertSpec spec;
    spec.digest = c.digest;
    auto cert = ca_->Issue(std::string("digest-") + c.digest, spec);
    ASSERT_TRUE(cert) << cert.error().message();
    auto hash = TLSServerEndPoint(cert->der);
    ASSERT_TRUE(hash) << hash.error().message();
    // The hash covers the whole DER encoding, signature included.
    EXPECT_EQ(*hash, Digest(c.want, cert->der));
  }
  EXPECT_FALSE(TLSServerEndPoint("not a certificate"));

  // RSA-PSS names its digest in the signature's parameters.
  ZV_REQUIRE_PROGRAM("openssl");
  const std::string pss = dir_->File("pss.crt");
  // SHA-384 is chosen so that the two paths give different results: code that missed the digest in
  // the PSS parameters and fell back to SHA-256 would return 32 bytes instead of 48.
  auto made = peers::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                 dir_->File("pss.key"), "-out", pss, "-subj", "/CN=pss", "-days", "1", "-sha384",
                                 "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1"},
                                "", std::chrono::seconds(60));
  // The message is the program's output if it ran, or the start error if it did not.
  ASSERT_TRUE(made && made->status == 0) << (made ? made->output : made.error().message());
  auto pem = base::ReadFile(pss, 1 << 20);
  ASSERT_TRUE(pem);
  auto der = FirstPEMCertificate(*pem);
  ASSERT_TRUE(der) << der.error().message();
  auto hash = TLSServerEndPoint(*der);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, Digest(EVP_sha384(), *der));
  EXPECT_FALSE(FirstPEMCertificate("no PEM here"));
}

// Uses the numeric values of OpenSSL's X509_V_ERR_* codes and needs no handshake, which also
// covers results that the connection tests do not produce, such as 7, expected to map to the
// general kTLSVerify.
TEST(TLSKinds, VerifyResults) {
  EXPECT_EQ(VerifyResultKind(0), base::Kind::kNone);
  EXPECT_EQ(VerifyResultKind(20), base::Kind::kTLSCA);           // unable to get local issuer
  EXPECT_EQ(VerifyResultKind(18), base::Kind::kTLSCA);           // self-signed
  EXPECT_EQ(VerifyResultKind(62), base::Kind::kTLSName);         // host name mismatch
  EXPECT_EQ(VerifyResultKind(10), base::Kind::kTLSCertificate);  // expired
  EXPECT_EQ(VerifyResultKind(9), base::Kind::kTLSCertificate);   // not yet valid
  EXPECT_EQ(VerifyResultKind(7), base::Kind::kTLSVerify);        // signature failure
}

}  // namespace
}  // namespace zivudez::net
