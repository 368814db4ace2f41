// The IPP probe against ippeveprinter and a scripted HTTP printer.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/diagnostics/diagnostics.h"
#include "internal/monitoring/probe_internal.h"
#include "internal/monitoring/test_util.h"
#include "platform/net/dial.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::monitoring {
namespace {

using namespace std::chrono_literals;

// One attribute of the binary encoding, written out by hand.
std::string Attr(uint8_t tag, std::string_view name, std::string_view value) {
  // Lengths go out as two bytes, high byte first: the 18 characters of attributes-charset become
  // 00 12. A value longer than 65535 bytes would lose its upper bits.
  auto u16 = [](size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  return std::string(1, static_cast<char>(tag)) + u16(name.size()) + std::string(name) + u16(value.size()) +
         std::string(value);
}

// Builds the request body without the ipp encoder, so an encoding mistake there cannot cancel
// itself out in the comparison. The order of attributes matters, since the bytes are compared
// exactly.
std::string ExpectedRequest(const std::string& uri) {
  // The explicit length 9 is needed because the literal contains NUL bytes and would otherwise
  // stop after 02. It covers version 2.0, operation 000b, request id 00000001 and the tag 01 that
  // opens the operation group.
  std::string out("\x02\x00\x00\x0b\x00\x00\x00\x01\x01", 9);
  out += Attr(0x47, "attributes-charset", "utf-8");
  out += Attr(0x48, "attributes-natural-language", "en");
  out += Attr(0x45, "printer-uri", uri);
  out += Attr(0x44, "requested-attributes", "printer-make-and-model");
  // An empty name marks a further value of the attribute before it, so these eight values and
  // printer-make-and-model form one requested-attributes list. Nothing may be inserted between
  // them.
  for (const char* v : {"printer-state", "printer-state-reasons", "marker-names", "marker-types", "marker-colors",
                        "marker-levels", "printer-supply", "printer-supply-description"}) {
    out += Attr(0x44, "", v);
  }
  return out + "\x03";
}

// An IPP answer with a printer group.
std::string Answer(uint16_t status, int32_t request_id = 1) {
  ipp::Message m;
  m.code = status;
  m.request_id = request_id;
  m.AddOperationGroup("en");
  ipp::Group& printer = m.AddGroup(ipp::GroupTag::kPrinter);
  printer.Add("printer-make-and-model", ipp::Value::Text("Scripted Printer"));
  printer.Add("printer-state", ipp::Value::Enum(4));
  printer.Add("printer-state-reasons", ipp::Value::Keyword("toner-low-warning"));
  printer.Add("marker-levels", ipp::Value::Integer(15));
  return *ipp::Encode(m);
}

TEST(ProbeIPP, SendsTheRequestAndReadsTheAnswer) {
  peers::FakePrinter printer([](const peers::CapturedRequest&) { return peers::HTTPAnswer(200, Answer(0)); });
  // printer-uri carries the target exactly as configured, letter case and all.
  std::string target = "IPP://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print?q=1";
  Config config = Defaults();
  // The printer's own URI below is not an IPP one, so the probe can only reach the scripted
  // printer if ipp_uri takes precedence.
  config.ipp_uri = target;
  auto r = Probe(base::Background(), PrinterAt("socket://192.0.2.1:9100"), config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "Scripted Printer");
  EXPECT_EQ(r->state, "processing");
  EXPECT_EQ(*r->reasons, std::vector<std::string>{"toner-low-warning"});
  ASSERT_EQ(r->supplies->size(), 1u);
  EXPECT_EQ((*r->supplies)[0].percent, 15);

  auto requests = printer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The scheme in capitals is accepted and only the path with its query reaches the request line,
  // while printer-uri in the body keeps the full configured text.
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")), "POST /ipp/print?q=1 HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/ipp");
  EXPECT_EQ(base::HexEncode(requests[0].body), base::HexEncode(ExpectedRequest(target)));
}

TEST(ProbeIPP, AnswersThatFail) {
  // Two MiB of filler behind a complete message. That case must succeed although its body is
  // larger than the endless one that is refused: what counts is where the IPP message ends, not
  // how long the body is.
  const std::string big_tail(2 << 20, 'x');
  // A message that does not end within 1 MiB: one attribute value after
  // another.
  std::string endless = Answer(0);
  // Without the closing tag the appended attributes continue the printer group. Each one takes 1 +
  // 2 + 12 + 2 + 30000 = 30017 bytes, so the loop runs 35 times before the body passes 1048576
  // bytes.
  endless.pop_back();  // the end-of-attributes tag
  while (endless.size() <= (1 << 20)) endless += Attr(0x41, "printer-info", std::string(30000, 'i'));
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // "" for success
    // Zero stands for an error without an HTTP status, which is what a 200 answer with
    // unacceptable IPP content must give.
    int http_status = 0;
  } cases[] = {
      {"redirect", peers::HTTPAnswer(301, "", "Location: http://127.0.0.1:1/\r\n"), "HTTP 301", 301},
      {"unauthorized", peers::HTTPAnswer(401, "", "WWW-Authenticate: Basic realm=\"p\"\r\n"), "HTTP 401", 401},
      {"not found status", peers::HTTPAnswer(200, Answer(0x0406)), "invalid or rejected IPP response"},
      {"redirection status", peers::HTTPAnswer(200, Answer(0x0100)), "invalid or rejected IPP response"},
      {"other request id", peers::HTTPAnswer(200, Answer(0, 2)), "invalid or rejected IPP response"},
      {"not IPP", peers::HTTPAnswer(200, "<html>", "", "text/html"), "invalid or rejected IPP response"},
      {"too large", peers::HTTPAnswer(200, endless), "invalid or rejected IPP response"},
      {"substituted attributes", peers::HTTPAnswer(200, Answer(0x0001)), ""},
      {"data after the message", peers::HTTPAnswer(200, Answer(0) + big_tail), ""},
  };
  for (const auto& c : cases) {
    peers::FakePrinter printer([&](const peers::CapturedRequest&) { return c.answer; });
    auto r = Probe(base::Background(), PrinterAt(printer.Uri()), Defaults());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    // A failure here ends the whole test and leaves the later cases unrun, since error() below
    // needs a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(r.error().CodeOf(base::Kind::kHTTPStatus), c.http_status) << c.name;
    if (c.http_status) {
      EXPECT_EQ(diagnostics::Classify(r.error()), c.http_status == 401 ? "access" : "http_status");
    }
    EXPECT_EQ(printer.Requests().size(), 1u) << c.name;  // no redirect followed, nothing retried
  }
}

TEST(ProbeIPP, TransportFailuresKeepTheirKind) {
  // A closed port.
  int closed = peers::FreeLoopbackPort();
  auto refused = Probe(base::Background(), PrinterAt("ipp://127.0.0.1:" + std::to_string(closed) + "/ipp/print"),
                       Defaults());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("IPP transport or TLS failed: ")) << refused.error().message();
  EXPECT_EQ(diagnostics::Classify(refused.error()), "refused");

