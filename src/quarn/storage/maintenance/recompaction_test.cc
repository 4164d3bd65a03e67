/*
 * Exercises SegmentRecompactor against the segment manager, metadata database and deletion queue
 * that testing::EngineParts sets up. Each test builds segments, makes entries dead by deleting or
 * replacing records and merging delete-index operands as the store does, and runs one scan or
 * pressure pass. It then checks which segments stay registered, what was queued for deletion,
 * where records point, and that every moved value reads back unchanged. The fixture's clock runs
 * three hours ahead, so segments named at real time pass the two-hour minimum age unless a test
 * sets the clock back.
 */
#include "quarn/storage/maintenance/recompaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/maintenance/testing/compaction_testing.h"
#include "quarn/storage/segment/segment_format.h"
#include "support/log_capture.h"

namespace quarn::storage {
namespace {

using testing::RandomBytes;

using kav::testing::LogCapture;

class Recompaction : public testing::EngineParts {
 protected:
  void SetUp() override {
    EngineParts::SetUp();
    // Segments are named after the real time of their creation; this clock makes them 3 h old.
    clock_.Set(kav::SystemClock().Now() + std::chrono::hours(3));
  }

  std::unique_ptr<SegmentRecompactor> Recompactor(int min_segments = 1) {
    // Threshold 0.5 and minimum age 2 h. No DiskSpace or KeyLocks are passed, so copies claim no
    // reserve and commits hold no stripes.
    return NewSegmentRecompactor(*segments_, *meta_, *deletions_, 0.5, std::chrono::hours(2),
                                 min_segments, clock_);
  }

  // Each call builds a fresh recompactor with an empty audited set, so every Scan may audit
  // unfragmented segments again, as after a restart.
  kav::Result<void> Scan(int min_segments = 1) {
    return Recompactor(min_segments)->RecompactFragmentedSegments(*kav::Background());
  }

  // A finalised segment holding `count` entries "<prefix>0".., each a record's value.
  std::shared_ptr<Segment> FinalisedSegment(const std::string& prefix, int count, size_t size) {
    // The segment is reserved, filled and then finalised, so it is eligible by state. Each value
    // is seeded from its key's hash, so no two keys share bytes.
    auto segment = segments_->AcquireOpenSegmentWithReservation("test", 0);
    EXPECT_TRUE(segment);
    for (int i = 0; i < count; ++i) {
      const std::string key = prefix + std::to_string(i);
      values_[key] = RandomBytes(size, std::hash<std::string>{}(key));
      PutSegmentEntry(*segment, key, values_[key]);
    }
    EXPECT_TRUE(segments_->FinalizeSegment(*segment));
    return *segment;
  }

  // Deletes the key's record and counts its entry in the delete index, as the store does.
  void DeleteKey(const std::string& key) {
    // The record is read before it is deleted because the delete-index row is keyed by the
    // record's segment path and counts its value_length, and both are gone once the record is.
    const proto::ValueMessage record = Record(key).value();
    ASSERT_TRUE(meta_->Delete(MakeMetadataKey(key)));
    ASSERT_TRUE(meta_->Merge(MakeDeleteIndexKey(record.segment_path()),
                             MakeDeleteIndexOperand(1, record.value_length())));
  }

  // Counts one entry and `bytes` in the row without touching any record, so the segment looks
  // fragmented while every record still points into it.
  void CountDeleted(const std::string& path, int64_t bytes) {
    ASSERT_TRUE(meta_->Merge(MakeDeleteIndexKey(path), MakeDeleteIndexOperand(1, bytes)));
  }

  bool Registered(const std::string& path) { return segments_->GetSegmentByPath(path) != nullptr; }
  bool QueuedForDeletion(const std::string& path) {
    const std::vector<std::string> queued = Queued();
    return std::find(queued.begin(), queued.end(), path) != queued.end();
  }

