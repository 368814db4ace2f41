/*
 * Feeds hand-built IPP attributes and SNMP bindings to the parsers and compares the readings they
 * give, and checks the exact JSON of settings and readings. Small builders make the inputs, so the
 * tests need no printer and share no state. The last test goes through Probe itself, with targets
 * expected to be refused with a fixed message. Most expectations are literal values, so a changed
 * default, key order, list order or error text shows up as a failure here.
 */
#include <gtest/gtest.h>

#include "internal/monitoring/probe_internal.h"

namespace zivudez::monitoring {
namespace {

// Compact output lets the tests compare whole strings, key order included.
std::string JSON(const auto& value) { return base::EncodeJSONCompact(base::ToJson(value)); }

TEST(Config, DefaultsAndPublic) {
  // No secret appears among the defaults because empty secrets are left out of the JSON, while
  // credentials_set is written even when false.
  EXPECT_EQ(JSON(Defaults()),
            R"({"enabled":false,"method":"ipp","ipp_uri":"","interval_seconds":300,"snmp_port":161,)"
            R"("snmp_version":"3","snmp_username":"","credentials_set":false,"warning_percent":20,)"
            R"("critical_percent":5})");
  Config c = Defaults();
  c.community = "public";
  c.auth_password = "auth-secret";
  c.priv_password = "priv-secret";
  c.credentials_set = true;
  // A secret that is set does get encoded, so its absence further down is the work of publicConfig
  // and not of the encoder.
  EXPECT_NE(JSON(c).find("\"community\":\"public\""), std::string::npos);
  Config p = publicConfig(c);
  EXPECT_TRUE(p.community.empty() && p.auth_password.empty() && p.priv_password.empty());
  // The flag has to survive the blanking, as it is all that remains to show that credentials
  // exist.
  EXPECT_TRUE(p.credentials_set);
  std::string out = JSON(p);
  // Looks for the key names and not the secret values, so a key written with an empty value would
  // fail as well.
  for (const char* key : {"community", "auth_password", "priv_password"}) {
    EXPECT_EQ(out.find(key), std::string::npos) << key;
  }
}

TEST(Reading, JSONForms) {
  // A default Reading has no lists at all and encodes them as null; one from the parser has empty
  // lists and encodes them as [].
  EXPECT_EQ(JSON(Reading{}), R"({"reasons":null,"supplies":null,"counters":null})");
  Reading parsed = parseIPP(ipp::AttributeList{});
  EXPECT_EQ(JSON(parsed), R"({"state":"unknown","reasons":[],"supplies":[],"counters":[]})");
  // An unknown percentage is written as null, whereas an empty color is left out altogether.
  Supply s{"ipp:0", "Black", "toner", "", std::nullopt, false};
  EXPECT_EQ(JSON(s), R"({"id":"ipp:0","name":"Black","kind":"toner","percent":null,"filled":false})");
  // The largest unsigned 64-bit value, which would come out changed if counters passed through a
  // signed or floating-point number.
  Counter c{"1.1", 18446744073709551615u, "impressions"};
  EXPECT_EQ(JSON(c), R"({"id":"1.1","value":18446744073709551615,"unit":"impressions"})");

  // A stored reading reads back as it was written.
  parsed.supplies->push_back(Supply{"ipp:0", "Black", "toner", "black", 40, false});
  Reading back;
  ASSERT_TRUE(base::FromJson(base::ToJson(parsed), back, true));
  EXPECT_EQ(back, parsed);
}

// A name listed twice is added twice, which is how the tests below build repeated attributes.
ipp::AttributeList Attrs(std::initializer_list<std::pair<const char*, std::vector<ipp::Value>>> list) {
  ipp::AttributeList attrs;
  for (const auto& [name, values] : list) attrs.Add(name, values);
  return attrs;
}

std::vector<ipp::Value> Keywords(std::initializer_list<const char*> words) {
  std::vector<ipp::Value> out;
  for (const char* w : words) out.push_back(ipp::Value::Keyword(w));
  return out;
}

TEST(ParseIPP, StateModelAndReasons) {
  // An integer 3 counts as idle just like the enum 3, but the keyword "idle" does not: the state
  // is read as a number only, and numbers outside 3 to 5 are unknown.
  struct Case {
    ipp::Value state;
    const char* want;
  } cases[] = {
      {ipp::Value::Enum(3), "idle"},      {ipp::Value::Enum(4), "processing"}, {ipp::Value::Enum(5), "stopped"},
      {ipp::Value::Enum(6), "unknown"},   {ipp::Value::Integer(3), "idle"},    {ipp::Value::Keyword("idle"), "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIPP(Attrs({{"printer-state", {c.state}}})).state, c.want) << c.want;
  }
  // The model arrives with a language tag, of which only the text is kept, and a lone "none"
  // leaves the list of reasons empty but present.
  Reading r = parseIPP(Attrs({{"printer-make-and-model", {ipp::Value::TextWithLanguage("en", "Katusha M100")}},
                              {"printer-state-reasons", Keywords({"none"})}}));
  EXPECT_EQ(r.model, "Katusha M100");
  EXPECT_TRUE(r.reasons->empty());
  // Values of repeated attributes join; empty and "none" drop; duplicates stay.
  r = parseIPP(Attrs({{"printer-state-reasons", Keywords({"media-low-warning", "", "none"})},
                      {"printer-state-reasons", Keywords({"media-low-warning"})},
                      {"printer-make-and-model", {ipp::Value::Integer(7)}}}));
  EXPECT_EQ(*r.reasons, (std::vector<std::string>{"media-low-warning", "media-low-warning"}));
  // A model of a non-text syntax is ignored without spoiling the rest of the reading.
  EXPECT_EQ(r.model, "");
}

TEST(ParseIPP, Markers) {
  // The lists differ in length on purpose: three names, two levels, two types and one color. The
  // names set the count, and the printer-supply value must be ignored because markers are present.
  Reading r = parseIPP(Attrs({
      {"marker-names", {ipp::Value::Name("Black"), ipp::Value::Name("Waste"), ipp::Value::Name("")}},
      {"marker-levels", {ipp::Value::Integer(60), ipp::Value::Integer(-3)}},
      {"marker-types", Keywords({"toner", "waste-toner"})},
      {"marker-colors", {ipp::Value::Name("#000000")}},
      {"printer-supply", {ipp::Value::OctetString("type=toner;level=10;unit=percent;")}},
  }));
  ASSERT_EQ(r.supplies->size(), 3u);
  EXPECT_EQ((*r.supplies)[0], (Supply{"ipp:0", "Black", "toner", "#000000", 60, false}));
  // Level -3 is outside 0 to 100 and so unknown, and "waste" within the type marks the supply as
  // one that fills up.
  EXPECT_EQ((*r.supplies)[1], (Supply{"ipp:1", "Waste", "waste-toner", "", std::nullopt, true}));
  // The third name is empty, so the default takes over, numbered from one: index 2 becomes "Supply
  // 3".
  EXPECT_EQ((*r.supplies)[2], (Supply{"ipp:2", "Supply 3", "", "", std::nullopt, false}));

  // Levels alone: default names in order; above 100 is unknown.
  r = parseIPP(Attrs({{"marker-levels", {ipp::Value::Integer(0), ipp::Value::Integer(100), ipp::Value::Integer(101)}}}));
  ASSERT_EQ(r.supplies->size(), 3u);
  EXPECT_EQ((*r.supplies)[0].name, "Supply 1");
  // Zero is a real level and must stay distinct from unknown.
  EXPECT_EQ((*r.supplies)[0].percent, 0);
  EXPECT_EQ((*r.supplies)[1].percent, 100);
  EXPECT_EQ((*r.supplies)[2].name, "Supply 3");
  EXPECT_EQ((*r.supplies)[2].percent, std::nullopt);

  std::vector<ipp::Value> many;
  // 200 levels exceed kMaxSupplies, so the first 128 are kept and the last id is index 127.
  for (int i = 0; i < 200; ++i) many.push_back(ipp::Value::Integer(50));
  r = parseIPP(Attrs({{"marker-levels", many}}));
  ASSERT_EQ(r.supplies->size(), 128u);
  EXPECT_EQ(r.supplies->back().id, "ipp:127");
}

TEST(ParseIPP, PrinterSupplyWithoutMarkers) {
  // The first two rows differ only in the unit: level 50 in percent is taken as it is despite a
  // capacity of 200, while in sheets it becomes 50 * 100 / 200 = 25. A zero capacity, a negative
  // level or a level that is no number gives unknown.
  struct Case {
    const char* value;
    std::optional<int> percent;
  } cases[] = {
      {"type=tonerCartridge;maxcapacity=200;level=50;class=supplyThatIsConsumed;colorantname=black;unit=percent;", 50},
      {"type=tonerCartridge;maxcapacity=200;level=50;class=supplyThatIsConsumed;colorantname=black;unit=sheets;", 25},
      {"type=tonerCartridge;maxcapacity=0;level=50;unit=sheets;", std::nullopt},
      {"maxcapacity=200;level=150;unit=percent;", 75},  // over 100 percent: the capacity decides
      {"maxcapacity=100;level=-2;unit=percent;", std::nullopt},
      {"maxcapacity=100;level=x;unit=percent;", std::nullopt},
      {"level=10; unit=percent ;level=20;junk", 20},  // trimmed parts, the last level wins
      {"level=20;unit = percent", std::nullopt},      // keys are not trimmed inside a part
  };
  for (const auto& c : cases) {
    Reading r = parseIPP(Attrs({{"printer-supply", {ipp::Value::OctetString(c.value)}}}));
    ASSERT_EQ(r.supplies->size(), 1u) << c.value;
    EXPECT_EQ((*r.supplies)[0].percent, c.percent) << c.value;
  }
  // Three syntaxes in one attribute: octets and text are both parsed, and the integer yields an
  // empty supply that still takes its place. There are only two descriptions, one of them empty,
  // so the second and third supplies get default names.
  Reading r = parseIPP(Attrs({
      {"printer-supply",
       {ipp::Value::OctetString("type=tonerCartridge;maxcapacity=200;level=50;class=supplyThatIsConsumed;"
                                "colorantname=black;unit=percent;"),
        ipp::Value::Text("type=wasteToner;class=receptacleThatIsFilled;level=10;maxcapacity=100;unit=percent;"),
        ipp::Value::Integer(5)}},
      {"printer-supply-description", {ipp::Value::Text("Black Toner"), ipp::Value::Text("")}},
  }));
  ASSERT_EQ(r.supplies->size(), 3u);
  EXPECT_EQ((*r.supplies)[0], (Supply{"ipp-supply:0", "Black Toner", "tonerCartridge", "black", 50, false}));
  EXPECT_EQ((*r.supplies)[1], (Supply{"ipp-supply:1", "Supply 2", "wasteToner", "", 10, true}));
  EXPECT_EQ((*r.supplies)[2], (Supply{"ipp-supply:2", "Supply 3", "", "", std::nullopt, false}));
}

// Signed values go into the integer field; unsigned syntaxes use the number field through Num, so
// the builder must fit the syntax.
snmp::Binding Int(std::string oid, int64_t v) {
  snmp::Binding b;
  b.oid = std::move(oid);
  b.syntax = snmp::kInteger;
  b.integer = v;
  return b;
}

// The bytes are stored raw, which lets the tests pass in text that is not valid UTF-8.
snmp::Binding Str(std::string oid, std::string v) {
  snmp::Binding b;
  b.oid = std::move(oid);
  b.syntax = snmp::kOctetString;
  b.bytes = std::move(v);
  return b;
}

snmp::Binding Num(std::string oid, uint8_t syntax, uint64_t v) {
  snmp::Binding b;
  b.oid = std::move(oid);
  b.syntax = syntax;
  b.number = v;
  return b;
}

TEST(ParseSNMP, CountersSuppliesAndSerial) {
  // The prefixes are kMarkerEntry and kSuppliesEntry with a trailing dot. What follows is the
  // column number and then the row index, so "9.1.10" is column 9 of row 1.10.
  const std::string m = ".1.3.6.1.2.1.43.10.2.1.";
  const std::string s = ".1.3.6.1.2.1.43.11.1.1.";
  std::vector<snmp::Binding> list = {
      Int(m + "3.1.1", 7), Num(m + "4.1.1", snmp::kCounter32, 12345),
      Int(m + "3.1.2", 3), Num(m + "4.1.2", snmp::kCounter64, 9),
      Int(m + "3.1.3", 8),  // no life count: no counter
      Num(m + "4.1.4", snmp::kCounter32, 5),  // no unit: unit:0
      Int(m + "4.1.5", -1),
      // Supplies 1.1, 1.2, 1.10 (listed out of order).
      Int(s + "4.1.2", 3), Int(s + "5.1.2", 3), Str(s + "6.1.2", "Black Toner"), Int(s + "7.1.2", 7),
      Int(s + "8.1.2", 200), Int(s + "9.1.2", 50),
      Int(s + "4.1.10", 4), Int(s + "5.1.10", 20), Int(s + "7.1.10", 19), Int(s + "9.1.10", -3),
      Int(s + "4.1.1", 3), Int(s + "5.1.1", 3), Str(s + "6.1.1", "Cyan\xff"), Int(s + "7.1.1", 19),
      Int(s + "9.1.1", 70), Int(s + "9.1.1", 80),  // the later one wins
      Str(".1.3.6.1.2.1.43.5.1.1.17.1", "SN-12345"),
      Int(s + "9", 1), Int(s + "x.1.1", 1), Int(".1.3.6.1.2.1.1.3.0", 1),  // dropped
  };
  Reading r = parseSNMP(list);
  EXPECT_EQ(r.state, "unknown");
  EXPECT_EQ(r.serial, "SN-12345");
  EXPECT_TRUE(r.reasons->empty());
  // Unit 7 is expected as "impressions" and other units by number. Row 1.5 is missing because its
  // count is negative.
  EXPECT_EQ(*r.counters, (std::vector<Counter>{
                             {"1.1", 12345, "impressions"}, {"1.2", 9, "unit:3"}, {"1.4", 5, "unit:0"}}));
  // Rows come out in text order of their index, so 1.10 stands before 1.2. Row 1.2 has level 50 of
  // capacity 200, giving 25, while row 1.1 has unit 19 and no capacity, so its level of 80 is used
  // directly.
  EXPECT_EQ(*r.supplies, (std::vector<Supply>{
                             {"snmp:1.1", "Cyan\xef\xbf\xbd", "type:3", "", 80, false},
                             {"snmp:1.10", "Supply 1.10", "type:20", "", std::nullopt, true},
                             {"snmp:1.2", "Black Toner", "type:3", "", 25, false},
                         }));
  // No bindings at all still give a reading with empty lists, in the same form as an empty IPP
  // answer.
  Reading empty = parseSNMP({});
  EXPECT_EQ(JSON(empty), R"({"state":"unknown","reasons":[],"supplies":[],"counters":[]})");
}

TEST(SNMPValues, OIDOrderNumbersAndText) {
  // Components compare as numbers, so 10 comes after 9, and a longer OID comes after its own
  // prefix. Leading and trailing dots do not matter. An OID with a part that is no number or
  // exceeds 4294967295 is never after another, and equal OIDs are not after each other.
  struct Case {
    const char* a;
    const char* b;
    bool after;
  } cases[] = {
      {".1.3.6.2", ".1.3.6.1", true},   {".1.3.6.1", ".1.3.6.2", false}, {".1.3.6.1.1", ".1.3.6.1", true},
      {".1.3.6.1", ".1.3.6.1", false},  {"1.3.6.10", ".1.3.6.9.", true}, {".1.3.6.1", ".1.3.6.1.1", false},
      {".1.3.x", ".1.3.1", false},      {".1.3.4294967295", ".1.3.1", true}, {".1.3.4294967296", ".1.3.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(oidAfter(c.a, c.b), c.after) << c.a << " vs " << c.b;

  EXPECT_EQ(pduNumber(nullptr), std::nullopt);
  snmp::Binding ticks = Num(".1", snmp::kTimeTicks, 5);
  // Time ticks carry a number but do not count as an integer-like value here.
  EXPECT_EQ(pduNumber(&ticks), std::nullopt);
  snmp::Binding gauge = Num(".1", snmp::kGauge32, 4294967295u);
  EXPECT_EQ(pduNumber(&gauge), 4294967295);
  // 2^63 is one more than the largest signed 64-bit number, so it is unknown instead of wrapping
  // to a negative one.
  snmp::Binding big = Num(".1", snmp::kCounter64, uint64_t{1} << 63);
  EXPECT_EQ(pduNumber(&big), std::nullopt);
  snmp::Binding u32 = Num(".1", snmp::kUnsigned32, 7);
  EXPECT_EQ(pduNumber(&u32), 7);
  snmp::Binding neg = Int(".1", -2);
  EXPECT_EQ(pduNumber(&neg), -2);
  snmp::Binding text = Str(".1", "12");
  EXPECT_EQ(pduNumber(&text), std::nullopt);

  // Each undecodable byte becomes its own U+FFFD: one for a cut-off lead byte, three for an
  // encoded surrogate, two for an overlong form.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "plain"}, {"\xc3\xa9t\xc3", "\xc3\xa9t\xef\xbf\xbd"}, {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
           {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}}) {
    snmp::Binding b = Str(".1", in);
    EXPECT_EQ(pduString(&b), out);
  }
  snmp::Binding oid;
  oid.syntax = snmp::kObjectIdentifier;
  oid.text = ".1.3.6";
  EXPECT_EQ(pduString(&oid), ".1.3.6");
  // An integer is not turned into digits; text is taken only from text-like syntaxes.
  EXPECT_EQ(pduString(&neg), "");
}

TEST(Probe, TargetsThatCannotBeProbed) {
  queue::Printer socket_printer;
  socket_printer.uri = "socket://192.0.2.1:9100";
  Config ipp = Defaults();
  // With no monitoring URI set, the printer's own socket URI becomes the target and fails the
  // scheme check before any request is made.
  auto r = Probe(base::Background(), socket_printer, ipp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configure an ipp:// or ipps:// monitoring URI");
  // Each entry breaks one rule of validIPPTarget: wrong scheme, user information, no host, a
  // fragment, and a bracketed host that is never closed.
  for (const char* bad : {"http://192.0.2.1/ipp", "ipp://user:pw@192.0.2.1/ipp", "ipp:///ipp", "ipp://192.0.2.1/ipp#frag",
                          "ipp://[::1"}) {
    ipp.ipp_uri = bad;
    auto b = Probe(base::Background(), socket_printer, ipp);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message(), "configure an ipp:// or ipps:// monitoring URI") << bad;
  }

  // No SNMP credentials are set either, yet the missing host is what must be reported.
  Config snmp = Defaults();
  snmp.method = "snmp";
  // The first two URIs have a scheme but an empty host, and the third is no URI at all; all must
  // give the same message.
  for (const char* uri : {"socket:///", "ipp:///ipp/print", "not a uri"}) {
    queue::Printer no_host;
    no_host.uri = uri;
    auto s = Probe(base::Background(), no_host, snmp);
    ASSERT_FALSE(s) << uri;
    EXPECT_EQ(s.error().message(), "printer hostname required") << uri;
  }
}

}  // namespace
}  // namespace zivudez::monitoring
