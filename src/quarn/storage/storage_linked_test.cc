// The linked read: a first value, then the values whose keys it names, each found as Get finds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternBytes;

// Names the keys written in the first value, one per line, and notes what it was shown.
class KeysInValue final : public common::LinkedKeys {
 public:
  std::span<const std::string> KeysAfter(std::string_view first) override {
    seen.emplace_back(first);
    keys.clear();
    for (size_t at = 0; at < first.size();) {
      const size_t end = std::min(first.find('\n', at), first.size());
      keys.emplace_back(first.substr(at, end - at));
      at = end + 1;
    }
    return keys;
  }
  std::vector<std::string> keys;
  std::vector<std::string> seen;
};

class LinkedReadTest : public testing::StoreFixture {
 protected:
  static constexpr int64_t kLarge = 300 << 10;  // above the inline threshold

  void SetUp() override {
    OpenWithEveryValueKind(kLarge);
    PutPattern("short-lived", 4, 10, /*ttl=*/5);
    Put("empty", "");
  }
  void Put(const std::string& key, const std::string& value) {
    kav::BytesReader reader(value);
    ASSERT_TRUE(store_->Put(key, reader, 0));
  }
};

TEST_F(LinkedReadTest, ReadsTheKeysTheFirstValueNames) {
  struct Case {
    std::string names;                             // the first value
    std::vector<std::optional<std::string>> want;  // the linked values
  };
  const Case cases[] = {
      {"inline\nraw", {PatternBytes(1, 0, 1000), PatternBytes(2, 0, kLarge)}},
      {"segment\nempty", {PatternBytes(3, 0, kLarge), std::string()}},
      {"absent\ninline", {std::nullopt, PatternBytes(1, 0, 1000)}},
      {"short-lived", {PatternBytes(4, 0, 10)}},
      {"inline\nraw\nsegment",
       {PatternBytes(1, 0, 1000), PatternBytes(2, 0, kLarge)}},  // two at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Put("first", c.names);
    KeysInValue next;
    auto got = store_->GetLinked("first", next);
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_TRUE(got->first.has_value());
    EXPECT_EQ(got->first->View(), c.names);
    EXPECT_EQ(next.seen, std::vector<std::string>{c.names});
    ASSERT_EQ(got->linked_count, c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got->linked[i]) << got->linked[i].error().What();
      ASSERT_EQ(got->linked[i]->has_value(), c.want[i].has_value());
      if (c.want[i]) {
        EXPECT_TRUE((*got->linked[i])->View() == *c.want[i]);
      }
    }
  }

  // An inline value stays in the buffer its record was read into: no copy was made for it.
  Put("first", "inline");
  KeysInValue next;
  auto got = store_->GetLinked("first", next);
  ASSERT_TRUE(got && got->linked[0] && *got->linked[0]);
  const common::ValueBytes& value = **got->linked[0];
  EXPECT_GT(value.offset, 0u);
  EXPECT_GT(value.buffer.size(), value.length);

  // Expired values are misses, as Get finds them.
  clock_.Advance(std::chrono::seconds(5));
  Put("first", "short-lived");
  got = store_->GetLinked("first", next);
  ASSERT_TRUE(got && got->linked[0]);
  EXPECT_FALSE(got->linked[0]->has_value());
}

TEST_F(LinkedReadTest, AMissReadsNothingMoreAndFailuresStayWithTheirValue) {
  KeysInValue next;
  auto got = store_->GetLinked("absent", next);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_FALSE(got->first.has_value());
  EXPECT_TRUE(next.seen.empty());

  // A damaged record fails its own read only.
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("damaged"), "\xff\xff"));
  Put("first", "damaged\ninline");
  got = store_->GetLinked("first", next);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->linked_count, 2u);
  EXPECT_FALSE(got->linked[0].has_value());
  ASSERT_TRUE(got->linked[1] && *got->linked[1]);
  EXPECT_TRUE((*got->linked[1])->View() == PatternBytes(1, 0, 1000));
  EXPECT_FALSE(store_->GetLinked("damaged", next).has_value());

  store_->Close();
  EXPECT_FALSE(store_->GetLinked("first", next).has_value());
}

}  // namespace
}  // namespace quarn::storage
