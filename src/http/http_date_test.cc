// The Date and Last-Modified text is computed without the C library's time-zone lock; it must read
// exactly as gmtime_r would have it, across leap days, centuries and the range edges.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "http/wire_format.h"

namespace kav::http {
namespace {

std::string ByGmtime(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(HttpDate, ReadsAsTheCalendarDoes) {
  struct Case {
    std::time_t t;
    const char* want;  // null: compared with gmtime_r only
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a leap century
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 has none
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, nullptr},  // past the arithmetic's range
      {-62167219201, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    if (c.want != nullptr) {
      EXPECT_EQ(HttpDate(c.t), c.want);
    }
    EXPECT_EQ(HttpDate(c.t), ByGmtime(c.t));
  }
  // Every hour of four years, a leap year among them.
  for (std::time_t t = 1704067200; t < 1704067200 + 4 * 366 * 86400; t += 3599) {
    ASSERT_EQ(HttpDate(t), ByGmtime(t)) << t;
  }
}

}  // namespace
}  // namespace kav::http
