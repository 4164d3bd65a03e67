/*
 * Table test of Quote. Each case pairs an input with the exact quoted text expected, covering the
 * named escapes, other control bytes, printable multi-byte UTF-8 kept as it is, and invalid,
 * truncated, overlong or surrogate sequences escaped byte by byte.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kav {
namespace {

TEST(Quote, GoQuotingOfTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc 123", R"("abc 123")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"printable UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"C1 control code point", "\xC2\x85", R"("\u0085")"},
      {"invalid bytes", "a\xff\xfe", R"("a\xff\xfe")"},
      {"truncated sequence", "\xE2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xC0\xAF", R"("\xc0\xaf")"},
      {"surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : cases) {
    // Puts the failing case's name into the failure message, since every case runs inside this one
    // test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

}  // namespace
}  // namespace kav
