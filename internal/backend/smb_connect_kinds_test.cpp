// The failure kinds the connection checks classify, taken from the real
// network layers rather than made by hand: the TCP probe's refused, DNS,
// deadline and cancel failures, and the TLS verification failures of the
// checks that speak TLS.
#include <gtest/gtest.h>

#include "internal/diagnostics/diagnostics.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::backend {
namespace {

using namespace std::chrono_literals;

// Dials `address` and hands back the error of the failed attempt. A dial that connects fails the
// test but still returns an error, "connected", so that callers can pass the result straight to
// Classify. The default resolver is a StaticResolver without entries: host names find no address
// in it, while literal addresses need none.
base::Error DialError(const base::Context& ctx, const std::string& address,
                      std::shared_ptr<net::Resolver> resolver = std::make_shared<net::StaticResolver>()) {
  net::Dialer dialer;
  dialer.resolver = std::move(resolver);
  auto conn = dialer.DialTCP(ctx, address);
  EXPECT_FALSE(conn) << address;
  return conn ? base::Error::New("connected") : conn.error();
}

TEST(ConnectKinds, TCPFailures) {
  const std::string closed = "127.0.0.1:" + std::to_string(peers::FreeLoopbackPort());
  EXPECT_EQ(diagnostics::Classify(DialError(base::Background(), closed)), "refused");
  EXPECT_EQ(diagnostics::Classify(DialError(base::Background(), "printsrv.example:445")), "dns");

  // A deadline that has passed and a cancellation, as the dialer reports them.
  auto [expired, cancel_expired] = base::WithTimeout(base::Background(), 0ms);
  // The deadline must have passed before the dial starts. The address is the refused port again,
  // so "timeout" and "canceled" below show that an ended context decides the kind, not the state
  // of the port.
  expired.Wait();
  EXPECT_EQ(diagnostics::Classify(DialError(expired, closed)), "timeout");
  cancel_expired();
  auto [canceled, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(diagnostics::Classify(DialError(canceled, closed)), "canceled");
}

// Each certificate is wrong in one respect only: its issuer, its name or its dates. The expected
// kind can therefore come from no other fault.
TEST(ConnectKinds, TLSVerificationFailures) {
  ZV_REQUIRE_PROGRAM("openssl");
  peers::TempDir dir;
  auto ca = peers::TestCA::Create(dir.path(), "Zivudez Test CA", "trusted");
  auto other = peers::TestCA::Create(dir.path(), "Private CA", "private");
  ASSERT_TRUE(ca && other);
  peers::CertSpec good;
  good.dns_names = {"printer.test"};
  peers::CertSpec wrong;
  wrong.dns_names = {"other.test"};
  peers::CertSpec expired = good;
  // Offsets in seconds: valid from -172800 (two days back) to -86400 (one day back), with the
  // right name and issuer.
  expired.not_before = -2 * 86400;
  expired.not_after = -86400;
  const struct {
    base::Result<peers::IssuedCert> cert;
    const char* kind;
  } cases[] = {
      {(*other)->Issue("private", good), "tls_ca"},
      {(*ca)->Issue("wrong", wrong), "tls_name"},
      {(*ca)->Issue("expired", expired), "tls_certificate"},
  };
  auto resolver = std::make_shared<net::StaticResolver>();
  resolver->Add("printer.test", {"127.0.0.1"});
  for (const auto& c : cases) {
    ASSERT_TRUE(c.cert);
    auto server = peers::OpenSSLServer::Start(c.cert->cert_file, c.cert->key_file);
    ASSERT_TRUE(server) << server.error().message();
    net::Dialer dialer;
    dialer.resolver = resolver;
    auto raw = dialer.DialTCP(base::Background(), "printer.test:" + (*server)->port());
    ASSERT_TRUE(raw) << raw.error().message();
    net::TLSClientConfig cfg;
    cfg.server_name = "printer.test";
    // Only the first CA is given to the client, which makes the certificate issued by `other` one
    // of an unknown issuer.
    cfg.ca_files = {(*ca)->cert_file()};
    auto tls = net::TLSClientHandshake(cfg, std::move(*raw), base::Background(), base::Clock::now() + 10s);
    ASSERT_FALSE(tls) << c.kind;
    EXPECT_EQ(diagnostics::Classify(tls.error()), c.kind) << tls.error().message();
  }
}

}  // namespace
}  // namespace zivudez::backend
