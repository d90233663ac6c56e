/*
 * Table tests for FlagSet: each case defines setup, service and dev afresh, parses the arguments
 * and compares the error text or, on success, the three values and the remaining arguments. The
 * other tests check that -h and -help give kErrHelp unless a flag named h is defined, and the
 * exact text Usage renders for sorted flags, back-quoted value names, multi-line help and
 * defaults.
 */
#include "cmd/nyxarvpn/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyx::nyxarvpn {
namespace {

TEST(FlagSet, ParsesTheWaysGoProgramsTakeFlags) {
  struct Case {
    std::vector<std::string> args;
    bool setup, dev;
    std::string service;
    std::vector<std::string> rest;
    std::string error;  // empty: none
  } cases[] = {
      {{}, false, false, "", {}, ""},
      {{"-setup", "--dev"}, true, true, "", {}, ""},
      {{"-dev=false", "-dev=T", "-setup=0"}, false, true, "", {}, ""},
      {{"-service", "install"}, false, false, "install", {}, ""},
      {{"--service=stop", "-service=start"}, false, false, "start", {}, ""},
      {{"-service="}, false, false, "", {}, ""},
      {{"-service", "-dev"}, false, false, "-dev", {}, ""},  // a text flag takes the next argument
      {{"-dev", "install", "-setup"}, false, true, "", {"install", "-setup"}, ""},
      {{"-dev", "--", "-setup"}, false, true, "", {"-setup"}, ""},
      {{"-", "-setup"}, false, false, "", {"-", "-setup"}, ""},
      {{"-bogus"}, false, false, "", {}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, false, false, "", {}, "flag provided but not defined: -bogus"},
      {{"-dev=maybe"}, false, false, "", {}, "invalid boolean value \"maybe\" for -dev: parse error"},
      {{"-dev="}, false, false, "", {}, "invalid boolean value \"\" for -dev: parse error"},
      {{"-service"}, false, false, "", {}, "flag needs an argument: -service"},
      {{"---dev"}, false, false, "", {}, "bad flag syntax: ---dev"},
      {{"-=x"}, false, false, "", {}, "bad flag syntax: -=x"},
  };
  for (const auto& tc : cases) {
    // A fresh FlagSet per case, since a name cannot be defined twice and parsed values would carry
    // over.
    FlagSet fs("prog");
    bool* setup = fs.Bool("setup", false, "s");
    std::string* service = fs.String("service", "", "v");
    bool* dev = fs.Bool("dev", false, "d");
    const std::string what = ::testing::PrintToString(tc.args);
    Error err = fs.Parse(tc.args);
    EXPECT_EQ(err ? err.Text() : "", tc.error) << what;
    // After an error the values may be half-set, so only the error is compared.
    if (err) continue;
    EXPECT_EQ(*setup, tc.setup) << what;
    EXPECT_EQ(*dev, tc.dev) << what;
    EXPECT_EQ(*service, tc.service) << what;
    EXPECT_EQ(fs.Args(), tc.rest) << what;
  }
}

TEST(FlagSet, HelpIsItsOwnResultUnlessDefined) {
  // One and two leading minuses both reach the help check.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    FlagSet fs("prog");
    EXPECT_TRUE(Is(fs.Parse(std::vector<std::string>{arg}), kErrHelp)) << arg;
  }
  FlagSet fs("prog");
  bool* h = fs.Bool("h", false, "own h");
  // With h defined, -h parses as that boolean flag and gives no error.
  EXPECT_FALSE(fs.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSet, UsageListsFlagsSortedWithValueNamesAndDefaults) {
  FlagSet fs("/opt/prog");
  fs.String("zone", "eu", "the `region` to use");
  fs.Bool("v", false, "verbose");
  fs.Bool("color", true, "colour output\nwhen a terminal");
  fs.String("name", "", "a name");
  // "v" is the only name short enough for its help to share the line, and the empty default of
  // "name" and the false default of "v" are left out.
  EXPECT_EQ(fs.Usage(),
            "Usage of /opt/prog:\n"
            "  -color\n"
            "    \tcolour output\n"
            "    \twhen a terminal (default true)\n"
            "  -name string\n"
            "    \ta name\n"
            "  -v\tverbose\n"
            "  -zone region\n"
            "    \tthe region to use (default \"eu\")\n");
}

}  // namespace
}  // namespace nyx::nyxarvpn
