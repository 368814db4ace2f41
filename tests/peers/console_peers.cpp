// Starts one test peer for the console's browser tests, prints its addresses
// as one JSON line on standard output and stops it when standard input
// closes, so that the JavaScript tests reuse the C++ fixtures as they are.
//
//   console_peers ippeveprinter <attributes-file | -> [formats]
//     {"uri":"ipp://127.0.0.1:<port>/ipp/print","port":<port>,"spool":<its spool directory>}
//     (formats: the document formats it takes, comma-separated; PDF alone
//     when not given)
//   console_peers sinks <dir>
//     raw printers for the print path's outcomes: two that record every
//     document into <dir>/sink<i>-<n> once its connection ends, one that
//     never reads, an IPP printer answering 301 and one refusing every
//     document:
//     {"record":[uri,uri],"stall":uri,"redirect":uri,"refusing":uri}
//   console_peers escl
//     the scripted eSCL scanner, each scan one PDF page:
//     {"uri":"http://127.0.0.1:<port>/eSCL","page":"<the page's bytes>"}
//   console_peers aiosmtpd <dir> [auth]
//     aiosmtpd with STARTTLS and a certificate of a test CA under <dir>,
//     with `auth` also AUTH for one account after STARTTLS:
//     {"port":<port>,"ca":"<the CA's certificate file>"[,"username":...,"password":...]}
//   console_peers clamd
//     {"socket":<path>,"tcp":"127.0.0.1:<port>"}
//   console_peers snmpd
//     snmpd with an SNMPv3 user (SHA-256 / AES) and Printer-MIB rows: one
//     marker counter of impressions, one toner, a serial number:
//     {"port":<port>,"user":...,"auth":...,"priv":...,"counter":<value>}
//   console_peers rsyslog
//     rsyslogd taking RFC 5424 over plain TCP (imptcp) into a file:
//     {"endpoint":"tcp://127.0.0.1:<port>","port":<port>}
//     Then, one command a line on standard input, one JSON line back:
//     "lines" {"lines":[...]} (what it has written), "stop" {"stopped":true}.
//   console_peers postgres
//     the private PostgreSQL server with a fresh database:
//     {"dsn":"host=127.0.0.1 ..."}
//     Then, one command a line: "stop" {"stopped":true} leaves the server
//     down, "start" {"started":true} brings it back.
//   console_peers samba-dc <dir>
//     a domain controller in a network namespace of its own, a service
//     account for HTTP/print.example.test with its key table under <dir>,
//     the daemon's domain configuration with that Kerberos section, a client
//     krb5.conf and bob's tickets in a private cache:
//     {"ns":...,"domain_config":...,"krb5_config":...,"ccache":...,
//      "users":{"bob":...,"alice":...}}
//     Programs reach the controller on 127.0.0.1 inside the namespace
//     (`ip netns exec <ns> ...`).
//
// A peer that cannot run here prints {"skip":"<why>"} and exits 0, except
// under CI (CI=true), where it is a failure like any other: the reason goes
// to standard error and the exit status is 1. A usage error exits 2.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>
#include <iostream>
#include <memory>
#include <string>

#include "platform/base/json.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/clamd.h"
#include "tests/peers/fake_escl.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/mit_kdc.h"
#include "tests/peers/postgres.h"
#include "tests/peers/rsyslog.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/snmpd.h"
#include "tests/peers/tls_ca.h"

