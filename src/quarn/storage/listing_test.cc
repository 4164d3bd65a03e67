/*
 * Tests the paginated listings through the store fixture: pages chained by next_key, expired
 * records skipped without using up the limit, and values of every stored kind read whole. PutText
 * and List wrap Put and ListKeysWithPagination so that a failure is reported by gtest while the
 * test goes on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternBytes;
using testing::StoreFixture;

class ListingTest : public StoreFixture {
 protected:
  void PutText(const std::string& key, const std::string& value, int64_t ttl = 0) {
    MemoryReader reader(value);
    ASSERT_TRUE(store_->Put(key, reader, ttl));
  }
  // A failed listing counts as a test failure and yields a default page, so the comparisons after
  // it still run.
  ListPage<std::string> List(std::string_view prefix, std::string_view start, int limit) {
    auto page = store_->ListKeysWithPagination(prefix, start, limit);
    EXPECT_TRUE(page) << page.error().What();
    return page ? std::move(*page) : ListPage<std::string>{};
  }
};

using Keys = std::vector<std::string>;

TEST_F(ListingTest, PagesFollowOneAnother) {
  for (const char* key : {"a1", "a2", "b1"}) PutText(key, key);
  struct Case {
    std::string prefix, start;
    int limit;
    Keys want;
    std::string next;
    bool more;
  };
  // Each row lists under prefix from start with limit (0 means no limit); next_key stays set only
  // while more is true, as the first row shows with a1.
  const Case cases[] = {
      {"a", "", 1, {"a1"}, "a1", true},
      {"a", "a1", 1, {"a2"}, "", false},
      {"a", "", 0, {"a1", "a2"}, "", false},
      {"", "", 0, {"a1", "a2", "b1"}, "", false},
      {"", "a15", 0, {"a2", "b1"}, "", false},  // a start that is not stored
      {"", "b1", 0, {}, "", false},
      {"b", "a", 0, {"b1"}, "", false},  // a start before the prefix skips nothing under it
      {"c", "", 0, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + "/" + c.start + "/" + std::to_string(c.limit));
    const ListPage<std::string> page = List(c.prefix, c.start, c.limit);
    EXPECT_EQ(page.entries, c.want);
    EXPECT_EQ(page.next_key, c.next);
    EXPECT_EQ(page.more, c.more);
  }
}

TEST_F(ListingTest, ThousandsOfKeysInPages) {
  std::set<std::string> want;
  for (int i = 0; i < 2500; ++i) {
    // 7919 shares no factor with 2500, so i*7919%2500 hits each number below 2500 once: 2500
    // distinct keys put in scrambled order.
    const std::string key = "obj/" + std::to_string(i * 7919 % 2500);
    PutText(key, "v");
    want.insert(key);
  }
  Keys all;
  std::string start;
  int pages = 0;
  for (;;) {
    const ListPage<std::string> page = List("obj/", start, 1000);
    ++pages;
    all.insert(all.end(), page.entries.begin(), page.entries.end());
    if (!page.more) break;
    // The next page starts after next_key, so it must be the last key returned for nothing to be
    // skipped or repeated.
    ASSERT_EQ(page.next_key, page.entries.back());
    start = page.next_key;
    ASSERT_LT(pages, 10);
  }
  // 2500 keys in pages of 1000 give pages of 1000, 1000 and 500.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all, Keys(want.begin(), want.end()));
}

TEST_F(ListingTest, ExpiredKeysAreSkippedAndDoNotUseUpTheLimit) {
  PutText("k1", "v");
  for (const char* key : {"k2", "k3", "k4"}) PutText(key, "v", /*ttl=*/1);
  PutText("k5", "v");
  PutText("k6", "v", /*ttl=*/1);
  clock_.Advance(std::chrono::seconds(1));

  // The scan takes k1, skips k2 to k4, takes k5 and stops on k6, still under the prefix: more is
  // true and next_key is k5.
  ListPage<std::string> page = List("k", "", 2);
  EXPECT_EQ(page.entries, (Keys{"k1", "k5"}));
  // Only expired keys follow: more is set, and the next page is empty and final.
  EXPECT_TRUE(page.more);
  page = List("k", page.next_key, 2);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_FALSE(page.more);
}

TEST_F(ListingTest, ValuesOfEveryKindAreReadWhole) {
  PutText("inline", "small value");
  PutSegmentValue("segment", 11, 5000);
  StorageConfig config = Config();
  config.inline_threshold = 100;
  config.compact_threshold = 200;  // raw values stay raw files
  Open(config);
  const std::string raw_value = PatternBytes(12, 0, 300);
  PutText("raw", raw_value);
  PutText("raw-gone", raw_value);
  // The record of raw-gone stays while its file is removed.
  ASSERT_EQ(::unlink(Record("raw-gone")->raw_file_path().c_str()), 0);
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("undecodable"), "\xff\xff\xff"));
  // A damaged length field names far more bytes than the file holds (or memory could take).
  proto::ValueMessage damaged = *Record("raw");
  damaged.set_value_length(std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("raw-bad-length"), damaged.SerializeAsString()));

  // Limit 0 lists every key in one page, in key order.
  auto page = store_->ListKeyValuesWithPagination("", "", 0);
  ASSERT_TRUE(page) << page.error().What();
  std::vector<std::pair<std::string, std::string>> got;
  for (KeyValue& kv : page->entries) got.emplace_back(kv.key, kv.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"inline", "small value"},
      {"raw", raw_value},
      {"raw-bad-length", ""},
      {"raw-gone", ""},  // a value that cannot be read is listed empty
      {"segment", PatternBytes(11, 0, 5000)},
      {"undecodable", ""},
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(page->more);
}

}  // namespace
}  // namespace quarn::storage
