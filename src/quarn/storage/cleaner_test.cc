#include "quarn/storage/maintenance/cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quarn/storage/maintenance/disk_budget.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/blocking_call.h"

namespace quarn::storage {
namespace {

using testing::FilesIn;
using testing::WaitUntil;
using testing::WriteFile;

class CleanerTest : public testing::StoreFixture {
 protected:
  void SetUp() override { Open(BudgetConfig(0)); }

  // A store with a disk budget (and so access tracking), or none for 0.
  StorageConfig BudgetConfig(int64_t budget) {
    StorageConfig config = Config();
    config.max_disk_usage = budget;
    return config;
  }

  Cleaner& cleaner() { return StorageInternals(*store_).GetCleaner(); }

  // Puts `size` bytes under `key` and moves the clock on a second, so each put is an access of
  // its own second.
  void PutAndTick(const std::string& key, int64_t size, int64_t ttl = 0) {
    PutPattern(key, std::hash<std::string>{}(key), size, ttl);
    clock_.Advance(std::chrono::seconds(1));
  }

  void SetExpiry(const std::string& key, int64_t expiry) {
    proto::ValueMessage record = Record(key).value();
    record.set_expiry(expiry);
    ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey(key), record.SerializeAsString()));
  }

  std::optional<std::string> Raw(const std::string& key) {
    auto stored = StorageInternals(*store_).Meta().Get(key);
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }

  // The deleted entries and bytes of all segments together.
  proto::DeleteIndexEntry DeletedFromSegments() {
    proto::DeleteIndexEntry sum;
    for (const std::string& key : KeysWithPrefix(kDeleteIndexPrefix)) {
      proto::DeleteIndexEntry entry;
      EXPECT_TRUE(entry.ParseFromString(Raw(key).value()));
      sum.set_deleted_entries(sum.deleted_entries() + entry.deleted_entries());
      sum.set_deleted_bytes(sum.deleted_bytes() + entry.deleted_bytes());
    }
    return sum;
  }
};

TEST_F(CleanerTest, StartComputesTheRunningTotalFromTheRecords) {
  PutAndTick("inline", 100);
  PutAndTick("raw", 70000);
  PutSegmentValue("segment", 3, 5000);
  PutAndTick("expired", 40, /*ttl=*/1);
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("undecodable"), "\xff\xff\xff"));
  Open(BudgetConfig(0));
  EXPECT_EQ(cleaner().TotalSize(), 100 + 70000 + 5000 + 40)
      << "every record that decodes counts, expired or not";
}

TEST_F(CleanerTest, ExpirySweepRemovesExpiredRecordsOfEveryKindAndWhatTheyHold) {
  // A budget for access tracking, far above what the values and the database take: no put here
  // evicts.
  StorageConfig config = BudgetConfig(64 << 20);
  config.compact_threshold = 80000;  // "raw" is compacted into a segment, "big" stays a raw file
  Open(config);
  PutAndTick("inline", 100, /*ttl=*/1);
  PutAndTick("raw", 70000, /*ttl=*/1);
  PutAndTick("big", 100000, /*ttl=*/1);
  PutSegmentValue("segment", 3, 5000);
  SetExpiry("segment", kav::UnixSeconds(clock_.Now()) + 1);
  PutAndTick("lives", 100);
  PutAndTick("big-lives", 90000);
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("undecodable"), "\xff\xff\xff"));
  const std::string big_file = Record("big")->raw_file_path();
  // The compaction comes first (a sweep racing with a compaction is the soak's business).
  ASSERT_TRUE(WaitUntil([&] { return Record("raw")->value_type() == proto::SEGMENT; }));
  const int64_t total = cleaner().TotalSize();
  ASSERT_GT(total, 200000);

  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(cleaner().CleanupExpiredKeys(), 5);

  for (const char* key : {"inline", "raw", "big", "segment", "undecodable"}) {
    EXPECT_FALSE(Raw(MakeMetadataKey(key))) << key;
    EXPECT_FALSE(Raw(MakeBucketedAccessIndexKey(key))) << key;
  }
  EXPECT_TRUE(Record("lives"));
  EXPECT_TRUE(Record("big-lives"));
  EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix).size(), 2u) << "only the live keys' access entries";
  EXPECT_EQ(DeletedFromSegments().deleted_entries(), 2);
  EXPECT_EQ(DeletedFromSegments().deleted_bytes(), 70000 + 5000);
  EXPECT_EQ(cleaner().TotalSize(), total - 100 - 70000 - 100000 - 5000);
  EXPECT_EQ(cleaner().Stats().cleaned_keys, 5);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(big_file); }))
      << "the raw file goes through the deletion queue";

  // The lowered total is what the disk-limit check sees: nothing more to evict.
  cleaner().EnforceDiskLimit();
  EXPECT_EQ(cleaner().Stats().evicted_keys, 0);
  EXPECT_EQ(cleaner().CleanupExpiredKeys(), 0) << "a second sweep finds nothing";
}

