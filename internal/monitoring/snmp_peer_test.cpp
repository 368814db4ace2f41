// The SNMP probe against snmpd, cross-checked with snmpbulkwalk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "internal/diagnostics/diagnostics.h"
#include "internal/monitoring/probe_internal.h"
#include "internal/monitoring/test_util.h"
#include "tests/peers/snmpd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::monitoring {
namespace {

using namespace std::chrono_literals;

// The base for both versions: V3 calls it with an empty community and adds the user and pass
// phrases.
Config V2c(int port, const std::string& community = "public") {
  Config c = Defaults();
  c.enabled = true;
  c.method = "snmp";
  c.version = "2c";
  c.port = port;
  c.community = community;
  return c;
}

// The phrases default to the right ones, so a test that passes a wrong one has changed exactly
// that.
Config V3(int port, const std::string& auth = kAuth, const std::string& priv = kPriv) {
  Config c = V2c(port, "");
  c.version = "3";
  c.username = kUser;
  c.auth_password = auth;
  c.priv_password = priv;
  return c;
}

// snmpbulkwalk's numeric output of the three subtrees as bindings.
std::vector<snmp::Binding> BulkWalk(const std::vector<std::string>& security, int port) {
  // A private directory for the tool's settings and saved state, so neither the host's
  // configuration nor an earlier run can affect the walk.
  peers::TempDir home;
  std::vector<snmp::Binding> out;
  // The subtrees are walked one after the other and joined into a single list, the form parseSNMP
  // takes.
  for (std::string_view root : {kMarkerEntry, kSuppliesEntry, kSerialNumber}) {
    std::vector<std::string> argv = {"env", "SNMP_PERSISTENT_DIR=" + home.path(), "SNMPCONFPATH=" + home.path(),
                                     "HOME=" + home.path(), "snmpbulkwalk", "-On", "-M", "/dev/null", "-Cr10",
                                     "-r", "0", "-t", "2"};
    argv.insert(argv.end(), security.begin(), security.end());
    argv.push_back("127.0.0.1:" + std::to_string(port));
    argv.emplace_back(root);
    auto run = peers::RunProgram(argv, "", 20s);
    EXPECT_TRUE(run && run->status == 0) << (run ? run->output : run.error().message());
    if (!run) return out;
    std::istringstream lines(run->output);
    for (std::string line; std::getline(lines, line);) {
      // A binding looks like `.1.3.6 = INTEGER: 80`. Lines without " = " or without the leading
      // dot of a numeric OID are not bindings and are skipped. Finding " = " first also means the
      // line isn't empty when its first character is read.
      size_t eq = line.find(" = ");
      if (eq == std::string::npos || line[0] != '.') continue;
      snmp::Binding b;
      b.oid = line.substr(0, eq);
      std::string value = line.substr(eq + 3);
      // Splits "INTEGER: 80" into type and text. Without a ": " the whole value becomes the type
      // and the text is empty.
      size_t colon = value.find(": ");
      std::string type = value.substr(0, colon), text = colon == std::string::npos ? "" : value.substr(colon + 2);
      if (type == "INTEGER") {
        b.syntax = snmp::kInteger;
        b.integer = std::stoll(text);
      } else if (type == "Counter32") {
        b.syntax = snmp::kCounter32;
        b.number = std::stoull(text);
      } else if (type == "STRING") {
        b.syntax = snmp::kOctetString;
        // The tool prints strings in quotes, so the first and the last character are dropped.
        b.bytes = text.substr(1, text.size() - 2);
      } else {
        // Fails the test instead of skipping the line, since a binding lost here would look like a
        // fault of the probe in the comparison.
        ADD_FAILURE() << "unexpected line " << line;
      }
      out.push_back(b);
    }
  }
  return out;
}

const std::vector<std::string> kBulkV3 = {"-v3", "-l", "authPriv", "-u", kUser, "-a", "SHA-256", "-A", kAuth,
                                          "-x",  "AES", "-X",      kPriv};

TEST(ProbeSNMP, ReadsThePrinterMIBOverV2cAndV3) {
  std::unique_ptr<peers::Snmpd> agent;
  ZIVUDEZ_REQUIRE_SNMPD(agent, PrinterAgent());
  ZV_REQUIRE_PROGRAM("snmpbulkwalk");

  // SMB and raw-socket printers are walked at their URI's host.
  auto v2 = Probe(base::Background(), PrinterAt("smb://127.0.0.1/office"), V2c(agent->port()));
  ASSERT_TRUE(v2) << v2.error().message() << "\n" << agent->Log();
  auto v3 = Probe(base::Background(), PrinterAt("socket://127.0.0.1:9100"), V3(agent->port()));
  ASSERT_TRUE(v3) << v3.error().message() << "\n" << agent->Log();
  // The security layer must make no difference to the reading, so the values need checking for one
  // version only.
  EXPECT_EQ(*v2, *v3);

  EXPECT_EQ(v2->state, "unknown");
  EXPECT_EQ(v2->serial, "SN-12345");
  EXPECT_EQ(*v2->counters, (std::vector<Counter>{{"1.1", 12345, "impressions"}}));
  // The order is that of the ids as text, so "1.10" comes before "1.2". A supply without a usable
  // description is named after its index, and one without a usable level has no percentage instead
  // of 0.
  EXPECT_EQ(*v2->supplies, (std::vector<Supply>{
                               {"snmp:1.1", "Black Toner", "type:3", "", 80, false},
                               {"snmp:1.10", "Supply 1.10", "type:20", "", std::nullopt, true},
                               {"snmp:1.2", "Cyan Toner", "type:3", "", 25, false},
                           }));

  // Feeds the same parser from an independent client. This checks the probe's own transport and
  // decoding; the parser is checked by the literal values above.
  EXPECT_EQ(parseSNMP(BulkWalk({"-v2c", "-c", "public"}, agent->port())), *v2);
  EXPECT_EQ(parseSNMP(BulkWalk(kBulkV3, agent->port())), *v3);
}

TEST(ProbeSNMP, WrongPassPhrasesFailAndNothingIsKept) {
  std::unique_ptr<peers::Snmpd> agent;
  ZIVUDEZ_REQUIRE_SNMPD(agent, PrinterAgent());
  const queue::Printer printer = PrinterAt("ipp://127.0.0.1/ipp/print");
  ProbeOptions quick;
  // Bounds the wait for the cases that are meant to fail, so the test stays quick.
  quick.snmp_timeout = 500ms;
  const auto probe = [&](const Config& c) { return Probe(base::Background(), printer, c, quick); };
  // True only for this exact text and class, so a success and a failure of another kind both count
  // against the test. The text is the same for a wrong phrase, user or community, so it doesn't
  // tell which was wrong.
  const auto fails = [&](const Config& c) {
    auto r = probe(c);
    return !r && r.error().message() == "SNMP query failed or timed out" &&
           diagnostics::Classify(r.error()) == "protocol";
  };
  const int port = agent->port();
  // Wrong first, then right; right first, then wrong; for each phrase.
  EXPECT_TRUE(fails(V3(port, "wrong-auth-1", kPriv)));
  EXPECT_TRUE(probe(V3(port)));
  // The right phrases have just worked for the same user and agent. If their keys were reused,
  // this wrong phrase would pass.
  EXPECT_TRUE(fails(V3(port, "wrong-auth-1", kPriv)));
  EXPECT_TRUE(fails(V3(port, kAuth, "wrong-priv-1")));
  EXPECT_TRUE(probe(V3(port)));
  EXPECT_TRUE(fails(V3(port, kAuth, "wrong-priv-1")));
  // Both phrases are right here, so the unknown user name is the only cause of the failure.
  Config stranger = V3(port);
  stranger.username = "stranger";
  EXPECT_TRUE(fails(stranger));
  EXPECT_TRUE(fails(V2c(port, "private")));
  EXPECT_TRUE(probe(V2c(port)));
}

TEST(ProbeSNMP, SilentAgentFailsAfterOneWait) {
  SilentAgent agent;
  for (const Config& config : {V3(agent.port), V2c(agent.port)}) {
    auto start = base::Clock::now();
    auto r = Probe(base::Background(), PrinterAt("socket://127.0.0.1:9100"), config);
    auto took = base::Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SNMP query failed or timed out");
    // One wait of 2 s, not the probe's whole 12 s; a second try would
    // reach the agent.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
    // One request in each round, so nothing was sent again after the wait. The same agent serves
    // both rounds, so Received has to count anew each time.
    EXPECT_EQ(agent.Received(), 1) << config.version;
  }
}

TEST(ProbeSNMP, AgentFaultsAndLimits) {
  // The script fills a single column, so each row is one binding and becomes one supply, and the
  // number of rows tests the limit on bindings directly.
  const std::string column = std::string(kSuppliesEntry) + ".9.1";
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    size_t supplies;
  } cases[] = {
      {"repeated OID", peers::PassPersistRows(column, 3, /*repeat=*/true), false, 0},
      {"2048 bindings", peers::PassPersistRows(column, 2048), true, 2048},
      {"2049 bindings", peers::PassPersistRows(column, 2049), false, 0},
  };
  // The script is part of the agent's options, so each case starts an agent of its own. 2048
  // bindings pass and 2049 fail the whole probe: there is no shortened reading. A repeated OID
  // fails as well, since a walk that doesn't move forward might not end.
  for (const auto& c : cases) {
    peers::SnmpdOptions options;
    options.pass_script = c.script;
    std::unique_ptr<peers::Snmpd> agent;
    ZIVUDEZ_REQUIRE_SNMPD(agent, options);
    auto r = Probe(base::Background(), PrinterAt("socket://127.0.0.1"), V2c(agent->port()));
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name << ": " << (r ? "" : r.error().message()) << agent->Log();
    if (c.ok) {
      EXPECT_EQ(r->supplies->size(), c.supplies) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), "SNMP query failed or timed out") << c.name;
    }
  }
}

