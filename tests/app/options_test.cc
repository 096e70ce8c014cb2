#include "app/options.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

TEST(ParseArgs, AcceptsTheThreeOptionsInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool nobrowser;
    std::string base;
  };
  const Case kCases[] = {
      {{}, 0, false, ""},
      {{"-port", "5"}, 5, false, ""},
      {{"-port=5"}, 5, false, ""},
      {{"--port=7"}, 7, false, ""},
      {{"-nobrowser"}, 0, true, ""},
      {{"-nobrowser=false"}, 0, false, ""},
      {{"-base", "http://127.0.0.1:9/x"}, 0, false, "http://127.0.0.1:9/x"},
      {{"-base=https://a/b=c"}, 0, false, "https://a/b=c"},
      // The first argument that is not an option ends the options; the rest is ignored.
      {{"-port", "8", "extra", "-nobrowser", "-bogus"}, 8, false, ""},
      {{"--", "-nobrowser"}, 0, false, ""},
      {{"-nobrowser", "-", "-port=3"}, 0, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArgs r = parseArgs(c.args);
    ASSERT_FALSE(r.exit) << r.output;
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.nobrowser, c.nobrowser);
    EXPECT_EQ(r.options.base, c.base);
  }
}

TEST(ParseArgs, HelpAndMalformedLinesEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  };
  const Case kCases[] = {
      {{"-h"}, 0, "Usage of tolvex:"},
      {{"-help"}, 0, "Usage of tolvex:"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-base"}, 2, "flag needs an argument: -base"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-nobrowser=maybe"}, 2, "invalid boolean value \"maybe\" for -nobrowser: parse error"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
      {{"-port=70000"}, 2, "invalid value \"70000\" for flag -port: value out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArgs r = parseArgs(c.args);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
    EXPECT_NE(r.output.find("do not open a browser"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvex
