// The request model's pure parts: header lookups, query parsing, target splitting, wire names.
#include <gtest/gtest.h>

#include "http/headers.h"
#include "http/request.h"
#include "http/target.h"
#include "http/wire_format.h"

namespace kav::http {
namespace {

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("x-amz-meta-a", "1");
  h.Add("Content-Type", "text/plain");
  h.Add("X-AMZ-META-A", "2");
  EXPECT_EQ(h.Get("X-Amz-Meta-A"), "1");
  EXPECT_EQ(h.Values("x-amz-meta-a"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("X-Amz-Meta-A", "3");  // replaces both, keeps the first position
  ASSERT_EQ(h.Size(), 2u);
  // The surviving field takes the spelling passed to Set, not the lowercase one added first.
  EXPECT_EQ(h.begin()->name, "X-Amz-Meta-A");
  EXPECT_EQ(h.begin()->value, "3");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("missing"), "");
}

// Each case lists every name it expects with its values in order; want_error means the lenient
// parse reported a fault and the strict ParseQuery fails on the same input. Trace:
// "k=a+b%20c&%41=x" decodes "%41" to "A", which sorts before "k" bytewise.
TEST(Query, ParsedLikeAGoServer) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    bool want_error;
  };
  const Case cases[] = {
      {"", {}, false},
      {"uploads", {{"uploads", {""}}}, false},
      {"a=1&a=2&b=", {{"a", {"1", "2"}}, {"b", {""}}}, false},
      {"k=a+b%20c&%41=x", {{"A", {"x"}}, {"k", {"a b c"}}}, false},
      {"&&x=1&", {{"x", {"1"}}}, false},
      {"x==1", {{"x", {"=1"}}}, false},
      {"bad=%zz&ok=1", {{"ok", {"1"}}}, true},
      {"a;b=1&c=2", {{"c", {"2"}}}, true},
      {"trunc=%4", {}, true},
  };
  // In "trunc=%4" the escape has one hex digit, so the whole pair is dropped and nothing parses;
  // "x==1" splits at the first "=" only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::optional<Error> err;
    QueryValues q = ParseQueryLenient(c.raw, &err);
    EXPECT_EQ(err.has_value(), c.want_error);
    EXPECT_EQ(ParseQuery(c.raw).has_value(), !c.want_error);
    size_t pairs = 0;
    for (const auto& [name, values] : c.want) {
      EXPECT_EQ(q.Values(name), std::vector<std::string_view>(values.begin(), values.end())) << name;
      EXPECT_EQ(q.Get(name), values.front()) << name;
      pairs += values.size();
    }
    // All counts pairs, not names, so this also shows that faulty pairs were dropped and nothing
    // extra crept in.
    EXPECT_EQ(q.All().size(), pairs);
  }
}

// The parse is kept on the request and follows raw_query when a handler changes it; copies and
// moves of the parsed values (short queries live inside the string object itself) stay readable.
TEST(Query, KeptOnTheRequestUntilTheQueryChanges) {
  Request r;
  r.raw_query = "b=2&a=1";
  const QueryValues& first = r.Query();
  // Same address: the cached parse is reused while raw_query is unchanged.
  EXPECT_EQ(&r.Query(), &first);
  EXPECT_EQ(first.Get("a"), "1");
  Request copy = r;
  copy.raw_query = "a=3";
  // The copy carries the cached parse, but its changed raw_query no longer matches parsed_query_,
  // so Query parses again.
  EXPECT_EQ(copy.Query().Get("a"), "3");
  EXPECT_FALSE(copy.Query().Has("b"));
  // Reparsing the copy leaves the original's cache untouched.
  EXPECT_EQ(r.Query().Get("a"), "1");
  r.raw_query = "";
  EXPECT_TRUE(r.Query().Empty());

  QueryValues parsed = ParseQueryLenient("x=1&w=%41", nullptr);
  QueryValues copied = parsed;
  QueryValues moved = std::move(parsed);
  for (const QueryValues* q : {&copied, &moved}) {
    EXPECT_EQ(q->Get("w"), "A");
    EXPECT_EQ(q->Get("x"), "1");
    EXPECT_EQ((*q->All().begin()).name, "w");  // sorted by name
  }
}

// Each case gives the expected split of a target, or ok=false where ParseTarget must fail.
TEST(Target, FormsAndFaults) {
  struct Case {
    std::string target;
    std::string raw_path, path, raw_query, host;
    bool ok;
  };
  // Paths decode %2F but keep "+", dot segments are not resolved, and an absolute target without a
  // path gets "/".
  const Case cases[] = {
      {"/b/k%2Fx+y?list-type=2", "/b/k%2Fx+y", "/b/k/x+y", "list-type=2", "", true},
      {"/b//k/../x", "/b//k/../x", "/b//k/../x", "", "", true},
      {"http://h:9/b/k?x", "/b/k", "/b/k", "x", "h:9", true},
      {"http://h", "/", "/", "", "h", true},
      {"*", "*", "*", "", "", true},
      {"/a%zz", "", "", "", "", false},
      {"relative/path", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->raw_path, c.raw_path);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.raw_query);
    EXPECT_EQ(t->host, c.host);
  }
  // A port and a bracketed IPv6 host are accepted; a space or a slash is not.
  EXPECT_TRUE(ValidHostHeader("example.com:8080"));
  EXPECT_TRUE(ValidHostHeader("[::1]:80"));
  EXPECT_FALSE(ValidHostHeader("a b"));
  EXPECT_FALSE(ValidHostHeader("a/b"));
}

// Each letter after a hyphen, and the first one, is uppercased and the rest lowercased: "etag"
// gives "Etag".
TEST(WireFormat, CanonicalNamesAndDates) {
  EXPECT_EQ(CanonicalHeaderKey("x-amz-request-id"), "X-Amz-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: left alone
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
}

}  // namespace
}  // namespace kav::http
