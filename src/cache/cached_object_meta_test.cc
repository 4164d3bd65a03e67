/*
 * Tests cached object metadata: its JSON encoding and decoding, the mapping from upstream headers
 * and back to response headers, the storability decision, and the ETag, time and ACL tests, plus
 * one CompletionEntry round trip. The decoding tests share ExpectSameAsTree, which holds
 * DecodeMeta and DecodeMetaDirect against DecodeMetaTree. They feed it records Encode writes,
 * hand-written texts and randomly mutated records, so any text the direct reading accepts must
 * decode exactly as the general parser decodes it. Full() and Named() build the metadata the tests
 * start from.
 */
#include "cache/cached_object_meta.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cache/completion_entry.h"

namespace kav::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Sets every field to a non-default value so that every key, including those omitted when empty,
// is written. last_modified equals the Last-Modified date the asctime test parses.
CachedObjectMeta Full() {
  CachedObjectMeta m;
  m.key = "dir/obj.txt";
  m.bucket = "bkt";
  m.etag = "\"abc\"";
  m.content_type = "text/plain";
  m.content_length = 1234;
  m.last_modified = 784111777;
  m.cache_control = "max-age=60";
  m.storage_class = "STANDARD";
  m.acl = "public-read";
  m.content_encoding = "gzip";
  m.content_disposition = "attachment";
  m.content_language = "en";
  m.expires = "Thu, 01 Dec 1994 16:00:00 GMT";
  m.server_side_encryption = "AES256";
  m.version_id = "v1";
  m.parts_count = "3";
  // The user metadata key is lowercase, the form MetaFromHTTPHeaders stores.
  m.user_metadata = {{"x-amz-meta-color", "red"}};
  m.status_code = 200;
  m.body_id = "0123456789abcdef";
  // Sixteen digits, the width the header says the direct reading takes.
  m.fill_start = 1765712000123456;
  return m;
}

// Empty texts, a zero fill_start and the empty map are omitted, while key, bucket, both numbers
// and status_code are always written, in declared order.
TEST(CachedObjectMetaJson, MinimalHoldsExactlyTheAlwaysWrittenKeys) {
  CachedObjectMeta m;
  m.key = "k";
  m.bucket = "b";
  m.status_code = 200;
  m.user_metadata = {};  // an empty map is not written
  EXPECT_EQ(m.Encode().value(),
            R"({"key":"k","bucket":"b","content_length":0,"last_modified":0,"status_code":200})");
}

TEST(CachedObjectMetaJson, FullRoundTripsWithKeysInDeclaredOrder) {
  const CachedObjectMeta m = Full();
  const std::string json = m.Encode().value();
  const char* order[] = {"\"key\"",
                         "\"bucket\"",
                         "\"etag\"",
                         "\"content_type\"",
                         "\"content_length\"",
                         "\"last_modified\"",
                         "\"cache_control\"",
                         "\"storage_class\"",
                         "\"acl\"",
                         "\"content_encoding\"",
                         "\"content_disposition\"",
                         "\"content_language\"",
                         "\"expires\"",
                         "\"server_side_encryption\"",
                         "\"version_id\"",
                         "\"parts_count\"",
                         "\"user_metadata\"",
                         "\"status_code\"",
                         "\"body_id\"", "\"fill_start\""};
  // Each key is searched from where the previous one was found, so a key written earlier than
  // expected is reported as missing or out of order.
  size_t at = 0;
  for (const char* key : order) {
    const size_t found = json.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << json;
    at = found;
  }
  // Decoding the full record must give back exactly what was encoded.
  EXPECT_EQ(DecodeMeta(json).value(), m);
}

