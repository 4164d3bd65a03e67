#include "base/url.h"

#include <gtest/gtest.h>

namespace kav {
namespace {

TEST(ParseUrl, HostnameOfAcceptedReferences) {
  struct Case {
    std::string_view raw;
    std::string_view hostname;
    std::string_view port;
  };
  const Case cases[] = {
      {"http://localhost:9000", "localhost", "9000"},
      {"https://s3.ostrel.io/base/path?x=1#frag", "s3.ostrel.io", ""},
      {"HTTPS://user:secret@h.example:443/", "h.example", "443"},
      {"http://[::1]:8080/", "::1", "8080"},
      {"http://[fe80::1]", "fe80::1", ""},
      {"//localhost/no-scheme", "localhost", ""},
      {"localhost:9000", "", ""},  // scheme "localhost", opaque "9000": no host
      {"localhost", "", ""},       // a relative path
      {"/just/a/path", "", ""},
      {"", "", ""},
      {"http://h\xc3\xa9.ostrel.io/", "h\xc3\xa9.ostrel.io", ""},  // non-ASCII host names pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto url = ParseUrl(c.raw);
    ASSERT_TRUE(url.has_value()) << url.error().What();
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
  }
}

TEST(ParseUrl, RefusesMalformedReferences) {
  struct Case {
    std::string_view raw;
    std::string_view error;
  };
  const Case cases[] = {
      {"://localhost", "parse \"://localhost\": missing protocol scheme"},
      {"http://local host/", "parse \"http://local host/\": invalid character \" \" in host name"},
      {"http://localhost:80a/", "parse \"http://localhost:80a/\": invalid port \":80a\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://localhost/%zz", "parse \"http://localhost/%zz\": invalid URL escape \"%zz\""},
      {"http://localhost/a%2", "parse \"http://localhost/a%2\": invalid URL escape \"%2\""},
      {"http://loc%41lhost/", "parse \"http://loc%41lhost/\": invalid URL escape \"%41\""},
      {"http://local\nhost/", "parse \"http://local\\nhost/\": net/url: invalid control character in URL"},
      {"1http:x:y", "parse \"1http:x:y\": first path segment in URL cannot contain colon"},
      {"http://us er@localhost/", "parse \"http://us er@localhost/\": net/url: invalid userinfo"},
      {"http://localhost/#%zz", "parse \"http://localhost/#%zz\": invalid URL escape \"%zz\""},
      {"http://local host/#top", "parse \"http://local host/\": invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto url = ParseUrl(c.raw);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().What(), c.error);
  }
}

TEST(ParseUrl, RedactedHidesOnlyThePassword) {
  struct Case {
    std::string_view raw;
    std::string_view redacted;
  };
  const Case cases[] = {
      {"https://user:secret@s3.ostrel.io:443/p?q=1#f", "https://user:xxxxx@s3.ostrel.io:443/p?q=1#f"},
      {"https://user@s3.ostrel.io/", "https://user@s3.ostrel.io/"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://localhost/?", "http://localhost/?"},
      {"mailto:someone", "mailto:someone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto url = ParseUrl(c.raw);
    ASSERT_TRUE(url.has_value()) << url.error().What();
    EXPECT_EQ(url->Redacted(), c.redacted);
  }
}

}  // namespace
}  // namespace kav
