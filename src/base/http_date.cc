// A small layout matcher instead of strptime: strptime follows the process locale and accepts
// partial input, while these forms are fixed English text that must match whole.
#include "base/http_date.h"

#include <array>
#include <chrono>
#include <string>

namespace kav {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// A fixed-width scanner: every field has an exact width, as the layouts of these dates do.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Literal(std::string_view s) {
    if (!text_.starts_with(s)) return false;
    text_.remove_prefix(s.size());
    return true;
  }
  // Exactly `width` ASCII digits; with `space_padded` the first may be a blank instead (asctime's
  // day of month).
  bool Digits(int width, int& out, bool space_padded = false) {
    if (text_.size() < static_cast<size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[static_cast<size_t>(i)];
      if (i == 0 && space_padded && c == ' ' && width > 1) continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    text_.remove_prefix(static_cast<size_t>(width));
    return true;
  }
  // One of `names`, its position counted from 1 in `index` (months are numbered from 1).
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
    return Digits(2, f.hour) && Literal(":") && Digits(2, f.minute) && Literal(":") &&
           Digits(2, f.second);
  }
  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// The seconds of a civil UTC time, or nothing when a field is out of range (Feb 30, 24:00...).
// Counted in 64-bit seconds, which hold every four-digit year.
std::optional<sys_seconds> FromCivil(const Fields& f) {
  const std::chrono::year_month_day date{std::chrono::year{f.year},
                                         std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

// "20240305T102030Z".
std::optional<sys_seconds> AmzTimestamp(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (s.Digits(4, f.year) && s.Digits(2, f.month) && s.Digits(2, f.day) && s.Literal("T") &&
      s.Digits(2, f.hour) && s.Digits(2, f.minute) && s.Digits(2, f.second) && s.Literal("Z") &&
      s.AtEnd()) {
    return FromCivil(f);
  }
  return std::nullopt;
}

// A zone reader takes the zone at the end of an RFC 1123 date and gives its offset east of UTC.
using ZoneReader = std::optional<seconds> (*)(Scanner&);

std::optional<seconds> GmtZone(Scanner& s) {
  if (s.Literal("GMT")) return seconds(0);
  return std::nullopt;
}

std::optional<seconds> GmtOrUtcZone(Scanner& s) {
  // Only names whose offset is known for certain; HTTP dates are always GMT.
  if (s.Literal("GMT") || s.Literal("UTC")) return seconds(0);
  return std::nullopt;
}

std::optional<seconds> NumericZone(Scanner& s) {
  int sign = 0;
  if (s.Literal("+")) {
    sign = 1;
  } else if (s.Literal("-")) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int hh = 0, mm = 0;
  if (!s.Digits(2, hh) || !s.Digits(2, mm) || hh > 23 || mm > 59) return std::nullopt;
  return seconds(sign * (hh * 3600 + mm * 60));
}

// "Sun, 06 Nov 1994 08:49:37 " followed by a zone that `zone` reads. The weekday is checked for
// form only; the date decides the instant.
std::optional<sys_seconds> Rfc1123(std::string_view text, ZoneReader zone) {
  Scanner s(text);
  Fields f;
  if (!(s.OneOf(kShortDays) && s.Literal(", ") && s.Digits(2, f.day) && s.Literal(" ") &&
        s.OneOf(kMonths, &f.month) && s.Literal(" ") && s.Digits(4, f.year) && s.Literal(" ") &&
        s.Clock(f) && s.Literal(" "))) {
    return std::nullopt;
  }
  const std::optional<seconds> offset = zone(s);
  if (!offset || !s.AtEnd()) return std::nullopt;
  const std::optional<sys_seconds> local = FromCivil(f);
  if (!local) return std::nullopt;
  return *local - *offset;
}

// "Sunday, 06-Nov-94 08:49:37 GMT".
std::optional<sys_seconds> Rfc850(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (s.OneOf(kLongDays) && s.Literal(", ") && s.Digits(2, f.day) && s.Literal("-") &&
      s.OneOf(kMonths, &f.month) && s.Literal("-") && s.Digits(2, f.year) && s.Literal(" ") &&
      s.Clock(f) && s.Literal(" GMT") && s.AtEnd()) {
    f.year += f.year >= 69 ? 1900 : 2000;
    return FromCivil(f);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994".
std::optional<sys_seconds> Asctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (s.OneOf(kShortDays) && s.Literal(" ") && s.OneOf(kMonths, &f.month) && s.Literal(" ") &&
      s.Digits(2, f.day, /*space_padded=*/true) && s.Literal(" ") && s.Clock(f) && s.Literal(" ") &&
      s.Digits(4, f.year) && s.AtEnd()) {
    return FromCivil(f);
  }
  return std::nullopt;
}

// The clock counts nanoseconds in 64 bits, which reach only from 1677 to 2262. A date outside
// that range cannot be represented: converting it would wrap around onto some other instant
// (possibly today), so it is refused instead.
std::optional<Clock::TimePoint> ToClock(std::optional<sys_seconds> t) {
  static constexpr sys_seconds kEarliest = std::chrono::ceil<seconds>(Clock::TimePoint::min());
  static constexpr sys_seconds kLatest = std::chrono::floor<seconds>(Clock::TimePoint::max());
  if (!t || *t < kEarliest || *t > kLatest) return std::nullopt;
  return Clock::TimePoint(*t);
}

Result<Clock::TimePoint> Unrecognized(std::string_view text) {
  return Fail("unrecognized date format: " + std::string(text));
}

}  // namespace

std::optional<int64_t> ParseRfc9110Date(std::string_view text) {
  std::optional<sys_seconds> t = Rfc1123(text, GmtZone);
  if (!t) t = Rfc850(text);
  if (!t) t = Asctime(text);
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

Result<Clock::TimePoint> ParseHTTPDate(std::string_view text) {
  if (auto t = ToClock(AmzTimestamp(text))) return *t;
  if (auto t = ToClock(Rfc1123(text, GmtOrUtcZone))) return *t;
  if (auto t = ToClock(Rfc1123(text, NumericZone))) return *t;
  return Unrecognized(text);
}

Result<Clock::TimePoint> ParseAmzDate(std::string_view text) {
  if (auto t = ToClock(AmzTimestamp(text))) return *t;
  return Unrecognized(text);
}

}  // namespace kav
