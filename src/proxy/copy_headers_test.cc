/*
 * Checks CopyHeaders on one upstream answer. That answer holds metadata names in mixed case,
 * repeated headers, hop-by-hop headers and the signing-keys header. It is copied onto a client
 * answer that already has a stale ETag and its own X-Cache. FieldNamed finds a field by its exact
 * stored name, so the test can see the spelling that is sent.
 */
#include "proxy/copy_headers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kav::proxy {
namespace {

const http::Headers::Field* FieldNamed(const http::Headers& headers, std::string_view exact_name) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const http::Headers::Field& f) { return f.name == exact_name; });
  return it == headers.end() ? nullptr : &*it;
}

TEST(CopyHeaders, CopiesAnUpstreamAnswerForTheClient) {
  const http::Headers upstream{{"ETag", "\"abc\""},
                               {"X-Amz-Meta-Color", "blue"},
                               {"x-amz-META-Size", "L"},
                               {"X-Amz-Meta-Tags", "a"},
                               {"X-Amz-Meta-Tags", "b"},
                               {"Set-Cookie", "a=1"},
                               {"Set-Cookie", "b=2"},
                               {"Content-Length", "10"},
                               {"Connection", "close"},
                               {"Transfer-Encoding", "chunked"},
                               {"Proxy-Authenticate", "Basic"},
                               {"X-Ostrel-Proxy-Signing-Keys", "secret"}};
  // The stale ETag must be replaced, and X-Cache, which the upstream lacks, must be kept.
  http::Headers client{{"ETag", "\"stale\""}, {"X-Cache", "MISS"}};
  CopyHeaders(client, upstream);

  EXPECT_EQ(client.Values("ETag"), std::vector<std::string_view>{"\"abc\""});
  EXPECT_EQ(client.Get("X-Cache"), "MISS");
  // Stored as "x-amz-meta-color" although the upstream spelled it "X-Amz-Meta-Color".
  const http::Headers::Field* color = FieldNamed(client, "x-amz-meta-color");
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->value, "blue");
  EXPECT_TRUE(color->exact);  // sent in lower case, not canonicalised
  ASSERT_NE(FieldNamed(client, "x-amz-meta-size"), nullptr);
  // The two Tags values are joined into one field.
  EXPECT_EQ(client.Get("x-amz-meta-tags"), "a,b");
  // Set-Cookie is not a metadata name, so its two values stay as two fields.
  EXPECT_EQ(client.Values("Set-Cookie").size(), 2u);
  // Content-Length is copied; only the names checked below must be left out.
  EXPECT_EQ(client.Get("Content-Length"), "10");
  for (const char* never : {"Connection", "Transfer-Encoding", "Proxy-Authenticate",
                            "X-Ostrel-Proxy-Signing-Keys"}) {
    EXPECT_FALSE(client.Has(never)) << never;
  }
}

}  // namespace
}  // namespace kav::proxy