TEST_F(CleanerTest, ASweepNeverRemovesARecordRewrittenAfterItsScanSawItExpired) {
  PutAndTick("k", 100, /*ttl=*/1);
  clock_.Advance(std::chrono::seconds(5));
  proto::ValueMessage fresh;
  fresh.set_data("fresh");
  fresh.set_value_length(5);
  {
    // The sweep's scan sees the expired record and then waits for the key's stripe, which a
    // writer holds while it replaces the record.
    std::unique_lock writer = StorageInternals(*store_).LockKey("k");
    kav::testing::BlockingCall<int64_t> sweep([&] { return cleaner().CleanupExpiredKeys(); });
    sweep.WaitUntilBlocked();
    ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("k"), fresh.SerializeAsString()));
    writer.unlock();
    auto cleaned = sweep.Result();
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(*cleaned, 0);
  }
  ASSERT_TRUE(Record("k"));
  EXPECT_EQ(Record("k")->data(), "fresh");
}

// Values of 1 MiB that stay raw files (above the compaction threshold), so the footprint is their
// blocks and the metadata database's files, a small share of a 16 MiB budget.
TEST_F(CleanerTest, EvictionTakesTheLeastRecentlyUsedUntilNinetyPercentOfTheBudget) {
  constexpr int64_t kBudget = 16 << 20;
  constexpr int64_t kValue = 1 << 20;
  StorageConfig config = BudgetConfig(kBudget);
  config.compact_threshold = 512 << 10;
  Open(config);
  for (int i = 0; i < 12; ++i) PutAndTick("k" + std::to_string(i), kValue);
  ASSERT_EQ(cleaner().TotalSize(), 12 * kValue);
  cleaner().EnforceDiskLimit();
  EXPECT_EQ(cleaner().Stats().evicted_keys, 0) << "within the budget, database included, nothing goes";
  // Over the budget by 3 MiB: a put near it wakes the cleaner, which evicts until the live values
  // and the database's files take 90 % of it, oldest first.
  for (int i = 12; i < 19; ++i) PutAndTick("k" + std::to_string(i), kValue);
  ASSERT_TRUE(WaitUntil([&] { return cleaner().TotalSize() <= kBudget; }));
  // The total drops as each eviction commits, so a run may still be going on: runs are serialised,
  // so this one waits for it to end (and finds nothing over the budget itself).
  cleaner().EnforceDiskLimit();
  const int64_t total = cleaner().TotalSize();
  EXPECT_GE(total, kBudget * 3 / 4);
  const int kept = static_cast<int>(total / kValue);
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(Record("k" + std::to_string(i)).has_value(), i >= 19 - kept) << i;
  }
  EXPECT_EQ(cleaner().Stats().evicted_keys, 19 - kept);
  EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix).size(), static_cast<size_t>(kept));
  EXPECT_EQ(KeysWithPrefix(kAccessBucketIndexPrefix).size(), static_cast<size_t>(kept));
}

