#include "quarn/storage/maintenance/compaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarn/storage/maintenance/compaction_target.h"
#include "quarn/storage/maintenance/compactor.h"
#include "quarn/storage/maintenance/testing/compaction_testing.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/meta/utils.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::storage {
namespace {

using namespace std::chrono_literals;
using kav::testing::LogCapture;
using kav::testing::WaitUntil;
using testing::RandomBytes;
using testing::WriteFile;

class CompactionPass : public testing::EngineParts {
 protected:
  bool Queued(const std::string& path) {
    const std::vector<std::string> queued = EngineParts::Queued();
    return std::find(queued.begin(), queued.end(), path) != queued.end();
  }

  // A compactor with one worker over the fixture's parts, started.
  std::unique_ptr<Compactor> StartCompactor() {
    CompactorConfig config;
    config.meta_db = meta_.get();
    config.file_manager = files_.get();
    config.segment_manager = segments_.get();
    config.deletion_queue = deletions_.get();
    auto compactor = Compactor::NewCompactorWithConfig(config);
    compactor->Start();
    return compactor;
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
  target.Keep();
  EXPECT_FALSE(first.HasOpenFile());
  EXPECT_FALSE(first.IsReserved());
  EXPECT_TRUE(target.Current().IsReserved()) << "the current segment is held until the target goes";
}

// The segments go through a file system that fails the calls a test names, so that a pass's
// commit fails (its segment sync) after it copied.
class FailedCommit : public CompactionPass {
 protected:
  void SetUp() override {
    CompactionPass::SetUp();
    SegmentsThroughFaults();
  }

  // What the segment files take on disk, as du counts it.
  int64_t SegmentBlocks() {
    int64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("segments"))) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return total;
  }

  // Queues `count` values of `size` bytes under "<prefix><n>"; returns them by key.
  std::map<std::string, std::string> QueueValues(const std::string& prefix, int count, size_t size) {
    std::map<std::string, std::string> values;
    for (int i = 0; i < count; ++i) {
      const std::string key = prefix + std::to_string(i);
      values[key] = RandomBytes(size, std::hash<std::string>{}(key));
      raw_paths_[key] = PutRaw(key, values[key]);
    }
    return values;
  }

  std::map<std::string, std::string> raw_paths_;
};

TEST_F(FailedCommit, APassThatCannotCommitGivesBackWhatItCopiedAndTheNextCopiesItAgain) {
  const std::string first = RandomBytes(200 << 10, 20);
  PutRaw("first", first);
  ASSERT_TRUE(Pass().committed);
  const int64_t committed_bytes = segments_->DataBytes();
  const int64_t committed_blocks = SegmentBlocks();
  // More than two segments' worth: the pass fills the segment "first" lies in and two new ones.
  const std::map<std::string, std::string> values = QueueValues("v", 12, 200 << 10);
  const std::vector<std::string> rows = KeysWithPrefix(kCompactionIndexPrefix);

  faults_.Inject(testing::FaultRule(testing::FsOp::kSync).On("/segments/").Times(1));
  const CompactionResult failed = Pass();
  ASSERT_TRUE(failed.commit_error);
  EXPECT_FALSE(failed.committed);
  EXPECT_EQ(failed.files, 0) << "nothing it copied stays";
  EXPECT_GE(segments_->GetSegmentCount(), 3u);
  EXPECT_EQ(segments_->DataBytes(), committed_bytes) << "every segment is cut back";
  EXPECT_LE(SegmentBlocks(), committed_blocks) << "and its blocks freed";
  EXPECT_EQ(segments_->GetOpenSegments().size(), segments_->GetSegmentCount())
      << "no segment of the failed pass is finalised";
  for (const auto& segment : segments_->GetOpenSegments()) EXPECT_FALSE(segment->IsReserved());
  EXPECT_EQ(KeysWithPrefix(kCompactionIndexPrefix), rows);
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Record(key)->value_type(), proto::RAW_FILE);
    EXPECT_FALSE(Queued(raw_paths_[key]));
  }
  EXPECT_EQ(SegmentValue("first"), first);

  const CompactionResult next = Pass();
  EXPECT_TRUE(next.committed);
  EXPECT_EQ(next.files, 12);
  for (const auto& [key, value] : values) EXPECT_EQ(SegmentValue(key), value) << key;
  EXPECT_EQ(SegmentValue("first"), first);
  EXPECT_TRUE(KeysWithPrefix(kCompactionIndexPrefix).empty());
}

