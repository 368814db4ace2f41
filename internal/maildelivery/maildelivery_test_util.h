// Fixtures of the mail delivery tests: a job store in a fresh data
// directory, the service on it with short budgets, a test CA with a
// certificate for "localhost", and helpers to store settings.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/maildelivery/maildelivery.h"
#include "internal/queue/store.h"
#include "platform/net/dial.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::maildelivery::testing {

using namespace std::chrono_literals;

inline void WriteFile(const std::string& path, const std::string& data, int mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

struct MailFixture {
  peers::TempDir data;
  std::unique_ptr<queue::Store> store;
  std::unique_ptr<Service> mail;
  std::unique_ptr<peers::TestCA> ca;
  peers::IssuedCert cert;     // localhost and 127.0.0.1
  peers::IssuedCert expired;  // the same names, no longer valid
  std::shared_ptr<net::StaticResolver> resolver = std::make_shared<net::StaticResolver>();

  MailFixture() {
    auto opened = queue::OpenDatabase(data.File("db"), "");
    if (!opened) ADD_FAILURE() << opened.error().message();
    store = std::move(*opened);
    auto made = peers::TestCA::Create(data.path(), "Mail Test CA");
    if (!made) ADD_FAILURE() << made.error().message();
    ca = std::move(*made);
    peers::CertSpec spec;
    spec.dns_names = {"localhost"};
    spec.ips = {"127.0.0.1"};
    cert = *ca->Issue("server", spec);
    spec.not_before = -7200;
    spec.not_after = -3600;
    expired = *ca->Issue("expired", spec);
    resolver->Add("localhost", {"127.0.0.1"});
    resolver->Add("mail.example", {"127.0.0.1"});
    Rebuild(TestOptions());
  }

  // The fixture's resolver and CA, and budgets that no exchange with a
  // scripted or real server crosses on a loaded machine; a test that waits
  // a budget out sets its own.
  Options TestOptions() const {
    Options options;
    options.mail_timeout = 60s;
    options.check_timeout = 60s;
    options.resolver = resolver;
    options.ca_files = {ca->cert_file()};
    return options;
  }

  // aiosmtpd in `mode` with the fixture's certificate and the one account
  // "svc" / "pa55" that Settings() signs in with.
  peers::AiosmtpdOptions ServerOptions(peers::AiosmtpdOptions::Mode mode = peers::AiosmtpdOptions::kStartTLS) const {
    peers::AiosmtpdOptions o;
    o.mode = mode;
    o.cert_file = cert.cert_file;
    o.key_file = cert.key_file;
    o.username = "svc";
    o.password = "pa55";
    return o;
  }

  // The service anew (the same key file) with `options`.
  void Rebuild(Options options) {
    auto built = New(data.path(), store.get(), std::move(options));
    if (!built) ADD_FAILURE() << built.error().message();
    mail = std::move(*built);
  }

  // Enabled settings for a server on localhost:`port`.
  static Config Settings(int port, const std::string& mode = "starttls", const std::string& username = "svc",
                         const std::string& password = "pa55") {
    Config c;
    c.enabled = true;
    c.host = "localhost";
    c.port = port;
    c.mode = mode;
    c.from = "zivudez@example.com";
    c.username = username;
    c.password = password;
    c.domains = std::vector<std::string>{"example.com"};
    c.max_mib = 20;
    return c;
  }

  void Save(const Config& c) {
    auto stored = mail->Configure(base::Background(), c);
    ASSERT_TRUE(stored) << stored.error().message();
  }
};

// The steps of a report as "code:status".
inline std::vector<std::string> StepCodes(const diagnostics::Report& report) {
  std::vector<std::string> out;
  for (const auto& s : report.steps) out.push_back(s.code + ":" + s.status);
  return out;
}

}  // namespace zivudez::maildelivery::testing
