#include "platform/ipp/ipp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/strings.h"
#include "tests/support/build_paths.h"

namespace zivudez::ipp {
namespace {

using namespace std::string_literals;

// Wire pieces written out by hand: a delimiter, and one tagged item.
std::string G(uint8_t tag) { return std::string(1, static_cast<char>(tag)); }
std::string I(uint8_t tag, std::string_view name, std::string_view value) {
  std::string s(1, static_cast<char>(tag));
  s += static_cast<char>(name.size() >> 8);
  s += static_cast<char>(name.size() & 0xff);
  s += name;
  s += static_cast<char>(value.size() >> 8);
  s += static_cast<char>(value.size() & 0xff);
  s += value;
  return s;
}
const std::string kEnd = "\x03"s;

// A response holding every value syntax, additional values with other tags,
// empty strings, nested collections, out-of-band values and two job groups.
std::string GoldenBytes() {
  std::string b = "\x02\x00\x00\x00\x00\x00\x00\x2a"s;  // 2.0, successful-ok, request-id 42
  b += G(0x01);
  b += I(0x47, "attributes-charset", "utf-8");
  b += I(0x48, "attributes-natural-language", "en");
  b += I(0x41, "status-message", "");
  b += G(0x02);
  b += I(0x21, "job-id", "\x00\x00\x00\x07"s);
  b += I(0x45, "job-uri", "ipp://h/ipp/printers/p/jobs/7");
  b += I(0x36, "job-name", "\x00\x02ru\x00\x0a\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82"s);
  b += I(0x23, "job-state", "\x00\x00\x00\x03"s);
  b += I(0x44, "job-state-reasons", "job-queued");
  b += I(0x44, "", "job-incoming");
  b += I(0x35, "job-message", "\x00\x02" "en\x00\x00"s);
  b += I(0x42, "job-originating-user-name", "");
  b += G(0x02);
  b += I(0x21, "job-id", "\xff\xff\xff\xfe"s);
  b += I(0x22, "job-printed", "\x01"s);
  b += I(0x22, "", "\x00"s);
  b += I(0x33, "copies-supported", "\x00\x00\x00\x01\x00\x00\x00\x63"s);
  b += I(0x32, "printer-resolution", "\x00\x00\x02\x58\x00\x00\x01\x2c\x03"s);
  b += I(0x31, "time-at-creation", "\x07\xea\x0c\x0f\x08\x09\x0a\x05-\x03\x00"s);
  b += I(0x30, "job-password", "\x00\xff\x10"s);
  b += I(0x30, "job-password-encryption", "");
  b += I(0x49, "document-format", "application/pdf");
  b += I(0x46, "uri-scheme", "ipps");
  b += I(0x44, "job-hold-until", "no-hold");
  b += I(0x42, "", "custom-hold");
  b += G(0x04);
  b += I(0x34, "media-col-default", "");
  b += I(0x4a, "", "media-size");
  b += I(0x34, "", "");
  b += I(0x4a, "", "x-dimension");
  b += I(0x21, "", "\x00\x00\x52\x08"s);
  b += I(0x4a, "", "y-dimension");
  b += I(0x21, "", "\x00\x00\x74\x04"s);
  b += I(0x37, "", "");
  b += I(0x4a, "", "media-source");
  b += I(0x44, "", "tray-1");
  b += I(0x42, "", "");
  b += I(0x37, "", "");
  b += I(0x34, "", "");  // a second collection value of the same attribute
  b += I(0x4a, "", "media-key");
  b += I(0x13, "", "");
  b += I(0x37, "", "");
  b += I(0x12, "printer-alert", "");
  b += I(0x13, "printer-supply", "");
  b += I(0x47, "charset-supported", "utf-8");
  b += I(0x48, "natural-language-configured", "");
  b += G(0x05);
  b += I(0x10, "job-sheets", "");
  b += kEnd;
  return b;
}

Message GoldenMessage() {
  Message m;
  m.code = kSuccessfulOk;
  m.request_id = 42;
  Group& op = m.AddOperationGroup();
  op.Add("status-message", Value::Text(""));

  Group& job = m.AddGroup(GroupTag::kJob);
  job.Add("job-id", Value::Integer(7));
  job.Add("job-uri", Value::Uri("ipp://h/ipp/printers/p/jobs/7"));
  job.Add("job-name", Value::NameWithLanguage("ru", "Отчёт"));
  job.Add("job-state", Value::Enum(3));
  job.Add("job-state-reasons", {Value::Keyword("job-queued"), Value::Keyword("job-incoming")});
  job.Add("job-message", Value::TextWithLanguage("en", ""));
  job.Add("job-originating-user-name", Value::Name(""));

  Group& second = m.AddGroup(GroupTag::kJob);
  second.Add("job-id", Value::Integer(-2));
  second.Add("job-printed", {Value::Boolean(true), Value::Boolean(false)});
  second.Add("copies-supported", Value::Range(1, 99));
  second.Add("printer-resolution", Value::Of(Resolution{600, 300, Resolution::kDotsPerInch}));
  second.Add("time-at-creation", Value::Of(DateTime{2026, 12, 15, 8, 9, 10, 5, '-', 3, 0}));
  second.Add("job-password", Value::OctetString("\x00\xff\x10"s));
  second.Add("job-password-encryption", Value::OctetString(""));
  second.Add("document-format", Value::MimeMediaType("application/pdf"));
  second.Add("uri-scheme", Value::UriScheme("ipps"));
  second.Add("job-hold-until", {Value::Keyword("no-hold"), Value::Name("custom-hold")});

  Group& printer = m.AddGroup(GroupTag::kPrinter);
  Collection size;
  size.Add("x-dimension", Value::Integer(21000));
  size.Add("y-dimension", Value::Integer(29700));
  Collection media;
  media.Add("media-size", Value::Of(size));
  media.Add("media-source", {Value::Keyword("tray-1"), Value::Name("")});
  Collection other;
  other.Add("media-key", Value::NoValue());
  printer.Add("media-col-default", {Value::Of(media), Value::Of(other)});
  printer.Add("printer-alert", Value::OutOfBand(ValueTag::kUnknown));
  printer.Add("printer-supply", Value::NoValue());
  printer.Add("charset-supported", Value::Charset("utf-8"));
  printer.Add("natural-language-configured", Value::NaturalLanguage(""));

  m.AddGroup(GroupTag::kUnsupported).Add("job-sheets", Value::OutOfBand(ValueTag::kUnsupported));
  return m;
}

// A pull source over a buffer that hands out at most `chunk` bytes a call
// and remembers how far it was read.
struct Source {
  std::string data;
  size_t chunk = 1 << 30;
  size_t pos = 0;
  size_t calls = 0;
  ReadFunc Func() {
    return [this](void* buf, size_t n) -> base::Result<size_t> {
      ++calls;
      n = std::min({n, chunk, data.size() - pos});
      std::copy_n(data.data() + pos, n, static_cast<char*>(buf));
      pos += n;
      return n;
    };
  }
};

TEST(Codec, GoldenVectorRoundTrips) {
  const std::string golden = GoldenBytes();
  const Message expected = GoldenMessage();

  auto encoded = Encode(expected);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(base::HexEncode(*encoded), base::HexEncode(golden));

  size_t used = 0;
  auto decoded = Decode(golden + "%PDF-1.7 document", kMaxMessageBytes, &used);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(used, golden.size());
  EXPECT_TRUE(*decoded == expected);
  EXPECT_EQ(decoded->FindGroups(GroupTag::kJob).size(), 2u);
}

TEST(Codec, TypedReadsFollowTheSyntax) {
  auto m = Decode(GoldenBytes());
  ASSERT_TRUE(m) << m.error().message();
  const Group* job = m->FindGroup(GroupTag::kJob);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->FindSingle("job-id")->AsInteger(), 7);
  EXPECT_EQ(job->FindSingle("job-state")->AsInteger(), 3);  // enum reads as an integer
  EXPECT_EQ(job->FindSingle("job-uri")->AsString(), "ipp://h/ipp/printers/p/jobs/7");
  EXPECT_EQ(job->FindSingle("job-state-reasons"), nullptr);  // two values
  ASSERT_NE(job->Find("job-state-reasons"), nullptr);
  const Value* name = job->FindSingle("job-name");
  EXPECT_FALSE(name->AsString());  // a name with language is not a plain string
  EXPECT_EQ(name->AsStringWithLanguage()->text, "Отчёт");

