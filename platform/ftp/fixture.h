// The GoogleTest fixture the engine's tests share: a private directory, a
// test CA with a server certificate for 127.0.0.1, and a TestDriver that
// stores uploads in <dir>/in and offers that certificate.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ftp/ftptest.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::ftp::testing {

class FTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = peers::TestCA::Create(dir_.path(), "FTP test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::move(*ca);
    peers::CertSpec spec;
    spec.ips = {"127.0.0.1"};
    auto cert = ca_->Issue("server", spec);
    ASSERT_TRUE(cert) << cert.error().message();
    auto tls = net::TLSServerConfig::Load(cert->cert_file, cert->key_file);
    ASSERT_TRUE(tls) << tls.error().message();
    driver_.SetTLS(*tls);
    std::filesystem::create_directory(dir_.File("in"));
  }

  // Settings with TLS optional.
  static Settings Plain() {
    Settings s;
    s.tls = TLSMode::kOptional;
    return s;
  }

  // What was stored under `name`, "<missing>" when nothing was.
  std::string Stored(const std::string& name) {
    std::ifstream in(dir_.File("in/" + name), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::TestCA> ca_;
  TestDriver driver_{dir_.File("in")};
};

}  // namespace zivudez::ftp::testing
