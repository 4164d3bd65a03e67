#include "auth/http_date.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kav::auth {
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
           "Tue, 05 Mar 2024 10:20:30 +02", "Tue, 05 Mar 2024 10:20:60 GMT", "2024030５T102030Z"}) {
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

}  // namespace
}  // namespace kav::auth