  // A printer that never answers: the probe's own budget ends the wait,
  // well before the default budget would, or the caller's minute.
  peers::FakePrinter silent([](const peers::CapturedRequest&) { return std::nullopt; });
  ProbeOptions quick;
  quick.budget = 300ms;
  const base::Duration fallback = ProbeOptions{}.budget;
  // The elapsed-time check depends on this margin. With a default of 12 s the limit is 6 s, far
  // above the 300 ms budget yet below what a probe ignoring that budget would take.
  ASSERT_GE(fallback, 12s);
  auto [caller, cancel] = base::WithTimeout(base::Background(), 60s);
  auto start = base::Clock::now();
  auto timeout = Probe(caller, PrinterAt(silent.Uri()), Defaults(), quick);
  const base::Duration took = base::Clock::now() - start;
  cancel();
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(timeout.error().message().starts_with("IPP transport or TLS failed: "));
  EXPECT_EQ(diagnostics::Classify(timeout.error()), "timeout");
  EXPECT_LT(took, fallback / 2) << "the probe's budget was not what ended it";

  // A name the injected resolver does not know.
  ProbeOptions no_dns;
  // The resolver is built with no entries, so the lookup fails without depending on the machine's
  // DNS.
  no_dns.resolver = std::make_shared<net::StaticResolver>();
  auto dns = Probe(base::Background(), PrinterAt("ipp://printer.test/ipp/print"), Defaults(), no_dns);
  ASSERT_FALSE(dns);
  EXPECT_EQ(diagnostics::Classify(dns.error()), "dns");
}

