// The command line of the real kav binary: help, version, flag errors and their exit statuses.
#include "cmd/kav/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace kav::cli {
namespace {

constexpr std::string_view kUsageFirstLines = "Usage: kav [options]\n\nKAV (Varnel) - ";

testing::ProcessResult RunKav(std::vector<std::string> args) {
  args.insert(args.begin(), testing::KavBinary());
  // Empty AWS variables: a run that gets past its flags stops at start-up instead of serving.
  return testing::RunProcess(args, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
                             std::chrono::seconds(30));
}

// `line` is `label` followed by a value that `valid` accepts.
bool Matches(std::string_view line, std::string_view label, bool (*valid)(std::string_view)) {
  return line.starts_with(label) && valid(line.substr(label.size()));
}

bool IsStamp(std::string_view v) {
  return !v.empty() && v.find_first_of(" \t") == std::string_view::npos;
}

// "2025-12-14T11:33:20Z": digits everywhere but at the fixed separators.
bool IsUtcIso8601(std::string_view v) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (v.size() != kShape.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (kShape[i] == 'd' ? (v[i] < '0' || v[i] > '9') : v[i] != kShape[i]) return false;
  }
  return true;
}

// An abbreviated commit id, or "unknown" outside a git checkout.
bool IsCommit(std::string_view v) {
  if (v == "unknown") return true;
  return v.size() >= 4 && v.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KavCommandLine, VersionPrintsTheBlockToStandardOutput) {
  for (const char* flag : {"--version", "-version", "--version=true"}) {
    SCOPED_TRACE(flag);
    // The configuration is not read first: a missing file does not matter.
    const testing::ProcessResult r = RunKav({flag, "--config", "/nonexistent/kav.yaml"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(lines[0], "KAV (Varnel)");
    EXPECT_TRUE(Matches(lines[1], "  Version:    ", IsStamp)) << lines[1];
    EXPECT_TRUE(Matches(lines[2], "  Build Time: ", IsUtcIso8601)) << lines[2];
    EXPECT_TRUE(Matches(lines[3], "  Git Commit: ", IsCommit)) << lines[3];
    EXPECT_EQ(r.out, VersionBlock());
  }
}

TEST(KavCommandLine, HelpPrintsTheUsageToStandardErrorAndSucceeds) {
  for (const char* flag : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    const testing::ProcessResult r = RunKav({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, UsageText());
    EXPECT_TRUE(r.err.starts_with(kUsageFirstLines)) << r.err;
  }
}

TEST(KavCommandLine, FlagErrorsPrintTheErrorThenTheUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-http-port", "abc"}, R"(invalid value "abc" for flag -http-port: parse error)"},
      {{"--http-port"}, "flag needs an argument: -http-port"},
      {{"--http-port=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -http-port: value out of range)"},
      {{"--disable-cache=maybe"}, R"(invalid boolean value "maybe" for -disable-cache: parse error)"},
      {{"--version", "--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::ProcessResult r = RunKav(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error_line + "\n" + UsageText());
  }
}

TEST(KavCommandLine, ValidFlagsGoOnToStartUp) {
  // Past the flags the process starts up; without credentials (or, for now, without a server) it
  // ends with status 1 after structured log records, never with the usage text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--http-port=0"}, {"-log-level", "debug", "extra-argument"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const testing::ProcessResult r = RunKav(args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("{\"level\":\"")) << lines.back();
  }
}

TEST(ParseOptions, RecordsValuesAndWhichFlagsWereGiven) {
  const ParseOutcome plain = Parse({});
  EXPECT_EQ(plain.action, ParseOutcome::Action::kRun);
  EXPECT_FALSE(plain.options.http_port_given);
  EXPECT_FALSE(plain.options.log_level_given);
  EXPECT_FALSE(plain.options.log_format_given);
  EXPECT_FALSE(plain.options.disable_cache);
  EXPECT_EQ(plain.options.config_path, "");

  const ParseOutcome given = Parse({"--http-port=0", "-log-level=", "--log-format", "console",
                                    "-disable-cache", "--config=/etc/kav.yaml", "ignored"});
  EXPECT_EQ(given.action, ParseOutcome::Action::kRun);
  EXPECT_TRUE(given.options.http_port_given);  // given as 0
  EXPECT_EQ(given.options.http_port, 0);
  EXPECT_TRUE(given.options.log_level_given);  // given as empty
  EXPECT_EQ(given.options.log_level, "");
  EXPECT_TRUE(given.options.log_format_given);
  EXPECT_EQ(given.options.log_format, "console");
  EXPECT_TRUE(given.options.disable_cache);
  EXPECT_EQ(given.options.config_path, "/etc/kav.yaml");

  EXPECT_FALSE(Parse({"--disable-cache=false"}).options.disable_cache);
}

}  // namespace
}  // namespace kav::cli
