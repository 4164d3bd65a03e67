// The store's limits, end to end with every background component running: a disk budget is held
// by least-recently-used eviction while hot keys survive, and expired values of every kind go
// with everything they held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/storage/io/scratch_space.h"
#include "quarn/storage/maintenance/disk_budget.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/blocking_call.h"

namespace quarn::storage {
namespace {

using testing::ExpectPattern;
using testing::FilesIn;
using testing::WaitUntil;

// Bytes the files of the data directory occupy on disk (open segments are sparse until written).
int64_t AllocatedBytes(const std::string& dir) {
  int64_t total = 0;
  for (const char* sub : {"files", "segments"}) {
    for (const std::string& path : FilesIn((std::filesystem::path(dir) / sub).string())) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

class EngineLimits : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // Segments are named after the real time of their creation; an hour ahead, every finalised
    // one is old enough to be rewritten.
    clock_.Set(kav::SystemClock().Now() + std::chrono::hours(1));
  }

  // Every background component on short intervals.
  StorageConfig BusyConfig() {
    StorageConfig config = Config();
    config.segment_size = 2 << 20;
    config.cleanup_interval = std::chrono::milliseconds(50);
    config.recompaction_interval = std::chrono::milliseconds(50);
    config.min_segment_age = std::chrono::milliseconds(1);
    config.min_segments = 1;
    config.frag_threshold = 0.2;
    return config;
  }

  std::string AccessKeyNow(const std::string& key) {
    return MakeBucketedAccessKey(key,
                                 AccessTime(std::chrono::seconds(kav::UnixSeconds(clock_.Now()))));
  }
  std::string CurrentAccessKey(const std::string& key) {
    auto stored = StorageInternals(*store_).Meta().Get(MakeBucketedAccessIndexKey(key));
    return stored && *stored ? **stored : "";
  }
};

TEST_F(EngineLimits, ABudgetIsHeldWhileHotKeysSurvive) {
  constexpr int64_t kBudget = 10'000'000;
  constexpr int64_t kValueSize = 100 << 10;
  constexpr int kHotKeys = 20;
  constexpr int kColdValues = 512;  // 50 MiB
  constexpr int kPerRound = 32;
  StorageConfig config = BusyConfig();
  config.max_disk_usage = kBudget;
  config.access_update_delay = std::chrono::seconds(1);
  Open(config);

  for (int h = 0; h < kHotKeys; ++h) PutPattern("hot-" + std::to_string(h), 1000 + h, kValueSize);
  for (int round = 0; round * kPerRound < kColdValues; ++round) {
    for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
      PutPattern("cold-" + std::to_string(i), i, kValueSize);
    }
    // The hot keys are read after every round of writes, and their reads are recorded before the
    // next round, so they are never the least recently used.
    clock_.Advance(std::chrono::seconds(2));
    for (int h = 0; h < kHotKeys; ++h) {
      const std::string key = "hot-" + std::to_string(h);
      std::unique_ptr<Reader> stream = GetStream(key);
      ASSERT_NE(stream, nullptr) << key << " was evicted in round " << round;
      ExpectPattern(*stream, 1000 + h, 0, kValueSize);
    }
    ASSERT_TRUE(WaitUntil([&] {
      for (int h = 0; h < kHotKeys; ++h) {
        const std::string key = "hot-" + std::to_string(h);
        if (CurrentAccessKey(key) != AccessKeyNow(key)) return false;
      }
      return true;
    })) << "the hot reads of round "
        << round << " were not recorded";
  }

