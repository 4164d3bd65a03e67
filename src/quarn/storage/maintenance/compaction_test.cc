#include "quarn/storage/maintenance/compaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "quarn/storage/maintenance/compaction_target.h"
#include "quarn/storage/maintenance/testing/compaction_testing.h"
#include "quarn/storage/meta/utils.h"

namespace quarn::storage {
namespace {

using testing::RandomBytes;
using testing::WriteFile;

class CompactionPass : public testing::EngineParts {
 protected:
  bool Queued(const std::string& path) {
    const std::vector<std::string> queued = EngineParts::Queued();
    return std::find(queued.begin(), queued.end(), path) != queued.end();
  }
};

TEST_F(CompactionPass, CopiesARawFileIntoASegmentAndSwitchesItsRecord) {
  const std::string value = RandomBytes(100 << 10, 1);
  const std::string raw = PutRaw("k", value);

  const CompactionResult result = Pass();
  EXPECT_EQ(result.files, 1);
  EXPECT_EQ(result.bytes, static_cast<int64_t>(value.size()));

  const auto record = Record("k");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value_type(), proto::SEGMENT);
  EXPECT_EQ(record->raw_file_path(), "");
  EXPECT_EQ(std::filesystem::path(record->segment_path()).parent_path(), dir_.Join("segments"));
  EXPECT_EQ(record->segment_offset(), 0) << "the offset of the entry's header";
  EXPECT_EQ(record->checksum(), testing::Crc32Of(value));
  EXPECT_EQ(SegmentValue("k"), value);
  EXPECT_TRUE(KeysWithPrefix(kCompactionIndexPrefix).empty());
  EXPECT_TRUE(Queued(raw)) << "the raw file is handed to the deletion queue after the commit";