  const Group* second = m->FindGroups(GroupTag::kJob)[1];
  EXPECT_FALSE(second->FindSingle("job-password")->AsString());
  EXPECT_EQ(second->FindSingle("job-password")->AsOctets(), "\x00\xff\x10"s);
  EXPECT_EQ(second->FindSingle("copies-supported")->AsRange(), (RangeOfInteger{1, 99}));
  EXPECT_FALSE(second->FindSingle("copies-supported")->AsInteger());
  EXPECT_EQ(second->Values("job-printed").size(), 2u);

  const Group* printer = m->FindGroup(GroupTag::kPrinter);
  const Collection* media = printer->Find("media-col-default")->values[0].AsCollection();
  ASSERT_NE(media, nullptr);
  const Collection* size = media->FindSingle("media-size")->AsCollection();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->FindSingle("x-dimension")->AsInteger(), 21000);
  EXPECT_TRUE(printer->FindSingle("printer-alert")->IsOutOfBand());
  EXPECT_FALSE(printer->FindSingle("printer-alert")->AsString());
}

TEST(Codec, ValuesJoinAcrossAttributesOfOneName) {
  Group g(GroupTag::kPrinter);
  g.Add("marker-names", {Value::Name("cyan"), Value::Name("magenta")});
  g.Add("marker-levels", Value::Integer(10));
  g.Add("marker-names", Value::Name("yellow"));
  auto names = g.Values("marker-names");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2]->AsString(), "yellow");
  EXPECT_EQ(g.FindSingle("marker-names")->AsString(), "yellow");  // the multi-valued one is passed over
  EXPECT_TRUE(g.Values("absent").empty());
}