TEST(ProbeSNMP, WalkStopsAfter256Requests) {
  peers::SnmpdOptions options;
  // 2600 rows are more than 256 requests can fetch at 10 bindings each, as 256 × 10 = 2560.
  options.pass_script = peers::PassPersistRows(std::string(kSuppliesEntry) + ".9.1", 2600);
  std::unique_ptr<peers::Snmpd> agent;
  ZIVUDEZ_REQUIRE_SNMPD(agent, options);
  snmp::Settings s;
  s.target = "127.0.0.1";
  s.port = static_cast<uint16_t>(agent->port());
  s.community = "public";
  snmp::Client client(s);
  ASSERT_TRUE(client.Connect());
  size_t seen = 0;
  // Calls the walk directly because Probe would stop at its limit of 2048 bindings first. The
  // callback accepts everything, so only the walk itself can end early. It then returns an error,
  // although the 2560 bindings fetched so far have already been handed over.
  auto st = walkSNMP(client, kSuppliesEntry, [&](const snmp::Binding&) {
    ++seen;
    return base::Ok();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(seen, 2560u);
}

TEST(ProbeSNMP, AgentWithoutPrinterMIB) {
  std::unique_ptr<peers::Snmpd> agent;
  ZIVUDEZ_REQUIRE_SNMPD(agent);
  auto r = Probe(base::Background(), PrinterAt("socket://127.0.0.1"), V2c(agent->port()));
  // An agent that answers but has none of the three subtrees counts as a success. The lists are
  // present and empty, and the serial number is left out of the JSON.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(*r)),
            R"({"state":"unknown","reasons":[],"supplies":[],"counters":[]})");
}

}  // namespace
}  // namespace zivudez::monitoring
