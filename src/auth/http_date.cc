#include "auth/http_date.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace kav::auth {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed-width scanner: every field has an exact width, as the layouts of these dates do.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Done() const { return pos_ == text_.size(); }

  std::optional<int> Digits(size_t n) {
    if (text_.size() - pos_ < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }

  bool Literal(std::string_view lit) {
    if (text_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // Index of the name in `names` that the text continues with, advancing past it.
  template <size_t N>
  std::optional<int> OneOf(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The seconds of a civil UTC time, or nothing when a field is out of range (Feb 30, 24:00...).
// Counted in 64-bit seconds, which hold every four-digit year.
std::optional<std::chrono::sys_seconds> FromCivil(int year, int month, int day, int hour, int minute,
                                                  int second) {
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

// The clock counts nanoseconds in 64 bits, which reach only from 1677 to 2262. A date outside
// that range cannot be represented: converting it would wrap around onto some other instant
// (possibly today), so it is refused instead.
std::optional<Clock::TimePoint> ToClock(std::chrono::sys_seconds t) {
  static constexpr std::chrono::sys_seconds kEarliest =
      std::chrono::ceil<seconds>(Clock::TimePoint::min());
  static constexpr std::chrono::sys_seconds kLatest =
      std::chrono::floor<seconds>(Clock::TimePoint::max());
  if (t < kEarliest || t > kLatest) return std::nullopt;
  return Clock::TimePoint(t);
}

std::optional<Clock::TimePoint> ScanAmzDate(std::string_view text) {
  Scanner s(text);
  auto year = s.Digits(4), month = s.Digits(2), day = s.Digits(2);
  if (!year || !month || !day || !s.Literal("T")) return std::nullopt;
  auto hour = s.Digits(2), minute = s.Digits(2), second = s.Digits(2);
  if (!hour || !minute || !second || !s.Literal("Z") || !s.Done()) return std::nullopt;
  auto t = FromCivil(*year, *month, *day, *hour, *minute, *second);
  if (!t) return std::nullopt;
  return ToClock(*t);
}

// "Mon, 02 Jan 2006 15:04:05 " followed by a zone, which `zone_offset` reads and turns into the
// zone's offset east of UTC.
template <typename ZoneReader>
std::optional<Clock::TimePoint> ScanRfc1123(std::string_view text, ZoneReader zone_offset) {
  Scanner s(text);
  // The weekday is checked for form only; the date decides the instant.
  if (!s.OneOf(kWeekdays) || !s.Literal(", ")) return std::nullopt;
  auto day = s.Digits(2);
  if (!day || !s.Literal(" ")) return std::nullopt;
  auto month = s.OneOf(kMonths);
  if (!month || !s.Literal(" ")) return std::nullopt;
  auto year = s.Digits(4);
  if (!year || !s.Literal(" ")) return std::nullopt;
  auto hour = s.Digits(2);
  if (!hour || !s.Literal(":")) return std::nullopt;
  auto minute = s.Digits(2);
  if (!minute || !s.Literal(":")) return std::nullopt;
  auto second = s.Digits(2);
  if (!second || !s.Literal(" ")) return std::nullopt;
  std::optional<seconds> offset = zone_offset(s);
  if (!offset || !s.Done()) return std::nullopt;
  auto local = FromCivil(*year, *month + 1, *day, *hour, *minute, *second);
  if (!local) return std::nullopt;
  return ToClock(*local - *offset);
}

std::optional<seconds> ZoneName(Scanner& s) {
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
  auto hh = s.Digits(2), mm = s.Digits(2);
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  return seconds(sign * (*hh * 3600 + *mm * 60));
}

Result<Clock::TimePoint> Unrecognized(std::string_view text) {
  return Fail("unrecognized date format: " + std::string(text));
}

}  // namespace

Result<Clock::TimePoint> ParseHTTPDate(std::string_view text) {
  if (auto t = ScanAmzDate(text)) return *t;
  if (auto t = ScanRfc1123(text, ZoneName)) return *t;
  if (auto t = ScanRfc1123(text, NumericZone)) return *t;
  return Unrecognized(text);
}

Result<Clock::TimePoint> ParseAmzDate(std::string_view text) {
  if (auto t = ScanAmzDate(text)) return *t;
  return Unrecognized(text);
}

}  // namespace kav::auth
