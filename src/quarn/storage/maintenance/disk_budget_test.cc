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
constexpr int64_t kPiece = 1000;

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

  // Reserves `bytes` with a patience of `patience`, counting the calls for room.
  bool Reserve(int64_t bytes, std::chrono::steady_clock::duration patience = kBudgetHoldLimit) {
    return budget_->Reserve(bytes, patience, [this] { asked_.fetch_add(1); });
  }

  // Reserves a piece on its own thread.
  std::unique_ptr<kav::testing::BlockingCall<bool>> ReserveInBackground(int64_t bytes = kPiece) {
    return std::make_unique<kav::testing::BlockingCall<bool>>([this, bytes] { return Reserve(bytes); });
  }

  SpaceFreed freed_;
  std::unique_ptr<RecordStore> records_;
  std::unique_ptr<DiskBudget> budget_;
  std::atomic<int> asked_{0};
};

TEST_F(DiskBudgetTest, APieceIsReservedAtOnceWhileTheFootprintWithItFitsTheBudget) {
  struct Case {
    const char* name;
    int64_t max;
    int64_t total;
    bool pressed;  // above the share of the budget where eviction begins
    bool over;
    int64_t reserved;  // after the piece was admitted
  };
  const Case cases[] = {
      {"no budget", 0, 50 * kBudget, false, false, 0},
      {"far below the budget", kBudget, kBudget / 2, false, false, kPiece},
      {"where eviction begins", kBudget, kBudget - 2 * kPiece, true, false, kPiece},
      {"the piece just fits", kBudget, kBudget - kPiece, true, false, kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBudget(c.max);
    records_->SetTotalSize(c.total);
    asked_ = 0;
    EXPECT_EQ(budget_->Footprint(), c.total) << "no files: the running total is the footprint";
    EXPECT_EQ(budget_->Pressed(), c.pressed);
    EXPECT_TRUE(Reserve(kPiece));
    EXPECT_EQ(asked_.load(), 0) << "a piece that fits asks for no room";
    EXPECT_EQ(budget_->Reserved(), c.reserved);
    EXPECT_EQ(budget_->Footprint(), c.total + c.reserved) << "what is reserved counts";
    EXPECT_EQ(budget_->Over(), c.over);
    budget_->Unreserve(kPiece);
    EXPECT_EQ(budget_->Reserved(), 0);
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

// Two writers whose pieces each fit alone but not together: the second waits, so the writes in
// flight never take the footprint past the budget.
TEST_F(DiskBudgetTest, ReservationsTogetherNeverPassTheBudget) {
  records_->SetTotalSize(kBudget - kPiece - kPiece / 2);
  ASSERT_TRUE(Reserve(kPiece));
  auto second = ReserveInBackground();
  ASSERT_TRUE(second->WaitUntilBlocked());
  EXPECT_GE(asked_.load(), 1) << "room is asked for when the wait begins";
  EXPECT_EQ(budget_->Reserved(), kPiece);

  records_->SetTotalSize(kBudget - 3 * kPiece);  // a value went
  freed_.Notify();
  const std::optional<bool> fits = second->Result();
  ASSERT_TRUE(fits.has_value()) << "the freed-space signal wakes the wait";
  EXPECT_TRUE(*fits);
  EXPECT_EQ(budget_->Reserved(), 2 * kPiece);
  EXPECT_LE(budget_->Footprint(), kBudget);
}

TEST_F(DiskBudgetTest, ClosingTheSignalEndsAWaitAtOnce) {
  records_->SetTotalSize(10 * kBudget);
  auto wait = ReserveInBackground();
  ASSERT_TRUE(wait->WaitUntilBlocked());
  freed_.Close();
  // Sooner than the patience, which would end it too.
  const std::optional<bool> fits = wait->Result(kBudgetHoldLimit - std::chrono::milliseconds(500));
  ASSERT_TRUE(fits.has_value()) << "Close wakes the wait";
  EXPECT_FALSE(*fits) << "still over the budget";
  EXPECT_EQ(budget_->Reserved(), kPiece) << "the piece goes ahead, reserved";
  EXPECT_FALSE(Reserve(kPiece)) << "after Close nothing waits";
}

TEST_F(DiskBudgetTest, AWaitThatNothingRelievesEndsWithItsPatienceAskingAgainMeanwhile) {
  records_->SetTotalSize(10 * kBudget);
  auto wait = ReserveInBackground();
  const std::optional<bool> fits = wait->Result(kBudgetHoldLimit + std::chrono::seconds(10));
  ASSERT_TRUE(fits.has_value()) << "the wait is bounded";
  EXPECT_FALSE(*fits);
  EXPECT_GE(asked_.load(), 2) << "a run that began before the put's bytes came may end short";
}

// A value's pieces share one patience: a put that waited it out goes on without waiting again,
// and what it reserved goes back when its pieces are written or the reservation ends.
TEST_F(DiskBudgetTest, AReservationWaitsOnePatienceForAllItsPiecesAndGivesThemBack) {
  records_->SetTotalSize(kBudget - kPiece);
  {
    BudgetReservation reservation(*budget_, [this] { asked_.fetch_add(1); });
    EXPECT_TRUE(reservation.Add(kPiece));
    EXPECT_EQ(reservation.Held(), kPiece);
    reservation.Settle();
    EXPECT_EQ(budget_->Reserved(), 0) << "written pieces are counted where they lie";

    records_->SetTotalSize(10 * kBudget);
    kav::testing::BlockingCall<bool> first([&] { return reservation.Add(kPiece); });
    const std::optional<bool> waited = first.Result(kBudgetHoldLimit + std::chrono::seconds(10));
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited);
    kav::testing::BlockingCall<bool> second([&] { return reservation.Add(kPiece); });
    const std::optional<bool> at_once = second.Result(std::chrono::milliseconds(500));
    ASSERT_TRUE(at_once.has_value()) << "the patience was spent on the first piece";
    EXPECT_FALSE(*at_once);
    EXPECT_EQ(budget_->Reserved(), 2 * kPiece);
  }
  EXPECT_EQ(budget_->Reserved(), 0) << "the reservation's end gives back what it held";
}

}  // namespace
}  // namespace quarn::storage