// The three markers are matched by position across the lists. The stream closes when the function
// returns, so the contents are written out before the caller hands the path to the printer.
std::string WriteAttributes(const peers::TempDir& dir) {
  std::string path = dir.File("markers.conf");
  std::ofstream out(path);
  out << "ATTR text printer-make-and-model \"Zivudez Test Model\"\n"
         "ATTR name marker-names \"Black Toner\",\"Waste Toner\",\"Cyan Ink\"\n"
         "ATTR keyword marker-types toner,waste-toner,ink-cartridge\n"
         "ATTR name marker-colors \"#000000\",none,\"#00FFFF\"\n"
         "ATTR integer marker-levels 80,30,-3\n";
  return path;
}

TEST(ProbeIPP, IppEvePrinterMarkers) {
  peers::TempDir dir;
  peers::IppEveOptions options;
  options.attributes_file = WriteAttributes(dir);
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, options);
  auto r = Probe(base::Background(), PrinterAt(printer->Uri()), Defaults());
  ASSERT_TRUE(r) << r.error().message() << "\n" << printer->Log();
  EXPECT_EQ(r->model, "Zivudez Test Model");
  EXPECT_EQ(r->state, "idle");
  // Ids come from the position in the marker lists. The negative level -3 becomes an unknown
  // percentage instead of a number, and the waste toner keeps its 30 as a fill level, with filled
  // set.
  EXPECT_EQ(*r->supplies, (std::vector<Supply>{
                              {"ipp:0", "Black Toner", "toner", "#000000", 80, false},
                              {"ipp:1", "Waste Toner", "waste-toner", "none", 30, true},
                              {"ipp:2", "Cyan Ink", "ink-cartridge", "#00FFFF", std::nullopt, false},
                          }));
  EXPECT_TRUE(r->counters->empty());
}

TEST(ProbeIPP, IppEvePrinterSupplies) {
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer);
  auto r = Probe(base::Background(), PrinterAt(printer->Uri()), Defaults());
  ASSERT_TRUE(r) << r.error().message() << "\n" << printer->Log();
  EXPECT_EQ(r->state, "idle");
  // Started without an attributes file, the printer reports its built-in values. In the first
  // supply, level 25 of capacity 100 gives 25 percent, and the receptacle class sets filled.
  EXPECT_EQ(r->model, "Example Printer");
  // Its printer-supply values, "class=receptacleThatIsFilled;type=wasteToner;
  // unit=percent;maxcapacity=100;level=25;colorantname=unknown;" and so on.
  EXPECT_EQ(*r->supplies, (std::vector<Supply>{
                              {"ipp-supply:0", "Toner Waste Tank", "wasteToner", "unknown", 25, true},
                              {"ipp-supply:1", "Black Toner", "toner", "black", 75, false},
                          }));

  // The same printer over TLS with its self-signed certificate is not
  // trusted.
  auto tls = Probe(base::Background(), PrinterAt(printer->Uri("ipps", "localhost")), Defaults());
  // The options name no extra ca_files, so only the system store could vouch for the certificate.
  // The failure must come out as tls_ca, distinct from refused or timeout.
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().message().starts_with("IPP transport or TLS failed: "));
  EXPECT_EQ(diagnostics::Classify(tls.error()), "tls_ca");
}

}  // namespace
}  // namespace zivudez::monitoring