TEST(Codec, StreamStopsAtEndOfAttributes) {
  const std::string golden = GoldenBytes();
  const std::string document = "\x03\x01\x00 document bytes, starting with an end tag"s;
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    Source src{golden + document, chunk};
    auto m = DecodeStream(src.Func());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(*m == GoldenMessage());
    EXPECT_EQ(src.pos, golden.size()) << "chunk " << chunk;
    EXPECT_EQ(src.data.substr(src.pos), document);
  }
}

TEST(Codec, CapBoundsWhatIsRead) {
  const std::string golden = GoldenBytes();
  {
    Source src{golden + "doc"};
    auto m = DecodeStream(src.Func(), golden.size());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(src.pos, golden.size());
  }
  {
    Source src{golden + "doc"};
    auto m = DecodeStream(src.Func(), golden.size() - 1);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrTooLarge)) << m.error().message();
    EXPECT_LE(src.pos, golden.size() - 1);
  }
  {
    // A value length that runs past the cap fails before its bytes are read.
    std::string msg = "\x02\x00\x00\x02\x00\x00\x00\x01\x01"s + I(0x41, "x", std::string(30000, 'a')) + kEnd;
    Source src{msg};
    auto m = DecodeStream(src.Func(), 1000);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrTooLarge));
    EXPECT_LT(src.pos, 1000u);
  }
}

TEST(Codec, EveryTruncationIsAnError) {
  const std::string golden = GoldenBytes();
  for (size_t n = 0; n < golden.size(); ++n) {
    auto m = Decode(std::string_view(golden).substr(0, n));
    ASSERT_FALSE(m) << "prefix of " << n << " bytes decoded";
    EXPECT_TRUE(base::Is(m.error(), ErrTruncated)) << n << ": " << m.error().message();
  }
}