  std::map<std::string, std::string> values_;
};

TEST_F(Recompaction, MovesTheLiveEntriesAndRetiresTheOldSegment) {
  // Ten 1000-byte entries with six deleted: 6000 counted bytes is more than half the segment's
  // size, so it is rewritten.
  auto old = FinalisedSegment("k", 10, 1000);
  for (int i : {0, 2, 3, 5, 7, 9}) DeleteKey("k" + std::to_string(i));
  const int64_t old_size = old->GetSize();
  const double freed_before = common::Metrics().recompaction_bytes_freed.Value();

  ASSERT_TRUE(Scan());

  for (int i : {1, 4, 6, 8}) {
    const std::string key = "k" + std::to_string(i);
    SCOPED_TRACE(key);
    const proto::ValueMessage record = Record(key).value();
    EXPECT_NE(record.segment_path(), old->Path());
    EXPECT_EQ(SegmentValue(key), values_[key]);
  }
  EXPECT_FALSE(Registered(old->Path()));
  EXPECT_TRUE(QueuedForDeletion(old->Path()));
  EXPECT_FALSE(Raw(MakeDeleteIndexKey(old->Path()))) << "the delete-index row goes with it";
  // Freed bytes are the old file's whole size less the 4 × 1000 value bytes of the four entries
  // that were copied.
  EXPECT_EQ(common::Metrics().recompaction_bytes_freed.Value() - freed_before,
            static_cast<double>(old_size - 4 * 1000));
  for (int i : {0, 2, 3, 5, 7, 9}) EXPECT_FALSE(Record("k" + std::to_string(i)));
}

TEST_F(Recompaction, ASegmentWhoseRecordsAllMovedOnIsRetiredWithoutWriting) {
  auto old = FinalisedSegment("k", 3, 1000);
  // Each record is replaced by an inline one, so no record names the old segment. The three
  // counted 1000-byte entries put its dead share above half.
  for (int i = 0; i < 3; ++i) {
    proto::ValueMessage inline_record;
    inline_record.set_data("x");
    inline_record.set_value_length(1);
    ASSERT_TRUE(
        meta_->Put(MakeMetadataKey("k" + std::to_string(i)), inline_record.SerializeAsString()));
    CountDeleted(old->Path(), 1000);
  }
  LogCapture log;
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(log.Contains("recompactor: no live entries found"));
  EXPECT_FALSE(Registered(old->Path()));
  EXPECT_TRUE(QueuedForDeletion(old->Path()));
  EXPECT_EQ(Record("k1")->data(), "x");
}

// Copies whose moves were never committed point nowhere: the target gives them back at once,
// and the old segment stays for the next scan.
TEST_F(Recompaction, ARewriteWhoseCommitFailsGivesBackItsCopies) {
  // Routes segment file operations through the fault injector, so the rule below can fail the
  // target's sync.
  SegmentsThroughFaults();
  auto old = FinalisedSegment("k", 4, 100 << 10);
  for (int i = 0; i < 3; ++i) DeleteKey("k" + std::to_string(i));
  const int64_t data_before = segments_->DataBytes();
  // One failed sync on a segment path happens before the moves are committed, so the rewrite fails
  // and its copies must be given back.
  faults_.Inject(testing::FaultRule(testing::FsOp::kSync).On("/segments/").Times(1));
  {
    LogCapture log;
    ASSERT_TRUE(Scan());
    EXPECT_TRUE(log.Contains("recompactor: failed to recompact segment"));
  }
  EXPECT_EQ(faults_.Injected(), 1);
  EXPECT_TRUE(Registered(old->Path()));
  EXPECT_EQ(Record("k3")->segment_path(), old->Path());
  // The copies point nowhere, so cutting the target back returns the data size to what it was
  // before the scan.
  EXPECT_EQ(segments_->DataBytes(), data_before) << "the target holds none of the copies";

  // No fault is left, so this scan rewrites the same still-fragmented segment.
  ASSERT_TRUE(Scan());
  EXPECT_FALSE(Registered(old->Path()));
  EXPECT_EQ(SegmentValue("k3"), values_["k3"]);
  // The data ends right after k3's copy, so the earlier failed rewrite left nothing behind in the
  // target.
  EXPECT_EQ(segments_->DataBytes(), Record("k3")->segment_offset() + kValueHeaderSize + 2 + (100 << 10))
      << "the next rewrite copies the live entry once";
}

TEST_F(Recompaction, OnlyMoreThanTheThresholdShareOfDeletedBytesTriggersARewrite) {
  auto old = FinalisedSegment("k", 10, 1000);
  const int64_t size = old->GetSize();
  // With an even size S, S/2 deleted bytes is a share of exactly 0.5, which is not above the
  // threshold. One more byte is.
  ASSERT_EQ(size % 2, 0);
  CountDeleted(old->Path(), size / 2);  // exactly half: not above the 0.5 threshold
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(Registered(old->Path()));
  EXPECT_EQ(Record("k0")->segment_path(), old->Path());

  CountDeleted(old->Path(), 1);
  ASSERT_TRUE(Scan());
  EXPECT_FALSE(Registered(old->Path()));
  EXPECT_EQ(SegmentValue("k0"), values_["k0"]);
}

// Entries that died without being counted (a kill between a copy and its commit leaves copies no
// record points at) are found by the audit, and their segment is rewritten all the same.
TEST_F(Recompaction, DeadEntriesThatNothingCountedAreFoundByTheAudit) {
  auto dead = FinalisedSegment("d", 3, 1000);
  auto mostly_dead = FinalisedSegment("m", 4, 1000);
  auto healthy = FinalisedSegment("h", 4, 1000);
  // Records are deleted without counting, so every delete index reads zero and only the audit can
  // see these segments as fragmented.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(meta_->Delete(MakeMetadataKey("d" + std::to_string(i))));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(meta_->Delete(MakeMetadataKey("m" + std::to_string(i))));
  // Results: the dead segment has no live entry, mostly_dead is 3 of 4 dead and above half, and
  // healthy is 1 of 4 dead and stays.
  ASSERT_TRUE(meta_->Delete(MakeMetadataKey("h0")));  // a quarter dead: below the threshold

  ASSERT_TRUE(Scan());
  EXPECT_FALSE(Registered(dead->Path()));
  EXPECT_TRUE(QueuedForDeletion(dead->Path()));
  EXPECT_FALSE(Registered(mostly_dead->Path()));
  EXPECT_NE(Record("m3")->segment_path(), mostly_dead->Path());
  EXPECT_EQ(SegmentValue("m3"), values_["m3"]);
  EXPECT_TRUE(Registered(healthy->Path()));
  EXPECT_EQ(Record("h1")->segment_path(), healthy->Path());
}

// Over the disk budget, dead bytes go whatever the segment's age and dead share, open segments
// nobody holds included; one a writer holds stays, and nothing happens once under the budget.
TEST_F(Recompaction, ReclaimingUnderPressureIgnoresAgeAndThresholdButNotHolders) {
  auto finalised = FinalisedSegment("f", 4, 1000);
  DeleteKey("f0");  // a quarter dead: below the threshold
  auto released = segments_->AcquireOpenSegmentWithReservation("writer", 0).value();
  auto held = segments_->AcquireOpenSegmentWithReservation("holder", 0).value();
  ASSERT_NE(held, released);
  values_["r0"] = RandomBytes(1000, 1);
  values_["r1"] = RandomBytes(1000, 2);
  PutSegmentEntry(released, "r0", values_["r0"]);
  PutSegmentEntry(released, "r1", values_["r1"]);
  // Released by its writer but never finalised, so only a pressure pass may take it.
  ASSERT_TRUE(released->Release("writer"));
  DeleteKey("r0");
  PutSegmentEntry(held, "h0", RandomBytes(1000, 3));
  DeleteKey("h0");

  // With the clock at real time every segment is under two hours old, which a normal scan would
  // refuse.
  clock_.Set(kav::SystemClock().Now());  // every segment is young now
  auto recompactor = Recompactor();
  // A predicate that is false from the start lets the pass do nothing.
  ASSERT_TRUE(recompactor->ReclaimUnderPressure(*kav::Background(), [] { return false; }));
  EXPECT_TRUE(Registered(finalised->Path())) << "under the budget, nothing is rewritten";

  // A predicate that is always true keeps the pass going until no segment with counted dead
  // entries is left to take.
  ASSERT_TRUE(recompactor->ReclaimUnderPressure(*kav::Background(), [] { return true; }));
  EXPECT_FALSE(Registered(finalised->Path()));
  EXPECT_EQ(SegmentValue("f1"), values_["f1"]);
  EXPECT_FALSE(Registered(released->Path()));
  EXPECT_EQ(SegmentValue("r1"), values_["r1"]);
  EXPECT_TRUE(Registered(held->Path())) << "a writer's segment is never finalised under it";
  EXPECT_TRUE(held->IsReservedBy("holder"));
}

TEST_F(Recompaction, SegmentsThatAreNotEligibleAreLeftAlone) {
  // One fragmented segment of each kind that must be skipped.
  auto open = segments_->AcquireOpenSegmentWithReservation("test", 0).value();
  PutSegmentEntry(open, "open", RandomBytes(100, 1));
  ASSERT_TRUE(open->Release("test"));
  // 1 << 30 counted bytes exceed any of these segments' sizes, so only eligibility can keep them.
  CountDeleted(open->Path(), 1 << 30);
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  const std::string young =
      dir_.Join("segments/segment_" + std::to_string(now_ns - 3'600'000'000'000) + ".seg");
  const std::string unnamed = dir_.Join("segments/x.seg");
  for (const std::string& path : {young, unnamed}) {
    segments_->RegisterSegment(path, 1, 100);
    CountDeleted(path, 1 << 30);
  }

  LogCapture log;
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(log.Contains("is an open segment"));
  EXPECT_TRUE(log.Contains("too young (age: 1h0m0s, required: 2h0m0s)"));
  EXPECT_TRUE(log.Contains("cannot parse timestamp"));
  EXPECT_TRUE(Registered(open->Path()));
  EXPECT_TRUE(Registered(young));
  EXPECT_TRUE(Registered(unnamed));
}

TEST_F(Recompaction, NothingHappensWithFewerSegmentsThanTheMinimum) {
  auto old = FinalisedSegment("k", 4, 1000);
  for (int i = 0; i < 3; ++i) DeleteKey("k" + std::to_string(i));
  ASSERT_EQ(segments_->GetSegmentCount(), 1u);
  // A minimum of two with one segment registered stops the scan before any segment is looked at.
  ASSERT_TRUE(Scan(/*min_segments=*/2));
  EXPECT_TRUE(Registered(old->Path()));
  EXPECT_EQ(Record("k3")->segment_path(), old->Path());
}

TEST_F(Recompaction, AnUnreadableEntryKeepsTheOldSegmentButWhatMovedStaysMoved) {
  auto old = FinalisedSegment("k", 6, 1000);
  for (int i : {0, 2}) DeleteKey("k" + std::to_string(i));
  // Two deleted 1000-byte entries alone are not above half of six, so 2000 more counted bytes make
  // the segment fragmented.
  CountDeleted(old->Path(), 2000);  // enough to count as fragmented
  // Damage the header of entry k4: its version becomes 9.
  const int64_t k4 = Record("k4")->segment_offset();
  const int fd = ::open(old->Path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char bad_version[2] = {0, 9};
  // Entries are copied in file order: k1 and k3 lie before the damage and are moved and committed,
  // while k5 after it is never reached.
  ASSERT_EQ(::pwrite(fd, bad_version, 2, k4 + 16), 2);
  ::close(fd);

  LogCapture log;
  ASSERT_TRUE(Scan()) << "one segment's failure does not fail the scan";
  EXPECT_TRUE(log.Contains("recompactor: failed to recompact segment"));
  EXPECT_TRUE(Registered(old->Path()));
  EXPECT_TRUE(std::filesystem::exists(old->Path()));
  EXPECT_FALSE(QueuedForDeletion(old->Path()));
  for (int i : {1, 3}) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_NE(Record(key)->segment_path(), old->Path()) << key << " was before the damage";
    EXPECT_EQ(SegmentValue(key), values_[key]);
  }
  EXPECT_EQ(Record("k5")->segment_path(), old->Path()) << "entries after the damage stay put";
}

TEST_F(Recompaction, ACancelledScanCommitsNothing) {
  auto old = FinalisedSegment("k", 4, 1000);
  for (int i = 0; i < 3; ++i) DeleteKey("k" + std::to_string(i));
  kav::ContextPtr ctx = kav::WithCancel(kav::Background());
  // The context is cancelled before the scan starts, so the scan returns the cancellation error
  // and leaves every segment and record as it was.
  ctx->Cancel();
  auto scanned = Recompactor()->RecompactFragmentedSegments(*ctx);
  ASSERT_FALSE(scanned);
  EXPECT_TRUE(kav::Is(scanned.error(), kav::ErrCanceled()));
  EXPECT_TRUE(Registered(old->Path()));
  EXPECT_EQ(Record("k3")->segment_path(), old->Path());
}

TEST_F(Recompaction, ASegmentWhoseFileIsGoneIsForgotten) {
  // What a restart leaves when a retired segment's deletion was queued but not yet done.
  const std::string gone = dir_.Join("segments/segment_1000.seg");
  // The segment is registered but no file exists at its path, so the scan must unregister it and
  // drop its delete-index row instead of rewriting it.
  segments_->RegisterSegment(gone, 3, 3000);
  CountDeleted(gone, 1 << 20);
  ASSERT_TRUE(Scan());
  EXPECT_FALSE(Registered(gone));
  EXPECT_FALSE(Raw(MakeDeleteIndexKey(gone)));
}

TEST(SegmentNameNanos, ReadsOnlyTheSegmentNameForm) {
  EXPECT_EQ(SegmentNameNanos("/d/segments/segment_1700000000000000000.seg"), 1700000000000000000);
  EXPECT_EQ(SegmentNameNanos("segment_0.seg"), 0);
  // Rejected names: wrong base name, empty number, non-digits, wrong suffix, a sign, and a number
  // beyond the int64 range.
  for (const char* bad : {"/d/x.seg", "/d/segment_.seg", "/d/segment_12a.seg", "/d/segment_1.sega",
                          "/d/segment_-1.seg", "/d/segment_99999999999999999999.seg"}) {
    EXPECT_FALSE(SegmentNameNanos(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::storage
