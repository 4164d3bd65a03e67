#include "base/flags.h"

#include <charconv>

#include "base/quote.h"

namespace kav {

const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

void FlagSet::String(std::string name, std::string* target) {
  flags_[std::move(name)] = Flag{false, [target](std::string_view v) {
                                   *target = std::string(v);
                                   return true;
                                 }};
}

void FlagSet::Int(std::string name, int64_t* target) {
  flags_[std::move(name)] = Flag{false, [target](std::string_view v) {
                                   int64_t out = 0;
                                   int base = 10;
                                   std::string_view digits = v;
                                   bool negative = false;
                                   if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
                                     negative = digits[0] == '-';
                                     digits.remove_prefix(1);
                                   }
                                   if (digits.size() > 2 && digits[0] == '0' &&
                                       (digits[1] == 'x' || digits[1] == 'X')) {
                                     base = 16;
                                     digits.remove_prefix(2);
                                   }
                                   if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
                                   auto [end, ec] = std::from_chars(digits.data(),
                                                                    digits.data() + digits.size(), out, base);
                                   if (ec != std::errc() || end != digits.data() + digits.size()) return false;
                                   *target = negative ? -out : out;
                                   return true;
                                 }};
}

void FlagSet::Bool(std::string name, bool* target) {
  flags_[std::move(name)] = Flag{true, [target](std::string_view v) {
                                   if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" ||
                                       v == "True") {
                                     *target = true;
                                     return true;
                                   }
                                   if (v == "0" || v == "f" || v == "F" || v == "false" ||
                                       v == "FALSE" || v == "False") {
                                     *target = false;
                                     return true;
                                   }
                                   return false;
                                 }};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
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
      if (name == "help" || name == "h") return Fail(ErrHelp());
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (it->second.is_switch) {
      if (!has_value) value = "true";
      if (!it->second.set(value)) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
        value = args[++i];
      }
      if (!it->second.set(value)) {
        return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                    ": parse error");
      }
    }
    given_[std::string(name)] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

bool FlagSet::Given(std::string_view name) const { return given_.contains(name); }

}  // namespace kav