TEST(Codec, ReadErrorsKeepTheirCause) {
  const auto timeout = base::Error::New("i/o timeout", base::Kind::kTimeout);
  ReadFunc failing = [&](void*, size_t) -> base::Result<size_t> { return timeout; };
  auto m = DecodeStream(failing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read IPP message: i/o timeout");
  EXPECT_EQ(m.error().kind(), base::Kind::kTimeout);
}

std::string Header() { return "\x01\x01\x00\x0b\x00\x00\x00\x01"s; }
std::string Collection1(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += I(0x34, i == 0 ? "c" : "", "") + I(0x4a, "", "m");
  s += I(0x21, "", "\x00\x00\x00\x01"s);
  for (int i = 0; i < depth; ++i) s += I(0x37, "", "");
  return s;
}

TEST(Codec, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    std::string body;  // after the header
    std::string detail;
  };
  const Case cases[] = {
      {"unknown value tag", G(1) + I(0x5f, "x", "") + kEnd, "unknown value tag 0x5f at byte 9"},
      {"extension tag", G(1) + I(0x7f, "x", "\x00\x00\x01\x00"s) + kEnd, "unknown value tag 0x7f"},
      {"unknown group tag", G(0x0b) + kEnd, "unknown group tag 0x0b at byte 8"},
      {"reserved group tag", G(0x00) + kEnd, "unknown group tag 0x00"},
      {"attribute before a group", I(0x44, "x", "y") + kEnd, "attribute before any group"},
      {"value before a name", G(1) + I(0x44, "", "y") + kEnd, "value before any attribute name"},
      {"value before a name in a new group", G(1) + I(0x44, "a", "b") + G(2) + I(0x44, "", "c") + kEnd,
       "value before any attribute name"},
      {"short integer", G(1) + I(0x21, "x", "\x00\x01"s) + kEnd, "value of 2 bytes for tag 0x21"},
      {"long enum", G(1) + I(0x23, "x", "\x00\x00\x00\x00\x01"s) + kEnd, "value of 5 bytes for tag 0x23"},
      {"boolean 2", G(1) + I(0x22, "x", "\x02"s) + kEnd, "boolean value other than 0 or 1"},
      {"short range", G(1) + I(0x33, "x", "\x00\x00\x00\x01"s) + kEnd, "value of 4 bytes for tag 0x33"},
      {"short resolution", G(1) + I(0x32, "x", std::string(8, '\0')) + kEnd, "value of 8 bytes for tag 0x32"},
      {"short dateTime", G(1) + I(0x31, "x", std::string(10, '\0')) + kEnd, "value of 10 bytes for tag 0x31"},
      {"language past value", G(1) + I(0x35, "x", "\x00\x09" "en\x00\x00"s) + kEnd, "language longer"},
      {"text past value", G(1) + I(0x35, "x", "\x00\x02" "en\x00\x05" "ab"s) + kEnd, "wrong length"},
      {"tiny string with language", G(1) + I(0x36, "x", "\x00"s) + kEnd, "shorter than 4 bytes"},
      {"negative name length", G(1) + "\x44\x80\x00"s + kEnd, "negative name length"},
      {"negative value length", G(1) + "\x44\x00\x01x\xff\xff"s + kEnd, "negative value length"},
      {"endCollection at top", G(1) + I(0x37, "x", "") + kEnd, "value tag 0x37 outside a collection"},
      {"memberAttrName at top", G(1) + I(0x4a, "", "m") + kEnd, "value tag 0x4a outside a collection"},
      {"collection not ended", G(1) + I(0x34, "c", "") + I(0x4a, "", "m") + I(0x21, "", "\0\0\0\1"s) + kEnd,
       "collection begun at byte 9 not ended before tag 0x03"},
      {"collection value before member", G(1) + I(0x34, "c", "") + I(0x21, "", "\0\0\0\1"s) + I(0x37, "", "") + kEnd,
       "collection value before any member name"},
      {"member without value", G(1) + I(0x34, "c", "") + I(0x4a, "", "m") + I(0x37, "", "") + kEnd,
       "collection member m without a value"},
      {"empty member name", G(1) + I(0x34, "c", "") + I(0x4a, "", "") + kEnd, "empty collection member name"},
      {"named value in collection", G(1) + I(0x34, "c", "") + I(0x4a, "", "m") + I(0x21, "n", "\0\0\0\1"s) + kEnd,
       "named value inside a collection"},
      {"nesting too deep", G(1) + Collection1(33) + kEnd, "collections nested deeper than 32"},
  };
  for (const auto& c : cases) {
    auto m = Decode(Header() + c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(base::Is(m.error(), ErrMalformed)) << c.what << ": " << m.error().message();
    EXPECT_NE(m.error().message().find(c.detail), std::string::npos) << c.what << ": " << m.error().message();
  }
  // The deepest nesting allowed still decodes and encodes back to itself.
  std::string deepest = Header() + G(1) + Collection1(32) + kEnd;
  auto m = Decode(deepest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*Encode(*m), deepest);
}

TEST(Codec, OutOfBandValuesIgnoreStrayBytesAndKeepVersion) {
  auto m = Decode("\x01\x01\x00\x0b\x00\x00\x00\x05"s + G(1) + I(0x15, "x", "junk") + I(0x1f, "y", "") + kEnd);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version_major, 1);
  EXPECT_EQ(m->version_minor, 1);
  EXPECT_EQ(m->code, kGetPrinterAttributes);
  EXPECT_EQ(m->request_id, 5);
  EXPECT_EQ(m->groups[0].FindSingle("x")->tag(), ValueTag::kNotSettable);
  EXPECT_TRUE(m->groups[0].FindSingle("y")->IsOutOfBand());
  // An empty group is kept, and groups of one tag stay apart.
  m = Decode(Header() + G(1) + G(2) + G(2) + I(0x21, "job-id", "\0\0\0\1"s) + kEnd);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_TRUE(m->groups[1].attributes.empty());
  EXPECT_EQ(m->groups[2].attributes.size(), 1u);
}

