/*
 * Table-driven checks of ParseDuration and FormatDuration. One table lists texts that must parse
 * to an exact nanosecond count, and one lists texts that must fail with an exact message. A third
 * maps durations to their canonical text, and a round trip formats values and parses them back.
 * Each loop puts its row under SCOPED_TRACE, so a failing expectation names the text or value that
 * caused it.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kav {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, ValidTexts) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // The rows cover signs on a bare "0", several units in one text, fractions with digits on only
  // one side of the point, both micro spellings, and the int64 edges. "9223372036854775.807us" is
  // 9223372036854775 * 1000 plus 807 * (1000 / 1000), which is exactly INT64_MAX.
  // "9007199254.740993ms" gives 9007199254000000 + 740993 = 2^53 + 1, a value a double cannot
  // hold. Only the fraction goes through the double scaling, so the integer part stays exact.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"2h45m", minutes(165)},
      {"300ms", milliseconds(300)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},  // a fraction point without digits is allowed
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // U+00B5 micro sign
      {"12\xCE\xBCs", microseconds(12)},  // U+03BC Greek mu
      {"13ms", milliseconds(13)},
      {"14m", minutes(14)},
      {"15h", hours(15)},
      {"3h30m40s", hours(3) + minutes(30) + seconds(40)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) +
                              nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},  // fraction digits beyond what fits are ignored
      {"9007199254.740993ms", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.100000000000000000000h", minutes(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> got = ParseDuration(c.text);
    // ASSERT_TRUE ends this row before got is dereferenced below; on failure the message shows the
    // parser's error text.
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, InvalidTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The rows pin all three message forms. "3000000h" fails because 3000000 exceeds 2^63 /
  // 3600000000000, which is about 2562047 hours. "9223372036854775808ns" is 2^63, a magnitude
  // allowed only with a minus sign. In "1s " the unit scan runs until a digit or '.', so the space
  // becomes part of the unknown unit "s ".
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9999999999999999999h", R"(time: invalid duration "9999999999999999999h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      // Two in-range parts whose sum passes the limit.
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"\xff", R"(time: invalid duration "\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> got = ParseDuration(c.text);
    // The streamed count is evaluated only when the assertion fails, that is, when got holds a
    // value, so got-> is valid there.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(FormatDuration, GoCanonicalForm) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // 1100ns goes through FractionText(1100, 3): the digits 0, 0, 1 are peeled off, zeros are
  // dropped until the 1, and this yields "1.1" followed by the micro unit. INT64_MIN is negated as
  // -(ns + 1) + 1 in unsigned arithmetic, so its magnitude 2^63 formats without signed overflow.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {milliseconds(500), "500ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {milliseconds(3300), "3.3s"},
      {minutes(1), "1m0s"},
      {-minutes(1), "-1m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(24), "24h0m0s"},
      {hours(48), "48h0m0s"},
      {minutes(10), "10m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  // 999 stays in nanoseconds, 1'000'001 becomes "1.000001ms", and hours(24) + 1ns needs all nine
  // fraction digits of seconds to come back exactly.
  const Duration values[] = {Duration(1),        Duration(999), Duration(1'000'001),
                            milliseconds(1500), -hours(3),     hours(24) + nanoseconds(1)};
  for (const Duration d : values) {
    SCOPED_TRACE(d.count());
    const Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace kav
