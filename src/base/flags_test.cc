/*
 * Tests FlagSet through a fixture, Parsed, that binds five variables of the kinds a program uses
 * and then parses one argument list. Most tests are tables; each case builds a fresh Parsed, so
 * every case starts from the defaults and no value carries over from an earlier case. The tests
 * cover the ways of writing a value, switches, Go's integer syntax, the exact error texts, the
 * help sentinel, where parsing stops, and what Given reports.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kav {
namespace {

// A flag set like the program's: two texts, an integer and two switches.
struct Parsed {
  std::string config;
  std::string level;
  // Starts at -1 rather than 0 so a test can tell a parsed "0" from a variable that was never set;
  // the Given test relies on this to show that a failed value leaves the variable alone.
  int64_t port = -1;
  bool verbose = false;
  bool version = false;
  // Declared after the variables it points to, so they are constructed before it and destroyed
  // after it, and its pointers stay valid for as long as it exists.
  FlagSet flags;

  Parsed() {
    flags.String("config", &config);
    flags.String("log-level", &level);
    flags.Int("http-port", &port);
    flags.Bool("verbose", &verbose);
    flags.Bool("version", &version);
  }
  // Takes the list by value so callers can pass a braced list of strings directly.
  Result<void> Parse(std::vector<std::string> args) { return flags.Parse(args); }
};

TEST(FlagSet, FormsOfGivingAValue) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int64_t port;
  };
  const Case cases[] = {
      {{"-config", "a.yaml"}, "a.yaml", -1},
      {{"--config", "a.yaml"}, "a.yaml", -1},
      {{"-config=a.yaml"}, "a.yaml", -1},
      {{"--config=a.yaml"}, "a.yaml", -1},
      {{"--config=a=b"}, "a=b", -1},               // only the first "=" splits
      {{"--config", "-dash.yaml"}, "-dash.yaml", -1},  // the next argument, whatever it looks like
      {{"--config="}, "", -1},
      {{"--http-port", "8081"}, "", 8081},
      {{"-http-port=0"}, "", 0},
      {{"--http-port=-1"}, "", -1},
      {{"--config", "x", "--config", "y"}, "y", -1},  // the last one wins
  };
  // A new Parsed in each iteration keeps one case's values from showing up in the next case's
  // checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    ASSERT_TRUE(p.Parse(c.args).has_value());
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.port, c.port);
  }
}

TEST(FlagSet, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
  };
  // The last case shows that a later flag overrides an earlier one: the bare switch sets true,
  // then "=False" sets false.
  const Case cases[] = {
      {{"-verbose"}, true},       {{"--verbose"}, true},       {{"--verbose=true"}, true},
      {{"--verbose=1"}, true},    {{"--verbose=T"}, true},     {{"--verbose=TRUE"}, true},
      {{"--verbose=false"}, false}, {{"--verbose=0"}, false},  {{"--verbose=F"}, false},
      {{"--verbose", "--verbose=False"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    ASSERT_TRUE(p.Parse(c.args).has_value());
    EXPECT_EQ(p.verbose, c.verbose);
  }
  // A switch never takes the next argument as its value.
  Parsed p;
  // A bare switch never consumes the next argument. "false" is the first non-flag, so parsing
  // stops there and it is left in Rest.
  ASSERT_TRUE(p.Parse({"--verbose", "false"}).has_value());
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.flags.Rest(), std::vector<std::string>{"false"});
}

TEST(FlagSet, IntegersInGoSyntax) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // For example, "010" is octal 8 because of its leading 0, and "0x_ff" shows that "_" may follow
  // the prefix. The last two cases are the exact int64 limits.
  const Case cases[] = {
      {"0", 0},         {"+7", 7},        {"-7", -7},     {"0x1F", 31},     {"0X1f", 31},
      {"010", 8},       {"0o17", 15},     {"0b101", 5},   {"1_000", 1000},  {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p;
    const Result<void> r = p.Parse({"--http-port", c.text});
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(p.port, c.want);
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Error messages always name the flag with one dash, however it was written. "08" fails because
  // a leading 0 means octal. "_" is allowed only between digits. " 1" fails because no spaces are
  // trimmed. "---config" is refused as bad syntax rather than read as a flag name.
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--http-port"}, "flag needs an argument: -http-port"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-http-port", "abc"}, R"(invalid value "abc" for flag -http-port: parse error)"},
      {{"--http-port="}, R"(invalid value "" for flag -http-port: parse error)"},
      {{"--http-port=1.5"}, R"(invalid value "1.5" for flag -http-port: parse error)"},
      {{"--http-port=08"}, R"(invalid value "08" for flag -http-port: parse error)"},
      {{"--http-port=1__0"}, R"(invalid value "1__0" for flag -http-port: parse error)"},
      {{"--http-port=_1"}, R"(invalid value "_1" for flag -http-port: parse error)"},
      {{"--http-port=1_"}, R"(invalid value "1_" for flag -http-port: parse error)"},
      {{"--http-port=0x"}, R"(invalid value "0x" for flag -http-port: parse error)"},
      {{"--http-port= 1"}, R"(invalid value " 1" for flag -http-port: parse error)"},
      {{"--http-port=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -http-port: value out of range)"},
      {{"--http-port=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -http-port: value out of range)"},
      {{"--http-port=99999999999999999999999"},
       R"(invalid value "99999999999999999999999" for flag -http-port: value out of range)"},
      {{"--verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose: parse error)"},
      {{"--verbose="}, R"(invalid boolean value "" for -verbose: parse error)"},
      {{"---config=x"}, "bad flag syntax: ---config=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    const Result<void> r = p.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.error);
    // Ordinary failures must be distinguishable from a help request, so a caller can print usage
    // only for help.
    EXPECT_FALSE(Is(r.error(), ErrHelp()));
  }
}

TEST(FlagSet, HelpIsItsOwnOutcome) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=x"}) {
    SCOPED_TRACE(arg);
    Parsed p;
    // Help comes after a valid flag and before an undefined one. Parsing stops at help, so
    // "--bogus" is never reached and the help sentinel is returned, not an undefined-flag error.
    // "-help=x" still counts as help.
    const Result<void> r = p.Parse({"--config", "a", arg, "--bogus"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrHelp()));
  }
  // A program that defines "h" gets its flag instead.
  FlagSet flags;
  bool h = false;
  flags.Bool("h", &h);
  // A defined "h" takes precedence over the built-in help meaning.
  ASSERT_TRUE(flags.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
}

TEST(FlagSet, ParsingStopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool verbose;
  };
  // "--" is consumed and does not appear in Rest. Arguments after the first non-flag, such as
  // "run", stay in Rest even when they look like flags.
  const Case cases[] = {
      {{}, {}, false},
      {{"run", "--verbose"}, {"run", "--verbose"}, false},
      {{"--verbose", "--", "--config"}, {"--config"}, true},
      {{"-", "--verbose"}, {"-", "--verbose"}, false},  // a lone dash is an argument
      {{"--verbose", "a", "b"}, {"a", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    ASSERT_TRUE(p.Parse(c.args).has_value());
    EXPECT_EQ(p.flags.Rest(), c.rest);
    EXPECT_EQ(p.verbose, c.verbose);
  }
}

TEST(FlagSet, GivenTellsWhatWasOnTheCommandLine) {
  Parsed p;
  // "-log-level=" gives an empty value, and that still counts as given.
  ASSERT_TRUE(p.Parse({"--http-port=0", "-log-level="}).has_value());
  EXPECT_TRUE(p.flags.Given("http-port"));  // given as 0, the default's look-alike
  EXPECT_TRUE(p.flags.Given("log-level"));  // given as empty
  EXPECT_FALSE(p.flags.Given("config"));
  EXPECT_FALSE(p.flags.Given("verbose"));
  EXPECT_FALSE(p.flags.Given("bogus"));
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.level, "");
  // A flag whose value failed to parse is not given, and its variable keeps its value.
  Parsed bad;
  // The value fails to parse, so nothing is stored and the flag is not recorded as given.
  ASSERT_FALSE(bad.Parse({"--http-port=x"}).has_value());
  EXPECT_FALSE(bad.flags.Given("http-port"));
  EXPECT_EQ(bad.port, -1);
}

}  // namespace
}  // namespace kav
