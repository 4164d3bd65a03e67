#include "auth/http_date.h"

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

TEST(ParseAmzDate, ReadsOnlyTheTimestampForm) {
  EXPECT_TRUE(ParseAmzDate("20240305T102030Z").has_value());
  EXPECT_FALSE(ParseAmzDate("Tue, 05 Mar 2024 10:20:30 GMT").has_value());
}

}  // namespace
}  // namespace kav::auth
