/*
 * Registers typed flags in a FlagSet and parses a command line in Go's flag-package syntax. Each
 * registration stores a setter closure over the caller's variable, plus whether the flag is a
 * switch that may stand without a value. Parse walks the arguments, splits "-name=value" or takes
 * the next argument as the value, hands the text to the setter, and records each name it sets. It
 * stops at the first non-flag or after "--" and keeps the rest.
 */
#include "base/flags.h"

#include "base/quote.h"

namespace kav {
namespace {

// Setters return views of these constants, so the reason they return stays valid after the
// closure's locals are gone.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// 99 is at least as large as any base used (at most 16), so the digit check rejects every
// character that is not a letter or a digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Go's integer syntax for flags: an optional sign, then a base prefix "0x", "0o" or "0b" (any
// case), or a leading "0" for octal, or decimal; underscores may separate digits. Returns an empty
// reason on success.
std::string_view ParseInt64(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return kParseError;
  uint64_t base = 10;
  bool after_digit = false;  // a prefix or a leading 0 counts as a digit before an underscore
  if (text[0] == '0') {
    // OR-ing 0x20 lowercases an ASCII letter. A prefix is recognised only with at least three
    // characters, so "0x" alone is read as octal "x" and rejected. "012" takes base 8 after
    // dropping only the "0" and gives 10, and "0o17" drops "0o" and also gives 15 in octal.
    const char marker = text.size() >= 3 ? static_cast<char>(text[1] | 0x20) : '\0';
    base = marker == 'x' ? 16 : marker == 'b' ? 2 : 8;
    text.remove_prefix(marker == 'x' || marker == 'o' || marker == 'b' ? 2 : 1);
    after_digit = true;
  }
  uint64_t value = 0;
  bool range = false;
  for (const char c : text) {
    if (c == '_') {
      if (!after_digit) return kParseError;
      after_digit = false;
      continue;
    }
    const auto digit = static_cast<uint64_t>(DigitValue(c));
    if (digit >= base) return kParseError;
    // Overflow is only noted and the scan goes on, so a later invalid digit still reports a parse
    // error instead of a range error.
    if (value > (UINT64_MAX - digit) / base) range = true;
    value = value * base + digit;
    after_digit = true;
  }
  if (!after_digit) return kParseError;  // nothing after the prefix, or a trailing underscore
  constexpr uint64_t kMagnitude = uint64_t{1} << 63;
  // The negative side allows a magnitude of 2^63; 0 - value wraps in unsigned arithmetic and the
  // cast yields INT64_MIN.
  if (range || value > (negative ? kMagnitude : kMagnitude - 1)) return kRangeError;
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return {};
}

// Only these exact spellings are accepted, so mixed case such as "tRue" is a parse error.
std::string_view ParseBool(std::string_view text, bool& out) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      out = true;
      return {};
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      out = false;
      return {};
    }
  }
  return kParseError;
}

}  // namespace

// One static node for the process, so callers can test a Parse failure with Is(err, ErrHelp()).
const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

void FlagSet::String(std::string name, std::string* target) {
  // Map assignment replaces any flag already registered under this name.
  flags_[std::move(name)] = Flag{false, [target](std::string_view v) {
                                   *target = std::string(v);
                                   return std::string_view();
                                 }};
}

void FlagSet::Int(std::string name, int64_t* target) {
  flags_[std::move(name)] = Flag{false, [target](std::string_view v) {
                                   int64_t parsed = 0;
                                   const std::string_view why = ParseInt64(v, parsed);
                                   // The target is written only on success, so an invalid value
                                   // leaves the caller's default in place.
                                   if (why.empty()) *target = parsed;
                                   return why;
                                 }};
}

void FlagSet::Bool(std::string name, bool* target) {
  flags_[std::move(name)] = Flag{true, [target](std::string_view v) {
                                   bool parsed = false;
                                   const std::string_view why = ParseBool(v, parsed);
                                   if (why.empty()) *target = parsed;
                                   return why;
                                 }};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and is kept, with everything
    // after it, as the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // The help error comes only after lookup fails, so a registered flag named "help" or "h" is
      // set normally instead.
      if (name == "help" || name == "h") return Fail(ErrHelp());
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = it->second;
    if (flag.is_switch) {
      // A switch takes a value only through "=": in "-v false" the flag is set true and "false"
      // ends the flags.
      if (const std::string_view why = flag.set(has_value ? value : "true"); !why.empty()) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                    std::string(why));
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
        // The next argument is consumed even if it starts with '-', so "-name -x" sets name to
        // "-x".
        value = args[++i];
      }
      if (const std::string_view why = flag.set(value); !why.empty()) {
        return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                    std::string(why));
      }
    }
    // A repeated flag runs its setter again, so the last value wins; the name is recorded as
    // given.
    given_.emplace(name);
  }
  // After "--" i already points past it, so the separator is not part of the rest.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

bool FlagSet::Given(std::string_view name) const { return given_.contains(name); }

}  // namespace kav
