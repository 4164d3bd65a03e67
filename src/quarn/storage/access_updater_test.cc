#include "quarn/storage/maintenance/access_updater.h"

#include <gtest/gtest.h>

#include "quarn/common/metrics.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/blocking_call.h"

namespace quarn::storage {
namespace {

using testing::WaitUntil;

constexpr int64_t kT0 = 1'700'000'000;

// An updater of its own over a store without a disk budget (which has none itself), flushing
// only when asked.
class AccessUpdaterTest : public testing::StoreFixture {
 protected:
  // Also stores the keys the tests note accesses of: only a key with a record gets an entry.
  std::unique_ptr<AccessUpdater> NewUpdater(size_t buffer_size = 100) {
    for (const char* key : {"k", "a", "b", "c", "d"}) PutPattern(key, 1, 100);
    return std::make_unique<AccessUpdater>(StorageInternals(*store_).Records(), buffer_size,
                                           std::chrono::hours(1), std::chrono::minutes(5), clock_);
  }

  // The access key the key's index row names, or "" when there is none.
  std::string CurrentAccessKey(const std::string& key) {
    auto stored = StorageInternals(*store_).Meta().Get(MakeBucketedAccessIndexKey(key));
    EXPECT_TRUE(stored);
    return stored && *stored ? **stored : "";
  }

  static std::string AccessKeyAt(const std::string& key, int64_t unix_seconds) {
    return MakeBucketedAccessKey(key, AccessTime(std::chrono::seconds(unix_seconds)));
  }
};

TEST_F(AccessUpdaterTest, OneRecordedAccessPerKeyAndDelay) {
  auto updater = NewUpdater();
  updater->Start();
  struct Step {
    int64_t at;           // seconds after kT0
    int64_t recorded_at;  // the access the key's entry names afterwards
  };
  const Step steps[] = {
      {0, 0},      // first access of the key
      {100, 0},    // within 5 min of the recorded one
      {300, 0},    // exactly 5 min later: not more than the delay
      {301, 301},  // 5 min and 1 s later
      {200, 301},  // an earlier time is never recorded
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    updater->Update("k", kT0 + step.at);
    updater->Flush();
    EXPECT_EQ(CurrentAccessKey("k"), AccessKeyAt("k", kT0 + step.recorded_at));
    EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix),
              std::vector<std::string>{AccessKeyAt("k", kT0 + step.recorded_at)})
        << "the previous access key is replaced, not kept";
  }
}

TEST_F(AccessUpdaterTest, TheGateForgetsTheKeyRecordedLongestAgo) {
  auto updater = NewUpdater(/*buffer_size=*/2);
  updater->Start();
  // One at a time: the queue holds only two notes as well.
  for (const char* key : {"a", "b", "c"}) {
    updater->Update(key, kT0);
    updater->Flush();
  }
  // "a" was pushed out of the two-key gate by "c", so its next note passes however soon it comes.
  updater->Update("a", kT0 + 1);
  updater->Flush();
  updater->Update("c", kT0 + 1);
  updater->Flush();
  EXPECT_EQ(CurrentAccessKey("a"), AccessKeyAt("a", kT0 + 1));
  EXPECT_EQ(CurrentAccessKey("c"), AccessKeyAt("c", kT0));
}

TEST_F(AccessUpdaterTest, AFullQueueDropsNotesAndCountsThem) {
  auto updater = NewUpdater(/*buffer_size=*/3);
  prometheus::Counter& dropped =
      common::Metrics().errors.WithLabelValues("access_updater", "buffer_full");
  const double before = dropped.Value();
  for (const char* key : {"a", "b", "c", "d"}) updater->Update(key, kT0);  // not started yet
  EXPECT_EQ(dropped.Value() - before, 1);
  updater->Start();
  updater->Flush();
  EXPECT_NE(CurrentAccessKey("c"), "");
  EXPECT_EQ(CurrentAccessKey("d"), "");
}

TEST_F(AccessUpdaterTest, StopWritesWhatIsPendingAndFlushThenReturnsAtOnce) {
  auto updater = NewUpdater();
  updater->Start();
  updater->Update("k", kT0);
  updater->Stop();
  EXPECT_EQ(CurrentAccessKey("k"), AccessKeyAt("k", kT0));

  kav::testing::BlockingCall<bool> flush([&] {
    updater->Flush();
    return true;
  });
  EXPECT_TRUE(flush.Result()) << "Flush on a stopped updater must not wait";
  updater->Stop();  // a second Stop does nothing
}

// A read noted just before the key was deleted leaves no access entry behind it.
TEST_F(AccessUpdaterTest, ANoteForADeletedKeyWritesNothing) {
  PutPattern("other", 2, 100);
  std::unique_ptr<AccessUpdater> updater = NewUpdater();
  updater->Start();
  updater->Update("k", kT0 + 100);
  updater->Update("other", kT0 + 100);
  ASSERT_TRUE(store_->DeleteKey("k"));
  updater->Flush();
  EXPECT_EQ(CurrentAccessKey("k"), "");
  EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix),
            std::vector<std::string>{AccessKeyAt("other", kT0 + 100)});
  updater->Stop();
}

TEST_F(AccessUpdaterTest, AStoreRecordsReadsOnlyUnderADiskBudget) {
  PutPattern("k", 1, 100);
  ASSERT_NE(GetStream("k"), nullptr);
  EXPECT_TRUE(KeysWithPrefix(kAccessBucketPrefix).empty()) << "no budget, no access tracking";

  StorageConfig config = Config();
  config.max_disk_usage = 1 << 30;
  config.access_update_delay = std::chrono::seconds(1);
  Open(config);
  PutPattern("k", 1, 100);
  const std::string at_put = CurrentAccessKey("k");
  ASSERT_NE(at_put, "");
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_NE(GetStream("k"), nullptr);
  const std::string at_read = AccessKeyAt("k", kav::UnixSeconds(clock_.Now()));
  EXPECT_TRUE(WaitUntil([&] { return CurrentAccessKey("k") == at_read; }))
      << "the read is written within the updater's interval";
  EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix), std::vector<std::string>{at_read});
}

}  // namespace
}  // namespace quarn::storage