// Values being written need room beside the live ones: once the footprint with them nears the
// budget, live values make way, the least recently used first, although nothing on disk is dead.
TEST_F(CleanerTest, LiveValuesMakeWayForValuesBeingWritten) {
  constexpr int64_t kBudget = 16 << 20;
  constexpr int64_t kValue = 1 << 20;
  constexpr int64_t kWriting = 4 * kValue;
  StorageConfig config = BudgetConfig(kBudget);
  config.compact_threshold = 512 << 10;  // the values stay raw files, removed when evicted
  Open(config);
  for (int i = 0; i < 12; ++i) PutAndTick("k" + std::to_string(i), kValue);
  cleaner().EnforceDiskLimit();
  ASSERT_EQ(cleaner().Stats().evicted_keys, 0) << "the live values and the database fit";

  DiskBudget& budget = StorageInternals(*store_).Budget();
  std::chrono::steady_clock::duration no_patience{0};
  budget.Reserve(kWriting, no_patience, [] {});  // a writer's pieces, read and not yet written
  cleaner().EnforceDiskLimit();
  EXPECT_GE(cleaner().Stats().evicted_keys, 2);
  EXPECT_LE(cleaner().TotalSize() + kWriting, kBudget * 9 / 10)
      << "live values and the value being written within 90 % of the budget";
  EXPECT_FALSE(Record("k0"));
  EXPECT_FALSE(Record("k1"));
  EXPECT_TRUE(Record("k11"));
  budget.Unreserve(kWriting);
}

TEST_F(CleanerTest, EvictionPassesOverWhatIsNotALiveLeastRecentlyUsedRecord) {
  Open(BudgetConfig(1000000));
  // Oldest first: an expired record, an access key whose record is gone, a record whose access
  // key was superseded by a later access, then a 0-byte value and a 100-byte value.
  PutAndTick("expired", 100, /*ttl=*/1);
  PutAndTick("orphan", 100);
  const std::string orphan_access = Raw(MakeBucketedAccessIndexKey("orphan")).value();
  ASSERT_TRUE(StorageInternals(*store_).Meta().Delete(MakeMetadataKey("orphan")));
  PutAndTick("touched", 100);
  const std::string stale_access = Raw(MakeBucketedAccessIndexKey("touched")).value();
  PutAndTick("empty", 0);
  PutAndTick("plain", 100);
  // "touched" was read later than everything: its index row names the newer access key, and the
  // older one lingers (as a racing access update can leave it).
  const std::string newer = MakeBucketedAccessKey("touched", AccessTime(clock_.Now()));
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(newer, ""));
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeBucketedAccessIndexKey("touched"), newer));

  // The 0-byte value is evicted and counted but frees nothing, so "plain" goes too.
  EXPECT_EQ(cleaner().EvictLRUKeys(1), 2);
  EXPECT_FALSE(Record("empty"));
  EXPECT_FALSE(Record("plain"));
  EXPECT_EQ(cleaner().TotalSize(), 300);
  EXPECT_TRUE(Record("expired")) << "expired records are the sweep's";
  EXPECT_FALSE(Raw(orphan_access)) << "an access key without a record is dropped";
  EXPECT_TRUE(Record("touched")) << "its real access is the latest";
  EXPECT_FALSE(Raw(stale_access));
  EXPECT_TRUE(Raw(newer));

  EXPECT_EQ(cleaner().EvictLRUKeys(1), 1);
  EXPECT_FALSE(Record("touched"));
}

TEST_F(CleanerTest, EvictionNeverRemovesARecordRewrittenUnderIt) {
  Open(BudgetConfig(1000000));
  PutAndTick("k", 100);
  PutAndTick("other", 100);
  {
    std::unique_lock writer = StorageInternals(*store_).LockKey("k");
    kav::testing::BlockingCall<int64_t> evict([&] { return cleaner().EvictLRUKeys(1); });
    evict.WaitUntilBlocked();
    // What a put does under the stripe: a new record and a new access key.
    proto::ValueMessage fresh;
    fresh.set_data("fresh");
    fresh.set_value_length(5);
    const std::string access = MakeBucketedAccessKey("k", AccessTime(clock_.Now()));
    rocksdb::WriteBatch batch;
    batch.Delete(Raw(MakeBucketedAccessIndexKey("k")).value());
    batch.Put(MakeMetadataKey("k"), fresh.SerializeAsString());
    batch.Put(access, "");
    batch.Put(MakeBucketedAccessIndexKey("k"), access);
    ASSERT_TRUE(StorageInternals(*store_).Meta().Write(batch));
    writer.unlock();
    auto evicted = evict.Result();
    ASSERT_TRUE(evicted);
    EXPECT_EQ(*evicted, 1);
  }
  ASSERT_TRUE(Record("k")) << "the rewritten key was evicted";
  EXPECT_EQ(Record("k")->data(), "fresh") << "the rewritten key was accessed last";
  EXPECT_FALSE(Record("other"));
}

