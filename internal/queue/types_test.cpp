/*
 * Pins the text forms of the queue's types: JSON keys and their order, stored print options, state
 * words, identifiers, timestamps and the schema. Many checks compare whole encoded strings, so
 * moving, renaming or adding a key fails here. The tests share no state and open no database; the
 * schema is handled purely as text.
 */
#include "internal/queue/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/database/database.h"
#include "internal/queue/store_internal.h"
#include "platform/base/timefmt.h"

namespace zivudez::queue {
namespace {

TEST(JobJSON, KeysInOrderAndRemoteIDOmittedWhenEmpty) {
  Job job;
  job.id = "j";
  job.options.media = "iso_a4_210x297mm";
  job.state = "queued";
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(job)),
            R"({"options":{"media":"iso_a4_210x297mm"},"id":"j","printer_id":"","owner":"","title":"",)"
            R"("format":"","size":0,"state":"queued","detail":"","created_at":"","updated_at":""})");
  job.remote_id = "17";
  // Searching with both neighbouring keys checks where remote_id lands, not just that it is
  // present.
  EXPECT_NE(base::EncodeJSONCompact(base::ToJson(job)).find(R"("detail":"","remote_id":"17","created_at")"),
            std::string::npos);
}

TEST(RecordJSON, PrinterAccessAndAuditKeys) {
  Printer p;
  p.id = "p";
  p.formats = {"application/pdf"};
  // Filled by the test before encoding. With no ppd_id the accepted list is the printer's own
  // formats, so both arrays hold the same entry.
  p.input_formats = AcceptedFormats(p);
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(p)),
            R"({"id":"p","name":"","uri":"","formats":["application/pdf"],"paused":false,)"
            R"("input_formats":["application/pdf"]})");
  p.ppd_id = "abc";
  // input_formats still holds the list computed before ppd_id was set; what counts here is the
  // position of the new key.
  EXPECT_NE(base::EncodeJSONCompact(base::ToJson(p)).find(R"("paused":false,"ppd_id":"abc","input_formats")"),
            std::string::npos);

  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(PrinterAccess{})), R"({"public":false,"users":[],"groups":[]})");

  AuditEvent e;
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(e)),
            R"({"instance_id":"","event_id":0,"job_id":"","state":"","detail":"","timestamp":"","user":"",)"
            R"("printer_id":"","printer":"","format":"","bytes":0})");
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(Event{"queued", "accepted", "t"})),
            R"({"state":"queued","detail":"accepted","at":"t"})");
}