  EXPECT_TRUE(WaitUntil([&] { return StorageInternals(*store_).GetCleaner().TotalSize() <= kBudget; }))
      << "total " << StorageInternals(*store_).GetCleaner().TotalSize();
  EXPECT_GT(StorageInternals(*store_).GetCleaner().Stats().evicted_keys, 0);
  for (int h = 0; h < kHotKeys; ++h) {
    std::unique_ptr<Reader> stream = GetStream("hot-" + std::to_string(h));
    ASSERT_NE(stream, nullptr) << "hot-" << h;
    ExpectPattern(*stream, 1000 + h, 0, kValueSize);
  }
  // Evicted raw files go at once, compacted ones through the deletion queue, and segments full of
  // evicted entries are rewritten and deleted, so the directory comes down to about the budget.
  EXPECT_TRUE(WaitUntil([&] { return AllocatedBytes(dir_.Path()) <= kBudget * 13 / 10; }))
      << AllocatedBytes(dir_.Path()) << " bytes on disk";
}

// Bytes kept in the scratch space beside the store (a spool) take only the room the budget has free,
// below the mark where eviction begins: a claim past it is refused at once rather than evict a cached
// value or wait for room, and one within it is counted, so the store and the scratch bytes together
// stay within the budget.
TEST_F(EngineLimits, ScratchBytesTakeOnlyTheBudgetsFreeRoomAndNeverEvict) {
  // The metadata database's files come and go by megabytes (a new log is allocated whole), and a
  // compaction under way holds two copies of what it moves: a budget of the smallest size a
  // deployment uses, half filled, with background work on its default intervals, so that their
  // steps stay well inside the margins below.
  constexpr int64_t kBudget = 64'000'000;
  constexpr int64_t kValueSize = 100 << 10;
  StorageConfig config = Config();
  config.max_disk_usage = kBudget;
  Open(config);
  DiskBudget& budget = StorageInternals(*store_).Budget();
  std::vector<std::string> keys;
  for (int i = 0; budget.Footprint() + kValueSize < kBudget / 2; ++i) {
    keys.push_back("cold-" + std::to_string(i));
    PutPattern(keys.back(), static_cast<uint64_t>(i), kValueSize);
  }
  const int64_t evicted_before = StorageInternals(*store_).GetCleaner().Stats().evicted_keys;
  std::shared_ptr<ScratchSpace> scratch = store_->Scratch();
  ASSERT_NE(scratch, nullptr);

  EXPECT_FALSE(scratch->Claim(kBudget)) << "more than the budget has free";
  EXPECT_EQ(scratch->Held(), 0);
  const int64_t free_room = budget.EvictionStart() - budget.Footprint();
  ASSERT_GT(free_room, 16 << 20) << "the store alone took more than half the budget";
  EXPECT_FALSE(scratch->Claim(free_room + (8 << 20))) << "past the mark where eviction begins";
  EXPECT_TRUE(scratch->Claim(free_room / 2)) << "within the free room";
  EXPECT_EQ(scratch->Held(), free_room / 2);
  EXPECT_FALSE(budget.Pressed()) << "scratch bytes pushed the store into eviction";
  EXPECT_EQ(StorageInternals(*store_).GetCleaner().Stats().evicted_keys, evicted_before);
  for (const std::string& key : keys) EXPECT_NE(GetStream(key), nullptr) << key << " was evicted";
  scratch->GiveBack(free_room / 2);
  EXPECT_EQ(scratch->Held(), 0);
}

TEST_F(EngineLimits, ExpiredValuesOfEveryKindGoWithAllTheyHeld) {
  constexpr int kKeys = 1000;
  StorageConfig config = BusyConfig();
  config.cleanup_interval = std::chrono::hours(1);  // the test runs the sweeps itself
  config.max_disk_usage = 1LL << 40;                // access entries to clean up as well
  config.inline_threshold = 1024;
  config.compact_threshold = 4096;
  Open(config);
  // Inline values, raw files that compaction moves into segments, and raw files too large for it.
  const int64_t sizes[] = {500, 3000, 6000};
  for (int i = 0; i < kKeys; ++i) PutPattern("k" + std::to_string(i), i, sizes[i % 3], /*ttl=*/1);
  ASSERT_TRUE(WaitUntil([&] { return KeysWithPrefix(kCompactionIndexPrefix).empty(); }));
  ASSERT_EQ(Record("k1")->value_type(), proto::SEGMENT);
  ASSERT_EQ(Record("k2")->value_type(), proto::RAW_FILE);

  clock_.Advance(std::chrono::seconds(2));
  Cleaner& cleaner = StorageInternals(*store_).GetCleaner();
  EXPECT_EQ(cleaner.CleanupExpiredKeys() + cleaner.CleanupExpiredKeys(), kKeys);

  EXPECT_TRUE(KeysWithPrefix(kMetadataKeyPrefix).empty());
  EXPECT_TRUE(KeysWithPrefix(kAccessBucketPrefix).empty());
  EXPECT_TRUE(KeysWithPrefix(kAccessBucketIndexPrefix).empty());
  EXPECT_EQ(cleaner.TotalSize(), 0);
  EXPECT_TRUE(WaitUntil([&] { return FilesIn(FilesDir()).empty(); })) << "raw files left behind";
  // Segments whose every entry expired are rewritten to nothing and deleted; only the open one
  // stays.
  EXPECT_TRUE(WaitUntil([&] {
    return StorageInternals(*store_).Segments().GetSegmentCount() == StorageInternals(*store_).Segments().GetOpenSegments().size() &&
           FilesIn(dir_.Join("segments")).size() == StorageInternals(*store_).Segments().GetSegmentCount();
  }));
}

TEST_F(EngineLimits, ClosingTheStoreLetsAPutHeldByTheBudgetGoOnAtOnce) {
  StorageConfig config = BusyConfig();
  config.max_disk_usage = 1 << 20;
  Open(config);
  // A running total far above the budget that no eviction can lower: no record stands behind it.
  StorageInternals(*store_).Records().UpdateSize(10 * config.max_disk_usage);

  kav::testing::BlockingCall<bool> put([&] {
    testing::PatternReader value(1, 100);
    return store_->Put("held", value, 0).has_value();
  });
  ASSERT_TRUE(put.WaitUntilBlocked());
  kav::testing::BlockingCall<bool> close([&] {
    store_->Close();
    return true;
  });
  // Sooner than the hold's own limit, which would end it too.
  const std::optional<bool> stored = put.Result(kBudgetHoldLimit - std::chrono::milliseconds(500));
  ASSERT_TRUE(stored.has_value()) << "Close wakes a held put";
  EXPECT_TRUE(*stored) << "a put admitted before Close completes";
  ASSERT_TRUE(close.Result().has_value());
}

}  // namespace
}  // namespace quarn::storage