TEST(CachedObjectMetaJson, InvalidUtf8IsReplacedNotThrown) {
  CachedObjectMeta m;
  m.bucket = "b";
  m.key = "\xff\xfe-key";  // a key from a path like /b/%FF%FE-key
  m.user_metadata = {{"x-amz-meta-note", "caf\xe9"}};
  Result<std::string> json = m.Encode();
  ASSERT_TRUE(json.has_value());
  Result<CachedObjectMeta> back = DecodeMeta(*json);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  // Each invalid byte comes back as one U+FFFD, whose UTF-8 is EF BF BD, so FF FE gives two
  // replacements and the lone E9 gives one.
  EXPECT_EQ(back->key, "\xEF\xBF\xBD\xEF\xBF\xBD-key");
  EXPECT_EQ(back->user_metadata.at("x-amz-meta-note"), "caf\xEF\xBF\xBD");
}

TEST(CachedObjectMetaJson, DecodeIgnoresUnknownKeysAndRefusesWrongTypes) {
  // The unknown key with an array value is skipped and the null etag stays empty; the missing
  // content_length and status_code stay 0.
  Result<CachedObjectMeta> lenient = DecodeMeta(R"({"key":"k","future_field":[1,2],"etag":null})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().What();
  EXPECT_EQ(lenient->key, "k");
  EXPECT_EQ(lenient->content_length, 0);
  EXPECT_EQ(lenient->status_code, 0);

  // Each text fails for a different reason: a string where a number belongs, an exponent for an
  // integer, a non-string user metadata value, a number past the 64-bit range, a non-object,
  // non-JSON text and empty text.
  for (std::string_view bad : {R"({"content_length":"12"})", R"({"status_code":1e3})",
                               R"({"user_metadata":{"a":1}})", R"({"content_length":18446744073709551615})",
                               "[1]", "not json", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeMeta(bad).has_value());
  }
}

TEST(MetaFromHTTPHeaders, ContentLengthCases) {
  struct Case {
    std::string_view value;
    int64_t want;
  };
  // Only an optional sign and digits parse; anything else is 0, and values beyond the 64-bit range
  // clamp to the nearest limit.
  const Case cases[] = {
      {"1234", 1234},
      {"abc", 0},
      {"12a", 0},
      {"", 0},
      {"+7", 7},
      {"-5", -5},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    http::Headers h{{"Content-Length", std::string(c.value)}};
    EXPECT_EQ(MetaFromHTTPHeaders("b", "k", 200, h).content_length, c.want);
  }
}

// The date forms themselves are tested with their parser (base/http_date_test.cc).
TEST(MetaFromHTTPHeaders, LastModifiedIsReadAsAnHttpDateOrZero) {
  // The asctime form is accepted; text that is not a date gives 0.
  http::Headers asctime{{"Last-Modified", "Sun Nov  6 08:49:37 1994"}};
  EXPECT_EQ(MetaFromHTTPHeaders("b", "k", 200, asctime).last_modified, 784111777);
  http::Headers garbage{{"Last-Modified", "yesterday"}};
  EXPECT_EQ(MetaFromHTTPHeaders("b", "k", 200, garbage).last_modified, 0);
}

TEST(MetaFromHTTPHeaders, HeadersBecomeFieldsAndGoBackOut) {
  // Header names match in any case. The two differently spelled color headers collapse to one
  // lowercased key, where the first value wins. The empty value is kept, and Server has no field,
  // so it is dropped.
  http::Headers upstream{{"ETag", "\"e1\""},
                         {"content-type", "image/png"},
                         {"Content-Length", "42"},
                         {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                         {"x-amz-storage-class", "GLACIER"},
                         {"X-AMZ-META-Color", "red"},
                         {"x-amz-meta-color", "blue"},  // a second value: the first wins
                         {"X-Amz-Meta-Empty", ""},
                         {"Server", "upstream"}};
  // 206 is kept as given, because MetaFromHTTPHeaders does not judge whether the answer is
  // storable.
  const CachedObjectMeta m = MetaFromHTTPHeaders("b", "k", 206, upstream);
  EXPECT_EQ(m.etag, "\"e1\"");
  EXPECT_EQ(m.content_type, "image/png");
  EXPECT_EQ(m.content_length, 42);
  EXPECT_EQ(m.storage_class, "GLACIER");
  EXPECT_EQ(m.status_code, 206);
  EXPECT_EQ(m.user_metadata, (std::map<std::string, std::string>{{"x-amz-meta-color", "red"},
                                                                  {"x-amz-meta-empty", ""}}));

  http::Headers out;
  // Writing the metadata back restores the upstream values, with the date re-formatted from Unix
  // seconds.
  WriteHeaders(m, out);
  EXPECT_EQ(out.Get("Etag"), "\"e1\"");
  EXPECT_EQ(out.Get("Content-Length"), "42");
  EXPECT_EQ(out.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(out.Get("X-Amz-Storage-Class"), "GLACIER");
  EXPECT_FALSE(out.Has("Server"));
  bool canonical_meta = false;
  // Scans the written fields for the exact spelling X-Amz-Meta-Color, produced from the stored
  // lowercase key.
  for (const http::Headers::Field& f : out) canonical_meta |= f.name == "X-Amz-Meta-Color" && f.value == "red";
  EXPECT_TRUE(canonical_meta);
}

TEST(WriteHeaders, ZeroLengthAndTimeAreNotWrittenAndRangeOptionOverrides) {
  CachedObjectMeta m;
  m.content_type = "text/plain";
  http::Headers plain;
  WriteHeaders(m, plain);
  // A zero length, a zero time and an empty ETag are all left out.
  EXPECT_FALSE(plain.Has("Content-Length"));
  EXPECT_FALSE(plain.Has("Last-Modified"));
  EXPECT_FALSE(plain.Has("ETag"));

  m.content_length = 100;
  http::Headers ranged;
  const WriteHeaderOption options[] = {WithRangeHeaders(10, 19, 100)};
  WriteHeaders(m, ranged, options);
  // Exactly one Content-Length value, 10 for the range 10-19: the option replaced the metadata's
  // 100 rather than adding a second value.
  EXPECT_EQ(ranged.Values("Content-Length"), std::vector<std::string_view>{"10"});
  EXPECT_EQ(ranged.Get("Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(ranged.Get("Accept-Ranges"), "bytes");
}

TEST(CachedObjectMetaTests, MatchesETag) {
  struct Case {
    std::string_view stored, given;
    bool want;
  };
  // ETags compare without a weak prefix or quotes. "*" needs a stored ETag, and an empty given
  // text or a list never matches.
  const Case cases[] = {
      {"\"abc\"", "W/\"abc\"", true},
      {"abc", "W/\"abc\"", true},
      {"\"abc\"", "abc", true},
      {"\"abc\"", "*", true},
      {"", "*", false},
      {"\"abc\"", "", false},
      {"\"abc\"", "\"abc\", \"def\"", false},  // a list is one value
      {"\"abc\"", "\"abd\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " vs " + std::string(c.given));
    CachedObjectMeta m;
    m.etag = std::string(c.stored);
    EXPECT_EQ(m.MatchesETag(c.given), c.want);
  }
}

TEST(CachedObjectMetaTests, ModifiedSinceAndPublic) {
  CachedObjectMeta m;
  // With last_modified 0, any time counts as modified.
  EXPECT_TRUE(m.IsModifiedSince(TimePoint(seconds(5))));  // unknown time counts as modified
  m.last_modified = 1000;
  // t is floored to whole seconds, so 1000.5 s becomes 1000, which does not precede 1000, while
  // 999.999 s becomes 999.
  EXPECT_FALSE(m.IsModifiedSince(TimePoint(seconds(1000) + milliseconds(500))));
  EXPECT_FALSE(m.IsModifiedSince(TimePoint(seconds(1000))));
  EXPECT_TRUE(m.IsModifiedSince(TimePoint(seconds(999) + milliseconds(999))));

  // Only the two exact lowercase values grant public read.
  for (auto [acl, want] : {std::pair{"public-read", true}, {"public-read-write", true},
                           {"Public-Read", false}, {"private", false}, {"", false}}) {
    m.acl = acl;
    EXPECT_EQ(m.IsPublicRead(), want) << acl;
  }
}

// The one decision on whether an upstream answer is stored: the tokens are matched in any case and
// under any spelling of the header's name.
TEST(CachedObjectMetaTests, StorableAnswers) {
  struct Case {
    std::string_view name;
    int status;
    http::Headers headers;
    bool storable;
  };
  // max_size is 100 throughout, so 100 sits at the limit and passes while 101 fails; header names
  // and tokens vary in case.
  const Case cases[] = {
      {"at the limit", 200, {{"Content-Length", "100"}}, true},
      {"past the limit", 200, {{"Content-Length", "101"}}, false},
      {"no declared length", 200, {}, true},
      {"no-store", 200, {{"Cache-Control", "no-store"}}, false},
      {"max-age allows", 200, {{"Cache-Control", "max-age=60"}}, true},
      {"private among others", 200, {{"Cache-Control", "max-age=0, Private"}}, false},
      {"no-store upper case", 200, {{"Cache-Control", "NO-STORE"}}, false},
      {"no-store mixed case", 200, {{"Cache-Control", "No-Store"}}, false},
      {"lower-case header name", 200, {{"cache-control", "no-store"}}, false},
      {"upper-case header name", 200, {{"CACHE-CONTROL", "private"}}, false},
      {"partial", 206, {{"Content-Length", "10"}}, false},
      {"not modified", 304, {}, false},
      {"not found", 404, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStorableAnswer(c.status, c.headers, 100), c.storable);
  }
}

// Bodies of 0 to 3 bytes cover each base64 padding case, and the last body holds a NUL and high
// bytes that only survive if encoded.
TEST(CompletionEntryJson, RoundTripsBinaryBodyAsPaddedBase64) {
  CompletionEntry e;
  e.status_code = 200;
  e.headers = {{"Content-Type", "application/xml"}, {"ETag", "\"x-2\""}};
  for (std::string body : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                           std::string("\0\xff\x10\x80", 4)}) {
    e.body = body;
    const std::string json = e.Encode().value();
    EXPECT_EQ(DecodeCompletionEntry(json).value(), e);
  }
  e.body = "ab";
  // "ab" must appear as padded base64, YWI=.
  EXPECT_NE(e.Encode().value().find(R"("body":"YWI=")"), std::string::npos);
  // Position 1 means status_code is the first key, right after the opening brace.
  EXPECT_EQ(e.Encode().value().find("\"status_code\""), 1u);
  // A body that is not base64 fails decoding.
  EXPECT_FALSE(DecodeCompletionEntry(R"({"status_code":200,"body":"not base64!"})").has_value());
}

// DecodeMeta reads stored metadata without a JSON tree where it can; the tests below hold that
// direct reading against the general parser's over records Encode writes and over hand-written and
// mutated texts, so a record decodes the same whichever reading takes it, and a broken one fails the
// same.

// DecodeMeta's answer equals the general parser's: the same metadata, or the same error.
void ExpectSameAsTree(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  const Result<CachedObjectMeta> got = DecodeMeta(text);
  const Result<CachedObjectMeta> want = DecodeMetaTree(text);
  // On a mismatch the message shows the error of whichever side failed.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().What() : got.error().What());
  if (got) {
    EXPECT_EQ(*got, *want);
  } else {
    // Errors must match word for word, which holds because DecodeMeta returns the tree's own error
    // for any text the direct reading refuses.
    EXPECT_EQ(got.error().What(), want.error().What());
  }
  // Whatever the direct reading accepts, the general parser accepts as the same.
  if (std::optional<CachedObjectMeta> direct = DecodeMetaDirect(text)) {
    ASSERT_TRUE(want.has_value()) << want.error().What();
    EXPECT_EQ(*direct, *want);
  }
}

// A minimal valid record with the given key, bucket "bkt" and status 200, for cases that vary one
// field.
CachedObjectMeta Named(std::string key) {
  CachedObjectMeta m;
  m.bucket = "bkt";
  m.key = std::move(key);
  m.status_code = 200;
  return m;
}

TEST(DecodeMeta, RecordsOfEncodeAreReadDirectlyAndAsTheTreeReadsThem) {
  struct Case {
    std::string name;
    CachedObjectMeta meta;
    // Whether DecodeMetaDirect must accept the encoded record; cases with false must still decode
    // through DecodeMeta as the tree does.
    bool direct = true;  // read without the general parser
  };
  std::vector<Case> cases;
  cases.push_back({"minimal", Named("k")});
  cases.push_back({"empty", CachedObjectMeta{}});
  {
    CachedObjectMeta m = Full();
    m.content_disposition = "attachment; filename=\"a b.txt\"";
    m.version_id = "3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY";
    m.user_metadata.emplace("x-amz-meta-empty", "");
    cases.push_back({"every field", m});
  }
  cases.push_back({"quotes and backslashes", Named(R"(a"b\c\\"d/e)")});
  // The explicit length of 16 keeps the embedded NUL, where the C-string constructor would stop.
  cases.push_back({"control characters", Named(std::string("nul\0ctl\x01\x1f\b\f\n\r\t\x7f", 16))});
  cases.push_back({"unicode of 2, 3 and 4 bytes", Named("\xC3\xBC-\xE4\xB8\xAD-\xF0\x9F\x98\x80")});
  // These bytes come back as U+FFFD, not as stored, so the equality check below skips this case by
  // name.
  cases.push_back({"invalid UTF-8 stored as U+FFFD", Named("\xff\xfe-\xC0\xAF-\xED\xA0\x80")});
  {
    CachedObjectMeta m = Named("k");
    m.user_metadata = {{"x-amz-meta-\xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \"au\" lait\n"}, {"x-amz-meta-a\\b", "\x01"}};
    cases.push_back({"odd user metadata", m});
  }
  for (int64_t length : {int64_t{-1}, int64_t{0}, int64_t{999999999999999999}, int64_t{-999999999999999999}}) {
    CachedObjectMeta m = Named("k");
    m.content_length = length;
    // last_modified takes the opposite sign, so negative times are also read directly.
    m.last_modified = -length;
    // A negative length is a damaged record: the general reading refuses it.
    cases.push_back({"length " + std::to_string(length), m, /*direct=*/length >= 0});
  }
  // Both limits have 19 digits, which the test expects the direct reading to leave to the general
  // parser; the minimum is also negative and so refused.
  for (int64_t length : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    CachedObjectMeta m = Named("k");
    m.content_length = length;
    cases.push_back({"length " + std::to_string(length), m, /*direct=*/false});  // 19 digits
  }
  // Status codes up to both int limits are read directly.
  for (int status : {0, 206, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    CachedObjectMeta m = Named("k");
    m.status_code = status;
    cases.push_back({"status " + std::to_string(status), m});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = c.meta.Encode().value();
    EXPECT_EQ(DecodeMetaDirect(json).has_value(), c.direct) << json;
    ExpectSameAsTree(json);
    // A negative length must fail whichever reading takes it.
    if (c.meta.content_length < 0) {
      EXPECT_FALSE(DecodeMeta(json).has_value()) << "a negative length describes no body";
    } else if (c.name.find("invalid UTF-8") == std::string::npos) {
      EXPECT_EQ(DecodeMeta(json).value(), c.meta);
    }
  }
}

TEST(DecodeMeta, HandWrittenTextsDecodeOrFailAsTheTreeDecidesThem) {
  // Three groups: texts the direct reading accepts, texts it leaves to the general parser, which
  // accepts them, and errors. ExpectSameAsTree checks each alike, so the grouping is
  // documentation, not asserted.
  const std::string_view texts[] = {
      // Read directly.
      R"({})",
      " {\n\t\"key\" : \"k\" ,\r\n \"status_code\" : 200 } \n",
      R"({"key":null,"etag":null,"user_metadata":null,"content_length":null,"status_code":null})",
      R"({"bucket":"b"})",  // every other field missing
      R"({"key":"\u00e9\u4e2d\ud83d\ude00\/\"\\\b\f\n\r\t\u0000"})",
      R"({"key":"\u00E9\uD83D\uDE00"})",
      R"({"content_length":-0,"last_modified":0})",
      R"({"user_metadata":{}})",
      R"({"status_code":200,"key":"order does not matter"})",
      // Left to the general parser, which reads them.
      R"({"other":{"a":[1,2,{"b":null}]},"key":"k","n":1.5})",
      R"({"key":"a","key":"b"})",
      R"({"user_metadata":{"x-amz-meta-a":"1","x-amz-meta-a":"2"}})",
      R"({"content_length":9223372036854775807})",
      R"({"content_length":18446744073709551615})",
      R"({"k\u0065y":"escaped name"})",
      R"({"key":"\u00e9","\u00e9":"non-ASCII name"})",
      // Errors, which the general parser words.
      R"({"content_length":1.5})",
      R"({"content_length":1e3})",
      R"({"content_length":1.0})",
      R"({"content_length":99999999999999999999})",
      R"({"content_length":-9223372036854775809})",
      R"({"content_length":01})",
      R"({"content_length":"5"})",
      R"({"content_length":true})",
      R"({"status_code":4294967296})",
      R"({"status_code":2147483648})",
      R"({"key":1})",
      R"({"key":["k"]})",
      R"({"user_metadata":[]})",
      R"({"user_metadata":{"x-amz-meta-a":1}})",
      R"({"user_metadata":{"x-amz-meta-a":null}})",
      R"({"key":"\ud800"})",
      R"({"key":"\udc00"})",
      R"({"key":"\ud800\u0041"})",
      R"({"key":"\x"})",
      R"({"key":"\u12"})",
      "{\"key\":\"raw\ncontrol\"}",
      "{\"key\":\"\xff\"}",
      "{\"key\":\"\xC0\xAF\"}",
      "{\"key\":\"\xED\xA0\x80\"}",
      "{\"key\":\"\xF4\x90\x80\x80\"}",
      "{\"key\":\"\xE4\xB8\"}",
      "",
      "   ",
      "{",
      R"({"key":"k")",
      R"({"key":"k)",
      R"({"key":"k",})",
      R"({,"key":"k"})",
      R"({"key" "k"})",
      R"({} {})",
      R"({} x)",
      R"([])",
      R"(null)",
      R"("text")",
      R"({"key":nul})",
      R"({"key":nullx})",
  };
  for (std::string_view text : texts) ExpectSameAsTree(text);
}

TEST(DecodeMeta, MutatedRecordsDecodeOrFailAsTheTreeDecidesThem) {
  // The key holds non-ASCII bytes, a quote, a backslash and a tab, so the record being mutated
  // contains escapes.
  CachedObjectMeta m = Named("d\xC3\xBC/\"o\\b\tj");
  m.etag = "\"e\"";
  m.content_length = 123456;
  m.last_modified = 1765712000;
  m.user_metadata = {{"x-amz-meta-a", "\xE4\xB8\xAD"}, {"x-amz-meta-b", "2"}};
  m.body_id = "00f1e2d3c4b5a697";
  const std::string json = m.Encode().value();
  // Mutation characters: JSON punctuation, digits, the letters of the literals and escapes,
  // control bytes, and valid, partial and invalid UTF-8 bytes.
  const std::string alphabet = "{}[]:,\"\\/ -+.0123456789eEnultrfabu\x01\x7f\xC3\xBC\xED\xFF";
  // A fixed seed makes every run mutate the same way, so a failing text can be reproduced.
  std::mt19937 random(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string text = json;
    // One to three edits per text, each a replacement, an insertion or an erasure at a random
    // position.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The record is far longer than three characters, so erasures never empty it and the modulo
      // never divides by zero.
      const size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    ExpectSameAsTree(text);
    if (HasFatalFailure() || HasNonfatalFailure()) break;  // one broken text tells enough
  }
}

}  // namespace
}  // namespace kav::cache
