// QueryNamesOnlyObject reads the raw query in place; these tests hold it against the same decision
// taken over the parsed parameter map, on hand-picked and on mutated query strings.
#include "proxy/plain_object_query.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "http/request.h"

namespace kav::proxy {
namespace {

// The decision over the parsed parameters, as a reader of the map takes it.
bool OverParsedQuery(std::string_view raw) {
  const http::QueryValues query = http::ParseQueryLenient(raw, nullptr);
  for (const auto& [name, values] : query.All()) {
    std::string lower = name.substr(0, 6);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "x-amz-" && name != "x-id") return false;
  }
  return true;
}

constexpr std::string_view kPresigned =
    "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20261214%2Fus-east-1%2Fs3%2Faws4_request"
    "&X-Amz-Date=20261214T202500Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&x-id=GetObject"
    "&X-Amz-Signature=0123456789abcdef";

TEST(QueryNamesOnlyObject, DecidesAsTheParsedQueryDoes) {
  struct Case {
    std::string_view raw;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {kPresigned, true},
      {"x-amz-date=1&X-AMZ-EXPIRES=2&x-id=GetObject", true},
      {"versionId=3", false},
      {"partNumber=1&X-Amz-Date=1", false},
      {"response-content-type=text/plain", false},
      {"X-Amz-", true},  // the prefix alone
      {"X-Amz", false},
      {"x-id", true},
      {"X-Id=GetObject", false},  // the marker is case-sensitive
      {"&&X-Amz-Date=1&&", true},
      {"=value", false},  // an empty name is a parameter too
      {"X%2DAmz-Date=1", true},  // an escaped name decodes to a presigned one
      {"X-Amz-Date=1&version%49d=3", false},
      {"x+id=1", false},  // "+" is a space
      {"versionId=3;x=1", true},  // a pair with ";" is no parameter
      {"versionId=%zz", true},  // nor one with a bad escape in its value
      {"version%zzId=1", true},  // or in its name
      {"versionId=%4", true},
      {"X-Amz-Date=%41&x-id=a%2", true},
      {"X-Amz-Date==1", true},  // the name ends at the first "="
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(QueryNamesOnlyObject(c.raw), c.want);
    EXPECT_EQ(OverParsedQuery(c.raw), c.want);
  }
}

TEST(QueryNamesOnlyObject, MutatedQueriesDecideAsTheParsedQueryDoes) {
  const std::string alphabet = "&=;%+-_xXiIdaAmMzZ0123456789fF";
  std::mt19937 random(1214);
  for (int i = 0; i < 20000; ++i) {
    std::string raw(kPresigned);
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
      const size_t at = random() % raw.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: raw[at] = c; break;
        case 1: raw.insert(at, 1, c); break;
        default: raw.erase(at, 1); break;
      }
    }
    ASSERT_EQ(QueryNamesOnlyObject(raw), OverParsedQuery(raw)) << raw;
  }
}

}  // namespace
}  // namespace kav::proxy