TEST_F(CleanerTest, PruningDropsAccessKeysOfHoursBeforeTheCutOff) {
  const auto now = clock_.Now();
  const std::string older =
      MakeBucketedAccessKey("old", AccessTime(now - std::chrono::hours(24 * 30 + 1)));
  const std::string cutoff_hour =
      MakeBucketedAccessKey("edge", AccessTime(now - std::chrono::hours(24 * 30)));
  const std::string recent = MakeBucketedAccessKey("new", AccessTime(now - std::chrono::hours(1)));
  for (const std::string& key : {older, cutoff_hour, recent})
    ASSERT_TRUE(StorageInternals(*store_).Meta().Put(key, ""));
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeBucketedAccessIndexKey("old"), older));

  EXPECT_EQ(cleaner().CleanupOldBuckets(Cleaner::kBucketCleanupThreshold), 1);
  EXPECT_FALSE(Raw(older));
  EXPECT_TRUE(Raw(cutoff_hour)) << "the cut-off hour itself stays";
  EXPECT_TRUE(Raw(recent));
  EXPECT_TRUE(Raw(MakeBucketedAccessIndexKey("old"))) << "index rows are not pruned";
}

TEST_F(CleanerTest, RawFilesThatNothingNamesAreRemovedAtStartOnceOldEnough) {
  PutAndTick("named", 70000);
  const std::string named = Record("named")->raw_file_path();
  const std::string orphan = FilesDir() + "/0f1e2d3c-orphan";
  const std::string young = FilesDir() + "/0f1e2d3c-young";
  for (const std::string& path : {orphan, young}) WriteFile(path, "bytes");
  store_->Close();

  // Ten minutes on, all but `young` (touched a minute ago) are old enough.
  clock_.Set(kav::SystemClock().Now() + std::chrono::minutes(10));
  const auto touched = clock_.Now() - std::chrono::minutes(1);
  const timespec times[2] = {{kav::UnixSeconds(touched), 0}, {kav::UnixSeconds(touched), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), times, 0), 0);
  Open(BudgetConfig(0));

  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(named) || Record("named")->value_type() == proto::SEGMENT);
}

// What a crash mid-put, or an eviction that found the file in use, leaves goes with the next
// sweep, not only at the next start; a file a put may still be naming stays.
TEST_F(CleanerTest, TheSweepRemovesRawFilesThatNothingNamesOnceOldEnough) {
  PutAndTick("named", 70000);
  const std::string named = Record("named")->raw_file_path();
  const std::string orphan = FilesDir() + "/0f1e2d3c-orphan";
  const std::string young = FilesDir() + "/0f1e2d3c-young";
  // File times are the system's: the sweep tells a file being written by them on its clock.
  for (const auto& [path, age] : {std::pair{orphan, std::chrono::minutes(10)}, {young, std::chrono::minutes(1)}}) {
    WriteFile(path, "bytes");
    const auto touched = kav::SystemClock().Now() - age;
    const timespec times[2] = {{kav::UnixSeconds(touched), 0}, {kav::UnixSeconds(touched), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  cleaner().CleanupExpiredKeys();
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(named) || Record("named")->value_type() == proto::SEGMENT);
  std::unique_ptr<Reader> value = GetStream("named");
  ASSERT_TRUE(value);
  testing::ExpectPattern(*value, std::hash<std::string>{}("named"), 0, 70000);
}

}  // namespace
}  // namespace quarn::storage