TEST(Codec, EncodeRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Message m;
  };
  auto with = [](auto fill) {
    Message m;
    m.code = kPrintJob;
    fill(m.AddGroup(GroupTag::kOperation));
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({"long name", with([](Group& g) { g.Add(std::string(0x8000, 'n'), Value::Integer(1)); })});
  cases.push_back({"long value", with([](Group& g) { g.Add("v", Value::Text(std::string(0x8000, 't'))); })});
  cases.push_back({"long text with language",
                   with([](Group& g) { g.Add("v", Value::TextWithLanguage("en", std::string(0x7FFA, 't'))); })});
  cases.push_back({"empty name", with([](Group& g) { g.Add("", Value::Integer(1)); })});
  cases.push_back({"tag and data disagree", with([](Group& g) { g.Add("v", Value::String(ValueTag::kInteger, "1")); })});
  cases.push_back({"structural tag", with([](Group& g) { g.Add("v", Value::String(ValueTag::kMemberAttrName, "m")); })});
  cases.push_back({"unnamed member", with([](Group& g) {
                     Collection c;
                     c.Add("", Value::Integer(1));
                     g.Add("c", Value::Of(c));
                   })});
  cases.push_back({"nesting too deep", with([](Group& g) {
                     Value v = Value::Integer(1);
                     for (int i = 0; i < 33; ++i) {
                       Collection c;
                       c.Add("m", v);
                       v = Value::Of(c);
                     }
                     g.Add("c", v);
                   })});
  Message end;
  end.AddGroup(GroupTag::kEndOfAttributes);
  cases.push_back({"end tag as a group", end});
  for (const auto& c : cases) EXPECT_FALSE(Encode(c.m)) << c.what;

  // The longest values that fit go through.
  auto fits = with([](Group& g) {
    g.Add(std::string(0x7FFF, 'n'), Value::Text(std::string(0x7FFF, 't')));
    g.Add("l", Value::TextWithLanguage("en", std::string(0x7FF9, 't')));
  });
  auto bytes = Encode(fits);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(*Decode(*bytes) == fits);
}

