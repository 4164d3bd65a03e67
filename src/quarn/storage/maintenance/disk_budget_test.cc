#include "quarn/storage/maintenance/disk_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "quarn/storage/maintenance/testing/compaction_testing.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/maintenance/space_freed.h"
#include "support/blocking_call.h"
#include "support/wait_until.h"

namespace quarn::storage {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBudget = 1'000'000;
// The footprint at which puts are held: kBudgetHoldRatio of the budget.
constexpr auto kHoldLevel = static_cast<int64_t>(kBudget * kBudgetHoldRatio);

// A budget over an empty data directory, whose footprint is the running total the test sets
// (the metadata database it measures is an empty directory unless a test asks for the real one).
class DiskBudgetTest : public testing::EngineParts {
 protected:
  void SetUp() override {
    EngineParts::SetUp();
    records_ = std::make_unique<RecordStore>(*meta_, *files_, *deletions_, &freed_);
    NewBudget(kBudget);
  }

  void NewBudget(int64_t max, std::string metadata_dir = "") {
    if (metadata_dir.empty()) metadata_dir = dir_.Join("no-database");
    budget_ = std::make_unique<DiskBudget>(max, *records_, *files_, *segments_, std::move(metadata_dir),
                                           freed_);
  }

  // Holds a put on its own thread, counting the calls for room.
  std::unique_ptr<kav::testing::BlockingCall<bool>> HoldInBackground() {
    return std::make_unique<kav::testing::BlockingCall<bool>>(
        [this] { return budget_->Hold([this] { asked_.fetch_add(1); }); });
  }

  SpaceFreed freed_;
  std::unique_ptr<RecordStore> records_;
  std::unique_ptr<DiskBudget> budget_;
  std::atomic<int> asked_{0};
};

TEST_F(DiskBudgetTest, APutIsHeldOnlyAboveTheHoldLevel) {
  struct Case {
    const char* name;
    int64_t max;
    int64_t total;
    bool over;
  };
  const Case cases[] = {
      {"no budget", 0, 50 * kBudget, false},
      {"below the budget", kBudget, kBudget - 1, false},
      {"over the budget, below the hold level", kBudget, kBudget + 1, true},
      {"at the hold level", kBudget, kHoldLevel, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBudget(c.max);
    records_->SetTotalSize(c.total);
    asked_ = 0;
    EXPECT_EQ(budget_->Footprint(), c.total) << "no files: the running total is the footprint";
    EXPECT_EQ(budget_->Over(), c.over);
    EXPECT_TRUE(budget_->Hold([this] { asked_.fetch_add(1); }));
    EXPECT_EQ(asked_.load(), 0) << "a put that is not held asks for no room";
  }
}

// Values kept inline live in the metadata database, and its log and table files take room of
// their own: the footprint counts its files as du does.
TEST_F(DiskBudgetTest, TheMetadataDatabaseCountsInTheFootprint) {
  NewBudget(kBudget, MetadataDirectory(dir_.Path()));
  const std::string value(64 << 10, 'v');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(meta_->Put("k" + std::to_string(i), value));
  ASSERT_TRUE(meta_->Flush());
  // No raw file, no segment, no record counted: only the database's files make the footprint.
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return budget_->Footprint() >= 64 * (64 << 10); }, 10s,
                                      "the footprint counting the database's files"));
  EXPECT_EQ(budget_->MaxValue(), kBudget / 8);
}

TEST_F(DiskBudgetTest, AHeldPutGoesOnOnceBytesAreFreed) {
  records_->SetTotalSize(kHoldLevel + 1);
  auto hold = HoldInBackground();
  ASSERT_TRUE(hold->WaitUntilBlocked());
  EXPECT_GE(asked_.load(), 1) << "room is asked for when the hold begins";

  records_->SetTotalSize(kBudget);
  freed_.Notify();
  const std::optional<bool> within = hold->Result();
  ASSERT_TRUE(within.has_value()) << "the freed-space signal wakes the hold";
  EXPECT_TRUE(*within);
}

TEST_F(DiskBudgetTest, ClosingTheSignalEndsAHoldAtOnce) {
  records_->SetTotalSize(10 * kBudget);
  auto hold = HoldInBackground();
  ASSERT_TRUE(hold->WaitUntilBlocked());
  freed_.Close();
  // Sooner than the hold's own limit, which would end it too.
  const std::optional<bool> within =
      hold->Result(kBudgetHoldLimit - std::chrono::milliseconds(500));
  ASSERT_TRUE(within.has_value()) << "Close wakes the hold";
  EXPECT_FALSE(*within) << "still over the budget";
  EXPECT_FALSE(budget_->Hold([] {})) << "after Close nothing is held";
}

TEST_F(DiskBudgetTest, AHoldThatNothingRelievesEndsAtItsLimitAskingAgainMeanwhile) {
  records_->SetTotalSize(10 * kBudget);
  auto hold = HoldInBackground();
  const std::optional<bool> within = hold->Result(kBudgetHoldLimit + std::chrono::seconds(10));
  ASSERT_TRUE(within.has_value()) << "the hold is bounded";
  EXPECT_FALSE(*within);
  EXPECT_GE(asked_.load(), 2) << "a run that began before the put's bytes came may end short";
}

}  // namespace
}  // namespace quarn::storage