  // The deletion queue then removes the file.
  deletions_->ProcessBatch();
  EXPECT_FALSE(std::filesystem::exists(raw));
  EXPECT_EQ(SegmentValue("k"), value);
}

TEST_F(CompactionPass, VerdictsOnRowsThatNeedNoCopy) {
  // The key was deleted: the row goes and the file is queued.
  const std::string gone = PutRaw("gone", RandomBytes(1000, 2));
  ASSERT_TRUE(meta_->Delete(MakeMetadataKey("gone")));
  // The key was rewritten inline: likewise.
  const std::string moved = PutRaw("moved", RandomBytes(1000, 3));
  proto::ValueMessage inline_record;
  inline_record.set_data("new");
  inline_record.set_value_length(3);
  ASSERT_TRUE(meta_->Put(MakeMetadataKey("moved"), inline_record.SerializeAsString()));
  // The file vanished: the row goes and the record, which still names it, expires.
  const std::string vanished = PutRaw("vanished", RandomBytes(1000, 4));
  ASSERT_EQ(::unlink(vanished.c_str()), 0);
  // A row that does not parse goes.
  ASSERT_TRUE(meta_->Put(std::string(kCompactionIndexPrefix) + "no-separator", "/x"));

  const CompactionResult result = Pass();
  EXPECT_EQ(result.files, 0);
  EXPECT_TRUE(KeysWithPrefix(kCompactionIndexPrefix).empty());
  // Whoever removed or replaced the record queued its file; the compactor does not queue it twice.
  EXPECT_FALSE(Queued(gone));
  EXPECT_FALSE(Queued(moved));
  EXPECT_EQ(Record("moved")->data(), "new");
  EXPECT_EQ(Raw(MakeMetadataKey("vanished")), std::string(kExpiredSentinel));
  EXPECT_FALSE(Raw(MakeMetadataKey("gone"))) << "no record is made up for a deleted key";
}

TEST_F(CompactionPass, CorruptRawFilesGoWithTheirRecordsAndThePassGoesOn) {
  struct Case {
    const char* name;
    std::string damaged;  // what the file holds instead of the value
  };
  const std::string value = RandomBytes(5000, 5);
  std::string flipped = value;
  flipped[2500] ^= 0x40;
  const Case cases[] = {
      {"10 bytes shorter than its record", value.substr(0, value.size() - 10)},
      {"same length, one bit flipped", flipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PutRaw("bad", value);
    WriteFile(path, c.damaged);
    const std::string good_value = RandomBytes(3000, 6);
    PutRaw("good", good_value);

    const CompactionResult result = Pass();
    EXPECT_EQ(result.files, 1) << "the good row after the bad one is still copied";
    EXPECT_EQ(SegmentValue("good"), good_value);
    EXPECT_EQ(Raw(MakeMetadataKey("bad")), std::string(kExpiredSentinel));
    EXPECT_TRUE(KeysWithPrefix(kCompactionIndexPrefix).empty());
    EXPECT_TRUE(Queued(path));
  }
}

TEST_F(CompactionPass, TheOlderOfTwoRowsOfOneKeyIsDroppedAndTheNewerCopied) {
  const std::string first = PutRaw("k", RandomBytes(2000, 7));
  const std::string second_value = RandomBytes(3000, 8);
  const std::string second = PutRaw("k", second_value);  // replaces the record, as a put does

  EXPECT_EQ(Pass().files, 1);
  EXPECT_EQ(SegmentValue("k"), second_value);
  EXPECT_FALSE(Queued(first)) << "the replacing put queues it, not the compactor";
  EXPECT_TRUE(Queued(second));
  EXPECT_TRUE(KeysWithPrefix(kCompactionIndexPrefix).empty());
}

TEST_F(CompactionPass, EachRowBelongsToOneWorker) {
  // Keys whose FNV-1a hash is even belong to worker 0 of 2, odd ones to worker 1.
  std::string even, odd;
  for (int i = 0; even.empty() || odd.empty(); ++i) {
    const std::string key = "key-" + std::to_string(i);
    (HashString(key) % 2 == 0 ? even : odd) = key;
  }
  PutRaw(even, RandomBytes(1000, 9));
  PutRaw(odd, RandomBytes(1000, 10));

  EXPECT_EQ(Pass(1, 2).files, 1);
  EXPECT_EQ(Record(odd)->value_type(), proto::SEGMENT);
  EXPECT_EQ(Record(even)->value_type(), proto::RAW_FILE) << "worker 1 leaves worker 0's row alone";
  EXPECT_EQ(Pass(0, 2).files, 1);
  EXPECT_EQ(Record(even)->value_type(), proto::SEGMENT);
}

TEST_F(CompactionPass, ACancelledPassCommitsNothing) {
  const std::string raw = PutRaw("k", RandomBytes(1000, 11));
  kav::ContextPtr ctx = kav::WithCancel(kav::Background());
  ctx->Cancel();
  EXPECT_EQ(CompactFiles(Targets(), *ctx, 0, 1).files, 0);
  EXPECT_EQ(Record("k")->value_type(), proto::RAW_FILE);
  EXPECT_EQ(KeysWithPrefix(kCompactionIndexPrefix).size(), 1u);
  EXPECT_FALSE(Queued(raw));
  EXPECT_TRUE(std::filesystem::exists(raw));
}

TEST_F(CompactionPass, FullSegmentsAreFinalisedAndEveryValueStaysReadable) {
  // 12 values of 200 KiB fill more than two 1 MiB segments.
  std::vector<std::string> values;
  for (int i = 0; i < 12; ++i) {
    values.push_back(RandomBytes(200 << 10, 100 + static_cast<uint64_t>(i)));
    PutRaw("v" + std::to_string(i), values.back());
  }
  EXPECT_EQ(Pass().files, 12);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SegmentValue("v" + std::to_string(i)), values[static_cast<size_t>(i)]);
  }
  EXPECT_GE(segments_->GetSegmentCount(), 2u);
  EXPECT_LE(segments_->GetOpenSegments().size(), 1u) << "full segments are finalised";
  for (const auto& segment : segments_->GetOpenSegments()) {
    EXPECT_FALSE(segment->IsReserved()) << "the pass releases what it reserved";
  }
}

// A segment filled by a pass must stay open and reserved until the pass's batch is written: a
// finalised segment may be retired by recompaction, stranding the records the batch points at it.
TEST_F(CompactionPass, AFullSegmentIsFinalisedOnlyAfterTheBatch) {
  CompactionTarget target(*segments_, "compactor-0");
  ASSERT_TRUE(target.Acquire());
  Segment& first = target.Current();
  const std::string value = RandomBytes(900 << 10, 13);
  proto::ValueMessage record;
  record.set_value_type(proto::SEGMENT);
  record.set_value_length(static_cast<int64_t>(value.size()));
  MemoryReader reader(value);
  ASSERT_TRUE(first.WriteEntry("k", reader, record));

  ASSERT_TRUE(target.MakeRoom(*kav::Background(), 200 << 10));
  EXPECT_NE(&target.Current(), &first);
  EXPECT_TRUE(first.HasOpenFile()) << "finalised before the batch";
  EXPECT_TRUE(first.IsReserved());
  auto other = segments_->AcquireOpenSegmentWithReservation("compactor-1", 0);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), &first);
  EXPECT_NE(other->get(), &target.Current());
  ASSERT_TRUE((*other)->Release("compactor-1"));

  ASSERT_TRUE(target.Sync());
  target.FinalizeReplaced();
  EXPECT_FALSE(first.HasOpenFile());
  EXPECT_FALSE(first.IsReserved());
  EXPECT_TRUE(target.Current().IsReserved()) << "the current segment is held until the target goes";
}

}  // namespace
}  // namespace quarn::storage
