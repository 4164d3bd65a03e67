// The command line of kav: flags, the version block and the usage text.
//
// Parse runs once, on the main task, before anything else; it only writes to standard output or
// standard error and keeps no state. Options is a plain value owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kav::cli {

struct Options {
  std::string config_path;
  bool disable_cache = false;
  bool version = false;
  int64_t http_port = 0;
  std::string log_level;
  std::string log_format;
  // Which of the overriding flags were on the command line, whatever their value.
  bool http_port_given = false;
  bool log_level_given = false;
  bool log_format_given = false;
};

// What the process should do after parsing.
struct ParseOutcome {
  enum class Action { kRun, kExit } action = Action::kRun;
  int exit_code = 0;  // for kExit: 0 after help or --version, 2 after a flag error
  Options options;
};

// Parses `args` (without the program name). Help, version and errors are printed here: the version
// block to standard output, the usage text (after an error line) to standard error.
ParseOutcome Parse(const std::vector<std::string>& args);

std::string UsageText();
std::string VersionBlock();

}  // namespace kav::cli
