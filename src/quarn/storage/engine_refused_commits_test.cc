// The store while its metadata database refuses writes (another process filled the volume and a
// flush failed) and raw files wait for compaction: the compactor's passes cannot commit, so each
// must give back what it copied and the worker must wait instead of copying the same files again
// and again. Once the database takes writes, everything goes on by itself.
// Runs on a small tmpfs of its own (tests run as root; skipped where mounting is refused).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/maintenance/compaction.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/testing/gateway_mix_testing.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "quarn/storage/testing/storage_internals.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/log_capture.h"

namespace quarn::storage {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::FaultRule;
using testing::FsOp;
using testing::OtherWriter;
using testing::PatternReader;
using testing::SmallVolume;

constexpr int64_t kVolumeBytes = 256LL << 20;
constexpr int64_t kBudget = 160LL << 20;
constexpr int kQueuedFiles = 100;
constexpr int64_t kFileBytes = 1LL << 20;

int64_t RowsWithPrefix(MetaDB& meta, std::string_view prefix) {
  auto it = meta.NewIterator(rocksdb::ReadOptions());
  EXPECT_TRUE(it);
  if (!it) return -1;
  int64_t rows = 0;
  for ((*it)->Seek(std::string(prefix)); (*it)->Valid() && (*it)->key().starts_with(prefix);
       (*it)->Next()) {
    ++rows;
  }
  return rows;
}

// The error records of the compactor and the recompactor, one a line, but for those of the fault
// that kept segments from being made while the files were put.
std::vector<std::string> CompactionErrors(const kav::testing::LogCapture& log) {
  std::vector<std::string> errors;
  for (const std::string& record : log.Records()) {
    if (record.find("\"level\":\"error\"") == std::string::npos) continue;
    if (record.find("injected fault") != std::string::npos) continue;
    if (record.find("\"message\":\"compactor:") != std::string::npos ||
        record.find("\"message\":\"recompactor:") != std::string::npos) {
      errors.push_back(record + "\n");
    }
  }
  return errors;
}

class RefusedCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume_.Refused();
  }
  void TearDown() override { store_.reset(); }

  SmallVolume volume_{kVolumeBytes};
  std::shared_ptr<testing::FaultFileSystem> fs_ = std::make_shared<testing::FaultFileSystem>();
  std::unique_ptr<Storage> store_;
};

TEST_F(RefusedCommits, CompactionBacksOffGivesBackItsCopiesAndResumesOnceWritesAreTaken) {
  StorageConfig config;
  config.disk_path = volume_.Path();
  config.max_disk_usage = kBudget;
  config.metadata_cache_size = 8 << 20;
  config.file_system = fs_;
  // No segment can be made yet, so every raw file put below stays queued for compaction.
  fs_->Inject(FaultRule(FsOp::kCreate).On("/segments/"));
  auto opened = Storage::NewStorageWithConfig(config);
  ASSERT_TRUE(opened) << opened.error().What();
  store_ = std::move(*opened);
  for (int n = 0; n < kQueuedFiles; ++n) {
    PatternReader value(static_cast<uint64_t>(n), kFileBytes);
    ASSERT_TRUE(store_->Put("raw/" + std::to_string(n), value, 0));
  }
  MetaDB& meta = StorageInternals(*store_).Meta();
  ASSERT_EQ(RowsWithPrefix(meta, kCompactionIndexPrefix), kQueuedFiles);

  // The volume fills from outside and the database's flush of the records above fails: from now
  // on it refuses every write until it finds room again.
  kav::testing::LogCapture log;
  OtherWriter other(volume_.Outside("filler"));
  ASSERT_TRUE(other.FillVolume());
  ASSERT_FALSE(meta.Flush()) << "the flush found room on a full volume";
  fs_->ClearFaults();
  const std::string segments_dir = volume_.Path() + "/segments";
  const int64_t segments_before = testing::DiskBytes(segments_dir);

  // Room comes back. The database takes a while to notice; meanwhile the compactor finds room to
  // copy into but no commit goes through.
  other.Free();
  const auto room_back = steady_clock::now();
  int64_t segments_peak = segments_before;
  bool refused_once = false;
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] {
        segments_peak = std::max(segments_peak, testing::DiskBytes(segments_dir));
        PatternReader probe(7, 1000);
        const bool taken = static_cast<bool>(store_->Put("probe", probe, 0));
        refused_once = refused_once || !taken;
        return taken;
      },
      30s, "a put is accepted once the volume has room again"));
  const auto writes_back = steady_clock::now();
  ASSERT_TRUE(refused_once) << "the database never refused a write: the test shows nothing";
  // One pass stops once it copied kMaxPassBytes, after a file that may take it past them.
  EXPECT_LE(segments_peak - segments_before, kMaxPassBytes + kFileBytes + (64 << 10))
      << "the segments grew by more than one pass while no commit could go through";

  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] { return RowsWithPrefix(meta, kCompactionIndexPrefix) == 0; },
      std::chrono::duration_cast<std::chrono::milliseconds>(room_back + 30s - steady_clock::now()),
      "the queued files are compacted within 30 s of room coming back"));
  const auto compacted = steady_clock::now();
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] { return testing::SampleDataDirectory(volume_.Path()).Total() <= kBudget; },
      std::chrono::duration_cast<std::chrono::milliseconds>(room_back + 60s - steady_clock::now()),
      "the data directory is within its budget within a minute of room coming back"));
  const auto within_budget = steady_clock::now();

  const std::vector<std::string> errors = CompactionErrors(log);
  EXPECT_LE(errors.size(), 3u) << "error records of the episode:\n"
                               << std::accumulate(errors.begin(), errors.end(), std::string());
  EXPECT_EQ(log.WithMessage("compactor: commits go through again").size(), 1u)
      << "the end of the episode is reported once";
  for (int n = 0; n < kQueuedFiles; ++n) {
    SCOPED_TRACE(n);
    auto got = store_->Get("raw/" + std::to_string(n));
    ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().What());
    testing::ExpectPattern(**got, static_cast<uint64_t>(n), 0, kFileBytes);
  }

  auto ms = [&](steady_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - room_back).count());
  };
  RecordProperty("segment_growth_bytes", std::to_string(segments_peak - segments_before));
  RecordProperty("compaction_error_records", std::to_string(errors.size()));
  RecordProperty("writes_back_ms", ms(writes_back));
  RecordProperty("compacted_ms", ms(compacted));
  RecordProperty("within_budget_ms", ms(within_budget));
}

}  // namespace
}  // namespace quarn::storage
