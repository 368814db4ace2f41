/*
 * Runs FlagSet against one fixed set of four options, covering strings, integers and booleans.
 * Make binds them to a caller's Options, so the tests read results from that struct, and only the
 * leftover arguments from the FlagSet. A table pins values and exact error texts, and the other
 * two tests pin the usage text and the exit statuses of ParseOrExit.
 */
#include "platform/base/flags.h"

#include <gtest/gtest.h>

namespace zivudez::base {
namespace {

struct Options {
  std::string data;
  // Differs from the default of 4 registered in Make, so the empty command line yields 4 only if
  // the FlagSet writes defaults into its targets.
  int64_t workers = 0;
  bool preload = false;
  bool version = false;
};

// The FlagSet holds pointers into o, so o must outlive it; each test declares o first.
FlagSet Make(Options& o) {
  FlagSet f("zivudezd");
  f.String(&o.data, "data", "./var/zivudez", "private data directory");
  f.Int(&o.workers, "workers", 4, "delivery workers (1–50)");
  f.Bool(&o.preload, "preload-ppds", true, "download OpenPrinting PPD catalog on first start");
  f.Bool(&o.version, "version", false, "print build version");
  return f;
}

TEST(Flags, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    std::string data = "./var/zivudez";
    int64_t workers = 4;
    bool preload = true;
    std::vector<std::string> rest = {};
  };
  // A row that leaves out trailing fields expects the defaults. An integer takes the next
  // argument, so "--workers", "0x10" gives 16, but a boolean takes a value only after "=": in
  // "-preload-ppds", "false" the second word ends the options and lands in Args.
  const Case cases[] = {
      {{}, ""},
      {{"-data", "/srv/z", "-workers=7"}, "", "/srv/z", 7},
      {{"--data=/x", "--workers", "0x10"}, "", "/x", 16},
      {{"-preload-ppds=false"}, "", "./var/zivudez", 4, false},
      {{"-preload-ppds", "false"}, "", "./var/zivudez", 4, true, {"false"}},
      {{"-workers", "3", "run", "-data", "x"}, "", "./var/zivudez", 3, true, {"run", "-data", "x"}},
      {{"--", "-data", "x"}, "", "./var/zivudez", 4, true, {"-data", "x"}},
      {{"-", "-data"}, "", "./var/zivudez", 4, true, {"-", "-data"}},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x"}, "flag provided but not defined: -x"},
      {{"---data"}, "bad flag syntax: ---data"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-workers", "many"}, "invalid value \"many\" for flag -workers: parse error"},
      {{"-workers", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -workers: value out of range"},
      {{"-preload-ppds=maybe"}, "invalid boolean value \"maybe\" for -preload-ppds: parse error"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so no value from an earlier command line can hide a missing one.
    Options o;
    FlagSet f = Make(o);
    Status st = f.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(st) << label << ": " << st.error().message();
    EXPECT_EQ(o.data, c.data) << label;
    EXPECT_EQ(o.workers, c.workers) << label;
    EXPECT_EQ(o.preload, c.preload) << label;
    EXPECT_EQ(f.Args(), c.rest) << label;
  }
}

TEST(Flags, HelpAndUsage) {
  Options o;
  FlagSet f = Make(o);
  EXPECT_TRUE(f.Parse({"-h"}).error().Is(ErrHelp));
  EXPECT_TRUE(f.Parse({"-help"}).error().Is(ErrHelp));
  std::string usage = f.Usage();
  // The -version entry shows no default because false is a zero value, while -preload-ppds shows
  // its true.
  EXPECT_EQ(usage,
            "Usage of zivudezd:\n"
            "  -data string\n    \tprivate data directory (default \"./var/zivudez\")\n"
            "  -preload-ppds\n    \tdownload OpenPrinting PPD catalog on first start (default true)\n"
            "  -version\n    \tprint build version\n"
            "  -workers int\n    \tdelivery workers (1–50) (default 4)\n");
}

TEST(Flags, ExitStatuses) {
  // This style runs the test binary again for each death test instead of continuing in a bare
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Options o;
  FlagSet f = Make(o);
  // The process exit happens in a child, and the text is matched against the child's standard
  // error.
  EXPECT_EXIT(ParseOrExit(f, {"-nope"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -nope");
  EXPECT_EXIT(ParseOrExit(f, {"-h"}), ::testing::ExitedWithCode(0), "Usage of zivudezd");
}

}  // namespace
}  // namespace zivudez::base
