#include "base/http_date.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kav {
namespace {

TEST(ParseHTTPDate, ReadsTheThreeFormsAsInstants) {
  const int64_t want = 1709634030;  // 2024-03-05 10:20:30 UTC
  struct Case {
    std::string_view text;
    int64_t unix_seconds;
  };
  const Case cases[] = {
      {"20240305T102030Z", want},
      {"Tue, 05 Mar 2024 10:20:30 GMT", want},
      {"Tue, 05 Mar 2024 10:20:30 UTC", want},
      {"Tue, 05 Mar 2024 10:20:30 +0000", want},
      {"Tue, 05 Mar 2024 12:20:30 +0200", want},
      {"Tue, 05 Mar 2024 05:20:30 -0500", want},
      {"Wed, 05 Mar 2024 10:20:30 GMT", want},  // the weekday is checked for form only
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Clock::TimePoint> t = ParseHTTPDate(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().What();
    EXPECT_EQ(UnixSeconds(*t), c.unix_seconds);
  }
}

TEST(ParseHTTPDate, RefusesOtherTexts) {
  for (std::string_view text : {
           "2024-03-05", "", "20240305T102030", "20240305T102030Z ", "20240230T000000Z",
           "20240305T246030Z", "Tue, 05 Mar 2024 10:20:30 EST", "Tue, 5 Mar 2024 10:20:30 GMT",
           "Tue, 05 Foo 2024 10:20:30 GMT", "Tue, 05 Mar 2024 10:20:30", "Tue, 31 Apr 2024 10:20:30 GMT",
           "Tue, 05 Mar 2024 10:20:30 +02", "Tue, 05 Mar 2024 10:20:60 GMT", "2024030５T102030Z",
           // The two older HTTP forms are no signing dates: a request dated so stays unreadable.
           "Tuesday, 05-Mar-24 10:20:30 GMT", "Tue Mar  5 10:20:30 2024"}) {
    SCOPED_TRACE(text);
    Result<Clock::TimePoint> t = ParseHTTPDate(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().What(), "unrecognized date format: " + std::string(text));
  }
}

// The clock counts nanoseconds in 64 bits (1677-09-21 00:12:44 to 2262-04-11 23:47:16 UTC). A date
// past either end must fail, not wrap around onto another instant: 2608-09-24 09:55:04 would
// otherwise land within a second of 2024-03-05 10:20:30.
TEST(ParseHTTPDate, DatesBeyondTheClocksRangeAreRefusedNotWrapped) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> unix_seconds;
  };
  const Case cases[] = {
      {"22620411T234716Z", 9223372036},
      {"22620411T234717Z", std::nullopt},
      {"16770921T001244Z", -9223372036},
      {"16770921T001243Z", std::nullopt},
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},
      {"Fri, 11 Apr 2262 23:47:16 -0001", std::nullopt},  // in range only before the offset
      {"Tue, 21 Sep 1677 00:12:44 +0001", std::nullopt},
      {"26080924T095504Z", std::nullopt},
      {"Sat, 24 Sep 2608 09:55:04 GMT", std::nullopt},
      {"99991231T235959Z", std::nullopt},
      {"00000101T000000Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Clock::TimePoint> t = ParseHTTPDate(c.text);
    if (c.unix_seconds) {
      ASSERT_TRUE(t.has_value()) << t.error().What();
      EXPECT_EQ(UnixSeconds(*t), *c.unix_seconds);
    } else {
      ASSERT_FALSE(t.has_value()) << UnixSeconds(*t);
      EXPECT_EQ(t.error().What(), "unrecognized date format: " + std::string(c.text));
    }
  }
  EXPECT_FALSE(ParseAmzDate("26080924T095504Z").has_value());
}

TEST(ParseAmzDate, ReadsOnlyTheTimestampForm) {
  EXPECT_TRUE(ParseAmzDate("20240305T102030Z").has_value());
  EXPECT_FALSE(ParseAmzDate("Tue, 05 Mar 2024 10:20:30 GMT").has_value());
}

TEST(ParseRfc9110Date, TheThreeFormsAndWhatIsNotADate) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Friday, 01-Jan-10 00:00:00 GMT", 1262304000},  // two-digit years below 69 are 20xx
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
      // Only what HTTP defines: no signing timestamp, no numeric zone.
      {"19941106T084937Z", std::nullopt},
      {"Sun, 06 Nov 1994 10:49:37 +0200", std::nullopt},
      // A date is a count of seconds here, not an instant of the clock: years past 2262 still read.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRfc9110Date(c.text), c.want);
  }
}

}  // namespace
}  // namespace kav
