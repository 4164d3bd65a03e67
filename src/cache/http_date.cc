// A small layout matcher instead of strptime: strptime follows the process locale and accepts
// partial input, while these forms are fixed English text that must match whole.
#include "cache/http_date.h"

#include <array>
#include <chrono>

namespace kav::cache {

namespace {

// The short names come first in ImfFixdate, so "Sunday, ..." matches "Sun", fails at the ", " that
// should follow it, and is then read by Rfc850 with the long names.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
// A name's position plus one is the month number that OneOf reports: "Jan" is 1 and "Dec" is 12.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Literal(std::string_view s) {
    if (!text_.starts_with(s)) return false;
    text_.remove_prefix(s.size());
    return true;
  }
  // Exactly `width` digits; with `space_padded` the first may be a blank instead ("_2" in asctime).
  bool Digits(int width, int& out, bool space_padded = false) {
    if (text_.size() < static_cast<size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[static_cast<size_t>(i)];
      // With width 2 and padding, " 6" skips the blank and yields 6, while "6 " still fails on the
      // blank in second place.
      if (i == 0 && space_padded && c == ' ' && width > 1) continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    // The text advances only once every digit is good, though a failed call may already have
    // changed `out`.
    text_.remove_prefix(static_cast<size_t>(width));
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        if (index != nullptr) *index = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool Clock(Fields& f) {
    return Digits(2, f.hour) && Literal(":") && Digits(2, f.minute) && Literal(":") && Digits(2, f.second);
  }
  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<int64_t> ToUnix(const Fields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // date.ok() turns away days that do not exist, such as 31 Apr or 29 Feb 1900; the fields come
  // from unsigned digits, so only upper bounds need checking.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const int64_t days = sys_days(date).time_since_epoch().count();
  // For 06 Nov 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777; the day count is int64_t,
  // so the product does not overflow int.
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<int64_t> ImfFixdate(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (s.OneOf(kShortDays) && s.Literal(", ") && s.Digits(2, f.day) && s.Literal(" ") &&
      s.OneOf(kMonths, &f.month) && s.Literal(" ") && s.Digits(4, f.year) && s.Literal(" ") &&
      s.Clock(f) && s.Literal(" GMT") && s.AtEnd()) {
    return ToUnix(f);
  }
  return std::nullopt;
}

std::optional<int64_t> Rfc850(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (s.OneOf(kLongDays) && s.Literal(", ") && s.Digits(2, f.day) && s.Literal("-") &&
      s.OneOf(kMonths, &f.month) && s.Literal("-") && s.Digits(2, f.year) && s.Literal(" ") &&
      s.Clock(f) && s.Literal(" GMT") && s.AtEnd()) {
    // Two-digit years: 94 becomes 1994 and 05 becomes 2005.
    f.year += f.year >= 69 ? 1900 : 2000;
    return ToUnix(f);
  }
  return std::nullopt;
}

std::optional<int64_t> Asctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (s.OneOf(kShortDays) && s.Literal(" ") && s.OneOf(kMonths, &f.month) && s.Literal(" ") &&
      s.Digits(2, f.day, /*space_padded=*/true) && s.Literal(" ") && s.Clock(f) && s.Literal(" ") &&
      s.Digits(4, f.year) && s.AtEnd()) {
    return ToUnix(f);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // Each form starts at the beginning of the text with its own Scanner, so a form that fails
  // partway leaves nothing consumed for the next.
  if (auto t = ImfFixdate(text)) return t;
  if (auto t = Rfc850(text)) return t;
  return Asctime(text);
}

}  // namespace kav::cache
