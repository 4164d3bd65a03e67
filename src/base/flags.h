// A command-line flag parser with Go's conventions: "-name" or "--name", the value after "=" or as
// the next argument (switches take none, or "=true"/"=false"), parsing stops at the first argument
// that is not a flag or after "--". "-h" and "-help" ask for the usage text.
// Not thread-safe; build and parse on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kav {

class FlagSet {
 public:
  // The flag's variable receives the value as it is parsed; `given` tells later whether the flag was
  // on the command line. Pointers must outlive Parse().
  void String(std::string name, std::string* target);
  void Int(std::string name, int64_t* target);
  void Bool(std::string name, bool* target);

  // Parses `args` (without the program name). Fails with ErrHelp() for -h/-help (unless defined),
  // otherwise with a message such as "flag provided but not defined: -bogus" or
  // `invalid value "abc" for flag -http-port: parse error`. Integers take Go's syntax: a sign,
  // then decimal, "0x"/"0o"/"0b" prefixes or a leading 0 for octal, with "_" between digits.
  Result<void> Parse(const std::vector<std::string>& args);

  bool Given(std::string_view name) const;
  // Arguments after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag {
    bool is_switch = false;
    // Stores the value; returns why it does not parse ("parse error", "value out of range"), or
    // an empty text.
    std::function<std::string_view(std::string_view)> set;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  std::vector<std::string> rest_;
};

// The sentinel returned by FlagSet::Parse for -h, -help, --h and --help.
const Error& ErrHelp();

}  // namespace kav