TEST(Codec, AttributeWithoutValuesIsSentAsNoValue) {
  Message m;
  m.AddGroup(GroupTag::kPrinter).Add("media-supported", std::vector<Value>{});
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "\x02\x00\x00\x00\x00\x00\x00\x00\x04"s + I(0x13, "media-supported", "") + kEnd);
}

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(ZIVUDEZ_SOURCE_DIR) + "/platform/ipp/testdata/fuzz_ipp_decode/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Requests that ipptool sent, captured from the wire: another implementation's
// bytes decode, leave the document, and encode back byte for byte.
TEST(Codec, CapturedIpptoolRequests) {
  const std::string print = ReadTestdata("ipptool-print-job");
  ASSERT_FALSE(print.empty());
  size_t used = 0;
  auto m = Decode(print, kMaxMessageBytes, &used);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(print.substr(used), "%PDF-1.4 test document\n");
  EXPECT_EQ(m->code, kPrintJob);
  EXPECT_EQ(m->version_major, 1);
  const Group* job = m->FindGroup(GroupTag::kJob);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->FindSingle("page-ranges")->AsRange(), (RangeOfInteger{1, 3}));
  const Collection* media_col = job->FindSingle("media-col")->AsCollection();
  ASSERT_NE(media_col, nullptr);
  EXPECT_EQ(media_col->FindSingle("media-size")->AsCollection()->FindSingle("y-dimension")->AsInteger(), 29700);
  EXPECT_EQ(*Encode(*m), print.substr(0, used));

  const std::string gpa = ReadTestdata("ipptool-get-printer-attributes-syntaxes");
  m = Decode(gpa, kMaxMessageBytes, &used);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(used, gpa.size());
  const Group* op = m->FindGroup(GroupTag::kOperation);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->FindSingle("job-message-to-operator")->AsStringWithLanguage()->language, "");
  EXPECT_EQ(op->FindSingle("job-hold-until-time")->AsDateTime()->utc_direction, '+');
  EXPECT_EQ(*Encode(*m), gpa);
}

TEST(Names, StatusKeywordsAndOperations) {
  const std::pair<uint16_t, const char*> statuses[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0406, "client-error-not-found"},
      {0x040A, "client-error-document-format-not-supported"},
      {0x0420, "client-error-not-fetchable"},
      {0x0509, "server-error-multiple-document-jobs-not-supported"},
      {0x050C, "server-error-too-many-documents"},
      {0x0004, "0x0004"},
      {0x04ab, "0x04ab"},
      {0xffff, "0xffff"},
  };
  for (const auto& [code, keyword] : statuses) EXPECT_EQ(StatusKeyword(code), keyword);
  EXPECT_EQ(OperationName(kGetPrinterAttributes), "Get-Printer-Attributes");
  EXPECT_EQ(OperationName(kSendDocument), "Send-Document");
  EXPECT_EQ(OperationName(0x000f), "0x000f");
}

TEST(HTTPAddressTest, SchemeDefaultPortAndUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"ipp://printer.example/ipp/print", "http://printer.example:631/ipp/print"},
      {"IPPS://printer.example:8443/ipp/print", "https://printer.example:8443/ipp/print"},
      {"ipps://[fd00::7]/ipp", "https://[fd00::7]:631/ipp"},
      {"ipp://user:secret@10.0.0.9:8631/p", "http://10.0.0.9:8631/p"},
  };
  for (const auto& [uri, want] : cases) {
    base::Result<net::URL> parsed = net::ParseURL(uri);
    ASSERT_TRUE(parsed) << uri;
    EXPECT_EQ(HTTPAddress(*parsed).String(), want) << uri;
  }
}

}  // namespace
}  // namespace zivudez::ipp
