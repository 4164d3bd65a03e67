// The Authorization scanner against the linear-time patterns that define what it reads: for edge
// cases and for many random headers built from the fields' own pieces, both must read the same.
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_info.h"
#include "auth/errors.h"
#include "auth/testing/auth_testing.h"

namespace kav::auth {
namespace {

RE2::Options Latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// What the header form must parse to, by the defining patterns.
struct Expected {
  bool ok = false;
  std::string access_key, date, region, signature;
  std::vector<std::string> signed_headers;
};

std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

Expected ByPatterns(const std::string& header) {
  static const RE2 credential("Credential=([^/]+)/", Latin1());
  static const RE2 scope("Credential=([^,]+)", Latin1());
  static const RE2 signed_headers("SignedHeaders=([^,]+)", Latin1());
  static const RE2 signature("Signature=([a-f0-9]+)", Latin1());
  Expected e;
  if (!RE2::PartialMatch(header, credential, &e.access_key)) return e;
  e.ok = true;
  std::string s;
  if (RE2::PartialMatch(header, scope, &s)) {
    const std::vector<std::string> parts = SplitOn(s, '/');
    if (parts.size() >= 4) {
      e.date = parts[1];
      e.region = parts[2];
    }
  }
  if (RE2::PartialMatch(header, signed_headers, &s)) e.signed_headers = SplitOn(s, ';');
  RE2::PartialMatch(header, signature, &e.signature);
  return e;
}

void ExpectSameAsPatterns(const std::string& header) {
  SCOPED_TRACE(::testing::PrintToString(header));
  const Expected want = ByPatterns(header);
  const Result<AuthInfo> got =
      ParseAuthInfo(testing::MakeRequest("GET", "/", "", {{"Authorization", header}}));
  ASSERT_EQ(got.has_value(), want.ok);
  if (!got) {
    EXPECT_TRUE(Is(got.error(), ErrInvalidAuthFormat()));
    return;
  }
  EXPECT_EQ(got->access_key, want.access_key);
  EXPECT_EQ(got->date, want.date);
  EXPECT_EQ(got->region, want.region);
  EXPECT_EQ(got->signed_headers, want.signed_headers);
  EXPECT_EQ(got->signature, want.signature);
}

TEST(AuthorizationScanner, ReadsWhatThePatternsRead) {
  const std::string p = "AWS4-HMAC-SHA256 ";
  const std::string cases[] = {
      p + "Credential=AKID/20240305/eu-west-1/s3/aws4_request, SignedHeaders=host;x-amz-date, "
          "Signature=0123abcdef",
      p + "Signature=ab, SignedHeaders=host, Credential=AKID/20240305/r/s3/aws4_request",  // any order
      p + "Credential=/x/ Credential=AKID/d/r/s",     // the first occurrence has an empty key
      p + "Credential=AKID Credential=B/d",           // the first run has no "/" before the second
      p + "Credential=AKID",                          // no "/" at all
      p + "Credential=AKID/d/r, SignedHeaders=,host",  // three scope parts; empty header list
      p + "Credential=A/d/r/s/t/u, SignedHeaders=;;, Signature=",
      p + "Credential=A/, Signature=Gab, Signature=ab0, Signature=f",
      p + "Credential=A/,Credential=B/d/r/s",         // second occurrence behind a comma
      p + "Credential=Credential=A/d/r/s",            // an occurrence inside the first's run
      p + "Credential=A\n/d/r/s, SignedHeaders=a\nb, Signature=\xff",  // bytes no client sends
      p + "SignedHeaders=host, Credential=A/d/r/s",
      p + "xCredential=A/d/r/sx, xSignedHeaders=h, xSignature=0a",     // no word boundaries
      p,
  };
  for (const std::string& header : cases) ExpectSameAsPatterns(header);
}

TEST(AuthorizationScanner, RandomHeadersFromFieldPieces) {
  const std::vector<std::string> pieces = {"Credential=", "SignedHeaders=", "Signature=", "/", "/",
                                           ",", ", ", ";", "a", "f0", "G", " ", "=", "\n", "\xff",
                                           "Credential", "Sig", "host", "20240305", "us-east-1"};
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 20000; ++i) {
    std::string header = "AWS4-HMAC-SHA256 ";
    for (int n = length(rng); n > 0; --n) header += pieces[piece(rng)];
    ExpectSameAsPatterns(header);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kav::auth