TEST(PrintOptionsCodec, EncodesOnlyWhatIsSetAndDecodesStrictlyEnough) {
  // Unset members leave no key behind, so default options become an empty object.
  EXPECT_EQ(encodeOptions({}), "{}");
  PrintOptions full{true, "iso_a4_210x297mm", "two-sided-long-edge", "monochrome", 3};
  EXPECT_EQ(encodeOptions(full),
            R"({"follow_me":true,"media":"iso_a4_210x297mm","sides":"two-sided-long-edge","color":"monochrome",)"
            R"("copies":3})");
  auto back = decodeOptions(encodeOptions(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  auto empty = decodeOptions("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PrintOptions{});

  // Covers broken syntax, a wrong top-level type, wrong member types and copies out of range: 1
  // and 101 are refused, while 3 passes above. An empty string is refused too, although "{}" is
  // valid.
  for (const char* bad : {"not json", "[1]", R"({"media":5})", R"({"follow_me":"yes"})", "", R"({"copies":1})",
                          R"({"copies":-2})", R"({"copies":101})"}) {
    auto got = decodeOptions(bad);
    ASSERT_FALSE(got) << bad;
    // One message serves each kind of bad input, so a caller cannot tell a syntax error from a
    // range error by its text.
    EXPECT_EQ(got.error().message(), "invalid persisted print options") << bad;
  }
}

TEST(Formats, PPDPrintersTakeTheFilterInputsOthersTheirOwnList) {
  Printer direct;
  direct.formats = {"application/pdf", "image/urf"};
  Printer ppd = direct;
  ppd.ppd_id = "0123";
  EXPECT_EQ(AcceptedFormats(direct), direct.formats);
  // A ppd_id replaces the printer's own list instead of extending it: image/urf, copied from
  // direct, is gone. The vectors are compared in order.
  EXPECT_EQ(AcceptedFormats(ppd), (std::vector<std::string>{"application/pdf", "application/postscript", "image/jpeg",
                                                            "image/png", "image/pwg-raster", "text/plain"}));
  struct Case {
    // Refers to the printers declared above, which outlive the table.
    const Printer& printer;
    std::string format;
    bool want;
  } cases[] = {
      {direct, "application/pdf", true},  {direct, "image/urf", true},        {direct, "image/pwg-raster", false},
      {direct, "Application/PDF", false}, {direct, "application/pdf ", false}, {ppd, "image/pwg-raster", true},
      {ppd, "image/urf", false},          {ppd, "", false},
  };
  for (const auto& c : cases) {
    // Accepts has two overloads with the arguments swapped, and both must agree. Matching is
    // exact: another letter case, a trailing space or an empty format is refused.
    EXPECT_EQ(Accepts(c.format, c.printer), c.want) << c.format;
    EXPECT_EQ(Accepts(c.printer, c.format), c.want) << c.format;
  }
}

TEST(States, TerminalAndDeliveryWords) {
  for (auto s : {kQueued, kHeldRelease, kHeld, kReceiving, kProcessing}) {
    EXPECT_TRUE(IsJobState(s));
    EXPECT_FALSE(IsTerminal(s)) << s;
    EXPECT_FALSE(IsDeliveryState(s)) << s;
  }
  for (auto s : {kSubmitted, kFailed, kUnknown}) {
    EXPECT_TRUE(IsTerminal(s)) << s;
    EXPECT_TRUE(IsDeliveryState(s)) << s;
  }
  // Canceled ends a job without being a delivery outcome, so the two predicates are not
  // interchangeable.
  EXPECT_TRUE(IsTerminal(kCanceled));
  EXPECT_FALSE(IsDeliveryState(kCanceled));
  EXPECT_FALSE(IsJobState("Queued"));
}

TEST(Identifiers, ThirtyTwoLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = ID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The set drops duplicates, so a final size of 200 proves that no identifier came twice.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Stored times are compared as text; their order must be the order of time.
TEST(Timestamps, UTCWithoutTrailingZerosAndTextOrderIsTimeOrder) {
  std::vector<std::string> times;
  for (int i = 0; i < 20000; ++i) times.push_back(now());
  // 2026-12-15T08:18:06.010915183Z: nine fractional digits, none trailing 0.
  for (const auto& t : times) {
    // 19 characters of date and time, the dot, nine digits and Z make 30. Equal width is what
    // makes text order work: "06.1Z" would sort after "06.15Z", because 'Z' is greater than '5',
    // though it is the earlier time.
    ASSERT_EQ(t.size(), 30u) << t;
    ASSERT_EQ(t.substr(19, 1) + t.substr(29), ".Z") << t;
    ASSERT_EQ(t.substr(20, 9).find_first_not_of("0123456789"), std::string::npos) << t;
    ASSERT_NE(t[28], '0') << t;
    ASSERT_TRUE(base::ParseTime(t)) << t;
  }
  // Equal neighbours would pass; what must not happen is a later call giving a smaller text.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST(Schema, PostgreSQLRewriteFindsItsFragments) {
  const std::string pg = database::Rewrite(kSchema, true);
  // The searches include the surrounding text, so a change of spacing or column order in kSchema
  // can fail them too. 2147483647 is 2^31-1, the largest signed 32-bit value.
  EXPECT_NE(pg.find("ipp_jobs(id BIGSERIAL PRIMARY KEY CHECK(id<=2147483647),"), std::string::npos) << pg;
  EXPECT_NE(pg.find("events (id BIGSERIAL PRIMARY KEY, job_id TEXT"), std::string::npos) << pg;
  EXPECT_NE(pg.find("size BIGINT NOT NULL"), std::string::npos) << pg;
  // Without the PostgreSQL flag the schema must come back unchanged, byte for byte.
  EXPECT_EQ(database::Rewrite(kSchema, false), kSchema);
  // Eleven statements, each on a line of its own after one blank.
  EXPECT_EQ(std::count(kSchema.begin(), kSchema.end(), ';'), 11);
  EXPECT_EQ(kSchema.substr(0, 2), "\n ");
}

}  // namespace
}  // namespace zivudez::queue
