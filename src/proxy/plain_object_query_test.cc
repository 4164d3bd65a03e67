// Which queries ask for the stored object itself, as the request's parse of them splits and decodes
// them (escaped names, "+" as a space, pairs that are no parameter).
#include "proxy/plain_object_query.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request.h"

namespace kav::proxy {
namespace {

constexpr std::string_view kPresigned =
    "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20261214%2Fus-east-1%2Fs3%2Faws4_request"
    "&X-Amz-Date=20261214T202500Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&x-id=GetObject"
    "&X-Amz-Signature=0123456789abcdef";

TEST(QueryNamesOnlyObject, OnlyPresignedParametersAndTheOperationMarker) {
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
    EXPECT_EQ(QueryNamesOnlyObject(http::ParseQueryLenient(c.raw, nullptr)), c.want);
  }
}

}  // namespace
}  // namespace kav::proxy