// A worker whose commits keep failing waits longer and longer between passes, copies one file a
// pass meanwhile, reports the run once, and goes on by itself once commits go through.
TEST_F(FailedCommit, AWorkerBacksOffWhileCommitsFailAndResumesByItself) {
  constexpr size_t kValue = 50 << 10;
  const std::map<std::string, std::string> values = QueueValues("v", 5, kValue);
  faults_.Inject(testing::FaultRule(testing::FsOp::kSync).On("/segments/"));
  LogCapture log;
  auto compactor = StartCompactor();

  // Each failed pass fails one segment sync.
  ASSERT_TRUE(WaitUntil([&] { return faults_.Injected() >= 3; }, 30s, "a third commit fails"));
  const std::vector<nlohmann::json> given_back =
      log.WithMessage("compactor: commit failed, copies given back");
  ASSERT_GE(given_back.size(), 2u);
  EXPECT_EQ(given_back[0]["bytes"], 5 * kValue);
  EXPECT_EQ(given_back[1]["bytes"], kValue) << "a waiting worker's pass copies one file";

  faults_.ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return KeysWithPrefix(kCompactionIndexPrefix).empty(); }, 60s,
                        "the worker compacts the queued files once commits go through"));
  compactor->Close();
  for (const auto& [key, value] : values) EXPECT_EQ(SegmentValue(key), value) << key;
  const std::vector<nlohmann::json> failing =
      log.WithMessage("compactor: commits fail, passes wait and copy one file until one goes through");
  ASSERT_EQ(failing.size(), 1u) << log.All();
  EXPECT_EQ(failing[0]["level"], "error");
  EXPECT_NE(failing[0]["error"].get<std::string>().find("sync"), std::string::npos)
      << "the record names the cause: " << failing[0];
  const std::vector<nlohmann::json> through = log.WithMessage("compactor: commits go through again");
  ASSERT_EQ(through.size(), 1u);
  const int64_t failed_passes = through[0]["failedPasses"].get<int64_t>();
  EXPECT_GE(failed_passes, 3);
  // The run lasts, on the worker's own clock, from its first failure to the commit that went
  // through: at least the waits after each failure, 1 s doubling up to 8 s. Load only adds to it.
  std::chrono::milliseconds waits{0};
  std::chrono::milliseconds wait = 1000ms;
  for (int64_t n = 0; n < failed_passes; ++n, wait = std::min(wait * 2, 8000ms)) waits += wait;
  EXPECT_GE(through[0]["duration_ms"].get<int64_t>(), waits.count())
      << "the worker waits 1 s after the first failure, 2 s after the second, and so on";
}

// The segments live on a small tmpfs of their own that another writer fills (tests run as root;
// skipped where mounting is refused); the database and the raw files stay where they were.
class FullVolume : public CompactionPass {
 protected:
  void SetUp() override {
    if (!volume_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume_.Refused();
    CompactionPass::SetUp();
    segments_->Close();
    auto segments = SegmentManager::NewManager(volume_.Path(), kSegmentSize, fd_cache_);
    ASSERT_TRUE(segments) << segments.error().What();
    segments_ = std::move(*segments);
  }

  testing::SmallVolume volume_{16 << 20};
};

// However long the queue, a worker that meets a full volume tries no further file: the run of
// passes until room comes back is one error record, and its end one info record.
TEST_F(FullVolume, AWorkerReportsTheRunOnceWhateverTheQueueAndResumesOnceRoomIsBack) {
  constexpr int kQueued = 1000;
  constexpr int kFailedPasses = 3;
  // An open segment with room left, so that the copies reach its writes.
  const std::string first = RandomBytes(4 << 10, 30);
  PutRaw("first", first);
  ASSERT_TRUE(Pass().committed);
  std::map<std::string, std::string> values;
  for (int i = 0; i < kQueued; ++i) {
    const std::string key = "v" + std::to_string(i);
    values[key] = RandomBytes(4 << 10, 1000 + static_cast<uint64_t>(i));
    PutRaw(key, values[key]);
  }
  testing::OtherWriter other(volume_.Outside("filler"));
  ASSERT_TRUE(other.FillVolume());

  LogCapture log;
  const double runs_before = common::Metrics().compaction_runs.Value();
  auto compactor = StartCompactor();
  ASSERT_TRUE(WaitUntil(
      [&] { return common::Metrics().compaction_runs.Value() - runs_before >= kFailedPasses; },
      30s, "the worker runs three passes on the full volume"));
  EXPECT_EQ(KeysWithPrefix(kCompactionIndexPrefix).size(), static_cast<size_t>(kQueued));

  other.Free();
  ASSERT_TRUE(WaitUntil([&] { return KeysWithPrefix(kCompactionIndexPrefix).empty(); }, 60s,
                        "the worker compacts the queued files once room is back"));
  compactor->Close();
  for (const auto& [key, value] : values) ASSERT_EQ(SegmentValue(key), value) << key;
  EXPECT_EQ(SegmentValue("first"), first);

  std::vector<std::string> errors;
  for (const std::string& record : log.Records()) {
    if (record.find("\"level\":\"error\"") != std::string::npos) errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), 1u) << "first of " << errors.size() << " error records: "
                               << (errors.empty() ? "" : errors.front());
  const std::vector<nlohmann::json> full =
      log.WithMessage("compactor: volume full, passes wait and copy one file until one goes through");
  ASSERT_EQ(full.size(), 1u) << errors.front();
  EXPECT_NE(full[0]["error"].get<std::string>().find("No space left on device"), std::string::npos)
      << "the record names the cause: " << full[0];
  const std::vector<nlohmann::json> through = log.WithMessage("compactor: commits go through again");
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0]["level"], "info");
  EXPECT_GE(through[0]["failedPasses"].get<int64_t>(), kFailedPasses);
}

}  // namespace
}  // namespace quarn::storage
