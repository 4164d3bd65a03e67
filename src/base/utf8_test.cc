/*
 * Table-driven tests check that DecodeUtf8 accepts only well-formed sequences and reports their
 * code point and length, and that AppendJsonEscaped escapes quotes, backslashes and control bytes,
 * keeps valid UTF-8 and replaces invalid bytes. Each case runs under SCOPED_TRACE, so a failure
 * names its case.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_escape.h"

namespace kav {
namespace {

TEST(DecodeUtf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    size_t want_len;
    uint32_t want_cp;
  };
  // Overlong forms are rejected even though they decode: C1 BF would yield 0x7F, which fits in one
  // byte.
  const Case cases[] = {
      {"ascii", "A", 1, 0x41},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"largest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first sequence", "\xC3\xA9zz", 2, 0xE9},
      {"empty", "", 0, 0},
      {"continuation byte", "\x80", 0, 0},
      {"overlong two", "\xC1\xBF", 0, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xBF\xBF", 0, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"truncated", "\xF0\x9F\x98", 0, 0},
      {"bad continuation", "\xC3\x41", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, cp), c.want_len);
    // A rejected sequence promises no code point, so only accepted ones check it.
    if (c.want_len > 0) {
      EXPECT_EQ(cp, c.want_cp);
    }
  }
}

TEST(AppendJsonEscaped, ProducesValidJsonStrings) {
  struct Case {
    std::string_view name;
    // A std::string rather than a view, so a case can hold NUL bytes built with an explicit
    // length.
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short escapes", "\n\r\t", R"(\n\r\t)"},
      {"other controls", std::string("\x00\x08\x1f", 3), R"(\u0000\u0008\u001f)"},
      {"delete is allowed", "\x7f", "\x7f"},
      {"UTF-8 kept", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid bytes replaced one by one", "a\xff\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";
    AppendJsonEscaped(out, c.text);
    EXPECT_EQ(out, "<" + std::string(c.want));  // appends, keeping what was there
  }
}

}  // namespace
}  // namespace kav
