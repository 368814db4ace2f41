/*
 * Exercises the JSON writer, the strict reader, the overlay reader and the re-indenter. Two small
 * structs list their keys in a static Fields template, and that one listing serves both encoding
 * and decoding. Output is compared byte for byte, and refused input is checked down to the
 * particular error where the reader tells kinds of refusal apart.
 */
#include "platform/base/json.h"

#include <gtest/gtest.h>

namespace zivudez::base {
namespace {

struct Options {
  std::string media;
  bool follow_me = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The written order is the order of these calls, not of the members. kOmitEmpty drops a false
    // flag, so the writer test's options object holds media alone.
    v("follow_me", self.follow_me, kOmitEmpty);
    v("media", self.media, kOmitEmpty);
  }
};

struct Record {
  std::string id;
  int64_t size = 0;
  std::vector<std::string> formats;
  Options options;
  std::string remote_id;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("size", self.size);
    v("formats", self.formats);
    v("options", self.options);
    v("remote_id", self.remote_id, kOmitEmpty);
  }
};

TEST(JSON, WriterOrderOmitAndEscapes) {
  Record r{"a<b>&c", 12, {"application/pdf"}, {"iso_a4_210x297mm", false}, ""};
  EXPECT_EQ(EncodeJSON(ToJson(r)),
            "{\"id\":\"a\\u003cb\\u003e\\u0026c\",\"size\":12,\"formats\":[\"application/pdf\"],"
            "\"options\":{\"media\":\"iso_a4_210x297mm\"}}\n");
  // These bytes are U+2028 and U+2029, line separators that older JavaScript rejects inside string
  // literals, so the writer escapes them. The compact form also lacks the newline that EncodeJSON
  // ends with.
  EXPECT_EQ(EncodeJSONCompact(Json("x\xE2\x80\xA8y\xE2\x80\xA9z")), "\"x\\u2028y\\u2029z\"");
  EXPECT_EQ(EncodeJSONCompact(Json(std::string("ok\xff"))), "\"ok\xEF\xBF\xBD\"") << "invalid UTF-8 replaced";
}

TEST(JSON, StrictReaderTable) {
  const size_t limit = 16384;
  // The text around the value takes 9 bytes, 7 before it and 2 after, so this body fills the limit
  // exactly and must still be accepted.
  std::string exact = "{\"id\":\"" + std::string(limit - 9, 'x') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  struct Case {
    std::string body;
    const Error* want;  // nullptr: success
  };
  // Blanks may follow the one value, but a second value or junk gives ErrNotOneJSON, as do blanks
  // running past the limit. Bodies holding a NUL pass their length, 5 or 12, because a plain
  // literal would end at the NUL and test something shorter.
  const Case cases[] = {
      {"{}", nullptr},
      {"{} \n\t ", nullptr},
      {"null", nullptr},
      {"{\"ID\":\"x\",\"Size\":3}", nullptr},
      {exact, nullptr},
      {"", &ErrInvalidJSON},
      {"   ", &ErrInvalidJSON},
      {"{\"id\":", &ErrInvalidJSON},
      {"{\"nope\":1}", &ErrInvalidJSON},
      {"{\"size\":\"3\"}", &ErrInvalidJSON},
      {"{\"size\":1.5}", &ErrInvalidJSON},
      {"{\"options\":{\"extra\":true}}", &ErrInvalidJSON},
      {exact.substr(0, exact.size() - 1) + "x\"}", &ErrInvalidJSON},
      {"{}{}", &ErrNotOneJSON},
      {"{} x", &ErrNotOneJSON},
      {"{}" + std::string(limit, ' '), &ErrNotOneJSON},
      {std::string("{}\0{}", 5), &ErrNotOneJSON},
      {std::string("{\"id\":\"a\0b\"}", 12), &ErrInvalidJSON},
  };
  for (const Case& c : cases) {
    Record r;
    Status st = DecodeStrict(c.body, limit, r);
    // Cut to 40 bytes so that a failing 16384-byte body does not flood the report.
    std::string label = c.body.substr(0, 40);
    if (!c.want) {
      EXPECT_TRUE(st) << label << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_TRUE(st.error().Is(*c.want)) << label << " gave " << st.error().message();
    }
  }
  // Success alone would not show that keys match in any case; the values must also reach the
  // fields.
  Record r;
  ASSERT_TRUE(DecodeStrict("{\"ID\":\"x\",\"Size\":3}", limit, r));
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.size, 3);
}

TEST(JSON, ParseRefusesWhatFollowsANul) {
  // The explicit lengths keep the bytes after the NUL in view. Without them the first text would
  // be a plain 4, which parses.
  for (std::string_view text : {std::string_view("4\0junk", 6), std::string_view("{}\0", 3),
                                std::string_view("\"a\0b\"", 5)})
    EXPECT_FALSE(ParseJSON(text)) << text.size();
  EXPECT_TRUE(ParseJSON("4"));
}

TEST(JSON, OverlayKeepsDefaultsAndIgnoresUnknown) {
  Record r{"default-id", 7, {"a"}, {"iso_a4_210x297mm", true}, "r"};
  // Absent keys keep their values even inside the nested object, a false that is present replaces
  // true, and the unknown key passes, unlike in DecodeStrict.
  ASSERT_TRUE(Overlay(R"({"size":9,"options":{"follow_me":false},"future":1})", r));
  EXPECT_EQ(r.id, "default-id");
  EXPECT_EQ(r.size, 9);
  EXPECT_EQ(r.options.media, "iso_a4_210x297mm");
  EXPECT_FALSE(r.options.follow_me);
  EXPECT_FALSE(Overlay("{broken", r));
}

}  // namespace
}  // namespace zivudez::base

namespace zivudez::base {
namespace {

// Blanks before the value are dropped, while those after it are kept: the third case loses its tab
// but keeps its closing blanks, carriage return and newline.
TEST(IndentJSON, TokensStayAsReceived) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(  {"a":1,"b":[true,null,{}],"c":[]})" "\n",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    {}\n  ],\n  \"c\": []\n}\n"},
      // Numbers, escapes and keys exactly as written; blanks inside empty
      // containers and between tokens dropped.
      {R"({"k\u003c\"":1.50e+02 , "x" : [ ] ,"y":{ }})",
       "{\n  \"k\\u003c\\\"\": 1.50e+02,\n  \"x\": [],\n  \"y\": {}\n}"},
      {"\t\"s,: {[\"  \r\n", "\"s,: {[\"  \r\n"},
      {"-0", "-0"},
  };
  for (const Case& c : cases) {
    auto got = IndentJSON(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (const std::string& bad : std::vector<std::string>{"", "  ", "{", "{} {}", "{'a':1}", "nul", "[1,]", std::string("4\0:1", 4)}) {
    auto got = IndentJSON(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(Is(got.error(), ErrNotJSON)) << bad;
  }
}

}  // namespace
}  // namespace zivudez::base