namespace {

// Blocks until standard input reaches its end (the test closed it or ended).
void WaitForEndOfInput() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int Fail(const std::string& what) {
  std::cerr << "console_peers: " << what << "\n";
  return 1;
}

int Skip(const std::string& why) {
  if (zivudez::peers::InCI()) return Fail(why);
  std::cout << zivudez::base::EncodeJSONCompact(zivudez::base::Json{{"skip", why}}) << std::endl;
  return 0;
}

// The controller and what the console's single sign-on needs of it.
int SambaDC(const std::string& dir) {
  using zivudez::base::Json;
  namespace peers = zivudez::peers;
  for (const char* program : {"samba", "samba-tool", "ip"}) {
    if (zivudez::peers::FindProgram(program).empty()) return Skip(std::string(program) + " is not installed");
  }
  if (!zivudez::peers::IsRoot()) return Skip("a network namespace needs root");
  auto dc = peers::SambaDC::Start();
  if (!dc) return Fail("domain controller: " + dc.error().message());
  auto inside = (*dc)->Enter();
  if (!inside) return Fail("enter: " + inside.error().message());
  const std::string spn = "HTTP/print.example.test";
  if (auto st = (*dc)->AddServices({{"httpprint", "Http-Print-Pass-1x", spn}}); !st) return Fail(st.error().message());
  ::mkdir((dir + "/keys").c_str(), 0700);
  const std::string keytab = dir + "/keys/http.keytab";
  if (auto st = (*dc)->ExportKeytab(spn, keytab); !st) return Fail(st.error().message());
  Json kerberos = {{"realm", (*dc)->realm()}, {"service_principal", spn}, {"keytab_file", keytab},
                   {"require_channel_binding", false}};
  const std::string config = zivudez::e2e::WriteDomainConfig(**dc, dir, kerberos);
  const std::string krb5 = dir + "/krb5.conf";
  std::ofstream(krb5) << "[libdefaults]\n default_realm = ZIVTEST.LAN\n dns_lookup_kdc = false\n"
                      << " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
                      << " udp_preference_limit = 1\n[realms]\n ZIVTEST.LAN = {\n  kdc = 127.0.0.1:88\n }\n"
                      << "[domain_realm]\n .example.test = ZIVTEST.LAN\n print.example.test = ZIVTEST.LAN\n";
  const std::string ccache = "FILE:" + dir + "/bob.cc";
  if (auto st = peers::Kinit(krb5, ccache, "bob@ZIVTEST.LAN", (*dc)->User("bob").password); !st) {
    return Fail("kinit: " + st.error().message());
  }
  Json users = {{"bob", (*dc)->User("bob").password}, {"alice", (*dc)->User("alice").password}};
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"ns", (*dc)->ns().name()},
                                                     {"domain_config", config},
                                                     {"krb5_config", krb5},
                                                     {"ccache", ccache},
                                                     {"users", users}})
            << std::endl;
  WaitForEndOfInput();
  return 0;
}

// The print path's sinks, until standard input ends.
int Sinks(const std::string& dir) {
  using zivudez::base::Json;
  namespace e2e = zivudez::e2e;
  namespace peers = zivudez::peers;
  e2e::RecordingPrinter first;
  e2e::RecordingPrinter second;
  int stall_port = 0;
  const int stall = e2e::ListenLoopback(&stall_port, 4);  // accepted by the kernel, never read
  peers::FakePrinter redirect([](const peers::CapturedRequest&) {
    return std::optional<std::string>(peers::HTTPAnswer(301, "", "Location: http://127.0.0.1:9/ipp/print\r\n"));
  });
  // An IPP printer that refuses every document's format, so its jobs fail:
  // a closed port is only waited for, as a printer that is away.
  peers::FakePrinter refusing([](const peers::CapturedRequest& req) {
    std::string ipp("\x02\x00\x04\x0a", 4);  // IPP 2.0, client-error-document-format-not-supported
    ipp += req.body.size() >= 8 ? req.body.substr(4, 4) : std::string("\0\0\0\1", 4);
    ipp += '\x01';  // operation attributes
    for (const auto& [tag, name, value] : {std::tuple<char, std::string_view, std::string_view>{
                                               '\x47', "attributes-charset", "utf-8"},
                                           {'\x48', "attributes-natural-language", "en"}}) {
      ipp += tag;
      ipp += static_cast<char>(name.size() >> 8);
      ipp += static_cast<char>(name.size() & 0xff);
      ipp += name;
      ipp += static_cast<char>(value.size() >> 8);
      ipp += static_cast<char>(value.size() & 0xff);
      ipp += value;
    }
    ipp += '\x03';
    return std::optional<std::string>(peers::HTTPAnswer(200, ipp));
  });
  std::atomic<bool> done{false};
  // Each sink's documents go to files as they end.
  auto keep = [&](e2e::RecordingPrinter& sink, int index) {
    for (size_t n = 0; !done;) {
      auto docs = sink.AtLeast(n + 1, std::chrono::seconds(1));
      if (!docs) continue;
      for (; n < docs->size(); n++) {
        const std::string path = dir + "/sink" + std::to_string(index) + "-" + std::to_string(n);
        std::ofstream(path + ".part", std::ios::binary) << (*docs)[n];
        std::rename((path + ".part").c_str(), path.c_str());
      }
    }
  };
  std::thread keep_first(keep, std::ref(first), 0);
  std::thread keep_second(keep, std::ref(second), 1);
  const std::string stall_uri = "socket://127.0.0.1:" + std::to_string(stall_port);
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"record", Json::array({first.uri(), second.uri()})},
                                                     {"stall", stall_uri},
                                                     {"redirect", redirect.Uri()},
                                                     {"refusing", refusing.Uri()}})
            << std::endl;
  WaitForEndOfInput();
  done = true;
  keep_first.join();
  keep_second.join();
  ::close(stall);
  return 0;
}

