/*
 * Checks the metadata key builders and parsers. It pins the exact bytes of every prefixed key and
 * the hour bucket of access keys under a fixed time zone. It checks the error text each parser
 * gives for malformed keys, and that a later time always yields a later key. ScopedTimeZone sets
 * TZ around the time-dependent tests, so the hour bucket does not depend on the zone of the
 * machine running them.
 */
#include "quarn/storage/meta/keys.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::storage {
namespace {

using std::chrono::nanoseconds;
using std::string_literals::operator""s;

// Sets the process's time zone for one test (a POSIX rule, so no zone database is needed).
class ScopedTimeZone {
 public:
  // Saves TZ only when it is set, so the destructor can tell "unset" from "set to something".
  // tzset makes the C library read TZ again; without it, local-time conversions could keep using
  // the previous zone.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the exact earlier state, unsetting TZ if there was none, then calls tzset again so
  // later tests see that state.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was unset before this object took over.
  std::optional<std::string> old_;
};

// 2024-03-05 07:12:34.123456789 at UTC+05:30, i.e. 01:42:34 UTC.
const AccessTime kMarchFifth = AccessTime(nanoseconds(1709602954123456789));

// Timestamps in compaction and deletion keys are zero-padded to 20 digits, so 42 becomes eighteen
// zeros then "42". A path that starts with '/' keeps it, which gives the double slash after the
// prefix.
TEST(Keys, MakersAreByteExact) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The `s` suffix keeps the embedded NUL in "a\0b"; a plain literal would end the string at the
  // NUL.
  const Case cases[] = {
      {MakeMetadataKey("meta|b|k"), "!meta/meta|b|k"},
      {MakeMetadataKey(""), "!meta/"},
      {MakeMetadataKey("a\0b"s), "!meta/a\0b"s},  // user keys are bytes
      {MakeBucketedAccessIndexKey("k"), "!access_bucket_index/k"},
      {MakeCompactionKey(1709602954123456789, "meta|b|k"), "!compact/01709602954123456789|meta|b|k"},
      {MakeCompactionKey(0, "k"), "!compact/00000000000000000000|k"},
      {MakeDeletionQueueKey(1709602954123456789, "/data/files/x"),
       "!del/01709602954123456789//data/files/x"},
      {MakeDeletionQueueKey(42, "rel/path"), "!del/00000000000000000042/rel/path"},
      {MakeDeleteIndexKey("/data/segments/seg-1"), "!delete:segment//data/segments/seg-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  // Byte lengths of each prefix: for example "!access_bucket/" is 15 bytes and
  // "!access_bucket_index/" is 21.
  EXPECT_EQ(kMetadataKeyPrefix.size(), 6u);
  EXPECT_EQ(kAccessBucketPrefix.size(), 15u);
  EXPECT_EQ(kAccessBucketIndexPrefix.size(), 21u);
  EXPECT_EQ(kCompactionIndexPrefix.size(), 9u);
  EXPECT_EQ(kDeletionQueuePrefix.size(), 5u);
  EXPECT_EQ(kDeleteIndexPrefix.size(), 16u);
}

// 01:42 UTC at UTC+05:30 is 07:12 local, hence bucket "2024030507". The full key is the bucket,
// the nanoseconds since the epoch, a slash, then the user key.
TEST(Keys, AccessKeyUsesTheLocalHourAndRoundTrips) {
  ScopedTimeZone tz("IST-5:30");
  EXPECT_EQ(GetBucketedAccessKey(kMarchFifth), "!access_bucket/2024030507/");
  const std::string key = MakeBucketedAccessKey("k", kMarchFifth);
  EXPECT_EQ(key, "!access_bucket/2024030507/1709602954123456789/k");
  EXPECT_EQ(ExtractAccessBucketFromKey(key), "!access_bucket/2024030507/");

  auto parsed = ParseBucketedAccessKey(key);
  // ASSERT rather than EXPECT, so a failed result is never dereferenced below.
  ASSERT_TRUE(parsed) << parsed.error().What();
  EXPECT_EQ(parsed->user_key, "k");
  EXPECT_EQ(parsed->access_time, kMarchFifth);

  // A user key with slashes stays whole.
  parsed = ParseBucketedAccessKey(MakeBucketedAccessKey("meta|b|a/b/c", kMarchFifth));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_key, "meta|b|a/b/c");
}

// The same instant under UTC falls in hour 01. Time 5 ns is padded to 19 digits, in bucket
// 1970010100.
TEST(Keys, AccessKeyHourFollowsTheZone) {
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(GetBucketedAccessKey(kMarchFifth), "!access_bucket/2024030501/");
  // An early time keeps its zero padding, so byte order stays time order.
  EXPECT_EQ(MakeBucketedAccessKey("k", AccessTime(nanoseconds(5))),
            "!access_bucket/1970010100/0000000000000000005/k");
}

TEST(Keys, ParseBucketedAccessKeyErrors) {
  // 15 bytes of prefix, 11 of "2024030507/" and 20 of timestamp plus slash: 46 in all, with
  // nothing after the last slash.
  const std::string full = "!access_bucket/2024030507/1709602954123456789/";  // 46 bytes
  ASSERT_EQ(full.size(), 46u);
  struct Case {
    std::string key;
    std::optional<std::string> error;  // nothing: parses with an empty user key
  };
  // Cuts at 45 and 26 lose the timestamp's slash or all of it; 25 and 15 lose the bucket's slash
  // or all of the bucket; 14 is shorter than the prefix itself. The last two cases keep the shape
  // but put a letter or spaces in the timestamp.
  const Case cases[] = {
      {full, std::nullopt},
      {full.substr(0, 45), "invalid bucketed key: missing timestamp"},
      {full.substr(0, 26), "invalid bucketed key: missing timestamp"},
      {full.substr(0, 25), "invalid bucketed key: missing bucket"},
      {full.substr(0, 15), "invalid bucketed key: missing bucket"},
      {full.substr(0, 14), "invalid bucketed key: too short"},
      {"", "invalid bucketed key: too short"},
      {"!access_bucket/2024030507/17096029541234567x9/k", "invalid timestamp in bucketed key"},
      {"!access_bucket/2024030507/                   /k", "invalid timestamp in bucketed key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = ParseBucketedAccessKey(c.key);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().What(), *c.error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().What();
      EXPECT_EQ(parsed->user_key, "");
      EXPECT_EQ(parsed->access_time.time_since_epoch().count(), 1709602954123456789);
    }
  }
}

// The path after the timestamp's slash is kept whole, leading slash included.
TEST(Keys, ParseDeletionQueueKey) {
  auto parsed = ParseDeletionQueueKey("!del/01709602954123456789//data/files/x");
  ASSERT_TRUE(parsed) << parsed.error().What();
  EXPECT_EQ(parsed->time_ns, 1709602954123456789);
  EXPECT_EQ(parsed->file_path, "/data/files/x");

  parsed = ParseDeletionQueueKey(MakeDeletionQueueKey(7, "a/b/c"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->time_ns, 7);
  EXPECT_EQ(parsed->file_path, "a/b/c");

  struct Case {
    std::string key;
    std::string error;
  };
  // 20 nines exceed the int64 maximum, which has 19 digits, hence "out of range". A 21-digit or
  // empty field is a syntax error, and a key without a slash after the timestamp is a format
  // error.
  const Case cases[] = {
      {"!meta/00000000000000000001/x", "invalid deletion queue key prefix"},
      {"!del", "invalid deletion queue key prefix"},
      {"!del/00000000000000000001", "invalid deletion queue key format"},
      {"!del/0000000000000000000x/p", "failed to parse timestamp: parsing \"0000000000000000000x\": invalid syntax"},
      {"!del//p", "failed to parse timestamp: parsing \"\": invalid syntax"},
      {"!del/99999999999999999999/p", "failed to parse timestamp: parsing \"99999999999999999999\": value out of range"},
      {"!del/000000000000000000001/p", "failed to parse timestamp: parsing \"000000000000000000001\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto bad = ParseDeletionQueueKey(c.key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().What(), c.error);
  }
}

// Per these cases, whatever follows the first '|' is the user key, even when empty. A key with
// nothing before its first '|', or with no '|' at all, is rejected.
TEST(Keys, ParseCompactionIndexRow) {
  const std::string key = MakeCompactionKey(1709602954123456789, "meta|b|k");
  auto row = ParseCompactionIndexRow(key, "/data/files/ab");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_key, "meta|b|k");
  EXPECT_EQ(row->raw_file_path, "/data/files/ab");

  EXPECT_FALSE(ParseCompactionIndexRow("!compact/00000000000000000001", "p"));
  EXPECT_FALSE(ParseCompactionIndexRow("|k", "p"));
  row = ParseCompactionIndexRow("x|", "p");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_key, "");
}

// The prefix tests need the trailing slash. ExtractUserKey returns a key without the prefix
// unchanged, while the segment and bucket extractors return an empty string.
TEST(Keys, TestsAndExtractors) {
  EXPECT_TRUE(IsMetadataKey("!meta/k"));
  EXPECT_FALSE(IsMetadataKey("!meta"));
  EXPECT_FALSE(IsMetadataKey("meta/k"));
  EXPECT_TRUE(IsDeleteIndexKey("!delete:segment/s"));
  EXPECT_FALSE(IsDeleteIndexKey("!del/1/s"));

  EXPECT_EQ(ExtractUserKey("!meta/a/b"), "a/b");
  EXPECT_EQ(ExtractUserKey("other"), "other");
  EXPECT_EQ(ExtractSegmentPath("!delete:segment//seg"), "/seg");
  EXPECT_EQ(ExtractSegmentPath("!meta/x"), "");
  EXPECT_EQ(ExtractAccessBucketFromKey("short"), "");
}

// Keys made later sort later: a prefix scan returns rows oldest first, also across digit-count
// boundaries and within one hour bucket.
TEST(Keys, LaterKeysSortLater) {
  ScopedTimeZone tz("UTC0");
  // The times cross digit-count boundaries (9 to 10, 999999999 to 1e9), include two times 1 ns
  // apart in one hour bucket, one exactly an hour later, and a far later time.
  const std::vector<int64_t> times = {0, 9, 10, 999'999'999, 1'000'000'000, 1709602954123456789,
                                      1709602954123456790, 1709606554123456789, 4102444800000000000};
  for (size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    // The user key of the earlier row sorts after the later one's, so only the time can order them.
    EXPECT_LT(MakeCompactionKey(times[i - 1], "zzz"), MakeCompactionKey(times[i], "aaa"));
    EXPECT_LT(MakeDeletionQueueKey(times[i - 1], "zzz"), MakeDeletionQueueKey(times[i], "aaa"));
    EXPECT_LT(MakeBucketedAccessKey("zzz", AccessTime(nanoseconds(times[i - 1]))),
              MakeBucketedAccessKey("aaa", AccessTime(nanoseconds(times[i]))));
  }
}

}  // namespace
}  // namespace quarn::storage