// A PDF page every scan gets.
const std::string kScanPage = "%PDF-1.4\n% scanned by the console's eSCL peer\n" + std::string(600, 'x') + "\n%%EOF\n";

int Escl() {
  using zivudez::base::Json;
  namespace peers = zivudez::peers;
  auto escl = peers::FakeEscl::Start();
  if (!escl) return Fail("eSCL: " + escl.error().message());
  (*escl)->Plan({.pages = {peers::EsclPage{200, kScanPage}}});
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"uri", (*escl)->Uri()}, {"page", kScanPage}}) << std::endl;
  WaitForEndOfInput();
  return 0;
}

int Smtp(const std::string& dir, bool auth) {
  using zivudez::base::Json;
  namespace peers = zivudez::peers;
  auto ca = peers::TestCA::Create(dir, "Zivudez console mail CA", "mail");
  if (!ca) return Fail("CA: " + ca.error().message());
  auto cert = (*ca)->Issue("smtp", peers::CertSpec{.common_name = "127.0.0.1", .dns_names = {"localhost"},
                                                   .ips = {"127.0.0.1"}});
  if (!cert) return Fail("certificate: " + cert.error().message());
  peers::AiosmtpdOptions options;
  options.cert_file = cert->cert_file;
  options.key_file = cert->key_file;
  if (auth) {
    options.username = "scanner@corp.example";
    options.password = "Smtp-Pass-1x";
  }
  std::string why;
  std::unique_ptr<peers::Aiosmtpd> smtp = peers::Aiosmtpd::Start(options, &why);
  if (!smtp) return Skip(why);
  Json info{{"port", smtp->port()}, {"ca", (*ca)->cert_file()}};
  if (auth) {
    info["username"] = options.username;
    info["password"] = options.password;
  }
  std::cout << zivudez::base::EncodeJSONCompact(info) << std::endl;
  WaitForEndOfInput();
  return 0;
}

int Clamd() {
  using zivudez::base::Json;
  std::string why;
  std::unique_ptr<zivudez::peers::Clamd> clamd = zivudez::peers::Clamd::Start(&why);
  if (!clamd) return Skip(why);
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"socket", clamd->socket_path()}, {"tcp", clamd->tcp_address()}})
            << std::endl;
  WaitForEndOfInput();
  return 0;
}

int Snmpd() {
  using zivudez::base::Json;
  const std::string marker = ".1.3.6.1.2.1.43.10.2.1.";
  const std::string supply = ".1.3.6.1.2.1.43.11.1.1.";
  zivudez::peers::SnmpdOptions options;
  options.user = "zivmon";
  options.auth_passphrase = "Auth-Phrase-2x";
  options.priv_passphrase = "Priv-Phrase-2x";
  options.objects = {
      {marker + "3.1.1", "integer", "7"},  // impressions
      {marker + "4.1.1", "counter", "48213"},
      {supply + "4.1.1", "integer", "3"},
      {supply + "5.1.1", "integer", "3"},
      {supply + "6.1.1", "octet_str", "\"Black Toner\""},
      {supply + "7.1.1", "integer", "19"},
      {supply + "8.1.1", "integer", "100"},
      {supply + "9.1.1", "integer", "64"},
      {".1.3.6.1.2.1.43.5.1.1.17.1", "octet_str", "\"SNMP-SN-77\""},
  };
  std::string why;
  std::unique_ptr<zivudez::peers::Snmpd> agent = zivudez::peers::Snmpd::Start(&why, options);
  if (!agent) return Skip(why);
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"port", agent->port()},
                                                     {"user", options.user},
                                                     {"auth", options.auth_passphrase},
                                                     {"priv", options.priv_passphrase},
                                                     {"counter", 48213}})
            << std::endl;
  WaitForEndOfInput();
  return 0;
}

int Rsyslog() {
  using zivudez::base::Json;
  std::string why;
  std::unique_ptr<zivudez::peers::Rsyslog> collector = zivudez::peers::Rsyslog::Start({}, &why);
  if (!collector) return Skip(why);
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"endpoint", collector->Endpoint()}, {"port", collector->port()}})
            << std::endl;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "lines") {
      Json lines = Json::array();
      for (const std::string& line : collector->Lines()) lines.push_back(line);
      std::cout << zivudez::base::EncodeJSONCompact(Json{{"lines", lines}}) << std::endl;
    } else if (command == "stop") {
      collector->Stop();
      std::cout << zivudez::base::EncodeJSONCompact(Json{{"stopped", true}}) << std::endl;
    } else {
      std::cout << zivudez::base::EncodeJSONCompact(Json{{"error", "unknown command"}}) << std::endl;
    }
  }
  return 0;
}

// The shared PostgreSQL server, stopped and started on command.
int Postgres() {
  using zivudez::base::Json;
  std::string why;
  zivudez::peers::Postgres* pg = zivudez::peers::Postgres::Shared(&why);
  if (pg == nullptr) return Skip(why);
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"dsn", pg->LocalDSN(pg->NewDatabase())}}) << std::endl;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "stop") {
      pg->Halt();
      std::cout << zivudez::base::EncodeJSONCompact(Json{{"stopped", true}}) << std::endl;
    } else if (command == "start") {
      if (!pg->Resume(&why)) return Fail("postgres: " + why);
      std::cout << zivudez::base::EncodeJSONCompact(Json{{"started", true}}) << std::endl;
    } else {
      std::cout << zivudez::base::EncodeJSONCompact(Json{{"error", "unknown command"}}) << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using zivudez::base::Json;
  std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "ippeveprinter" && (argc == 3 || argc == 4)) {
    zivudez::peers::IppEveOptions options;
    if (argc == 4) options.formats = argv[3];
    // "-": the printer's own attributes; each job then ends at once.
    if (std::string(argv[2]) != "-") options.attributes_file = argv[2];
    else options.command = "/bin/true";
    std::string why;
    std::unique_ptr<zivudez::peers::IppEvePrinter> printer = zivudez::peers::IppEvePrinter::Start(&why, options);
    if (!printer) return Skip(why);
    std::cout << zivudez::base::EncodeJSONCompact(
                     Json{{"uri", printer->Uri()}, {"port", printer->port()}, {"spool", printer->spool_dir()}})
              << std::endl;
    WaitForEndOfInput();
    return 0;
  }
  if (kind == "samba-dc" && argc == 3) return SambaDC(argv[2]);
  if (kind == "sinks" && argc == 3) return Sinks(argv[2]);
  if (kind == "escl" && argc == 2) return Escl();
  if (kind == "aiosmtpd" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "auth")))
    return Smtp(argv[2], argc == 4);
  if (kind == "clamd" && argc == 2) return Clamd();
  if (kind == "snmpd" && argc == 2) return Snmpd();
  if (kind == "rsyslog" && argc == 2) return Rsyslog();
  if (kind == "postgres" && argc == 2) return Postgres();
  std::cerr << "usage: console_peers ippeveprinter <attributes-file> [formats] | samba-dc <dir> | sinks <dir> | escl |"
               " aiosmtpd <dir> [auth] | clamd | snmpd | rsyslog | postgres\n";
  return 2;
}
