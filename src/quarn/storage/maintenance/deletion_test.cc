/*
 * Tests the deletion queue against a real metadata database in a temporary directory, with a fake
 * clock that moves only when a test advances it. The fixture opens the database, makes small files
 * under files/ and lists the queue's rows with a prefix scan. Most tests call ProcessBatch,
 * PruneOldEntries and ReportDepth directly on a queue that was never started, so passes cannot
 * overlap; only the restart test starts the background task and polls for its result. Metrics are
 * process-wide, so tests compare them before and after rather than against absolute values.
 */
#include "quarn/storage/maintenance/deletion.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/io/lock_registry.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/segment/segment_manager.h"

namespace quarn::storage {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::TempDir;

// Batch 1000, interval 1 s, prune age 24 h, and no file system, so the system's removes files. The
// batch is larger than any test's row count, so one pass reads every row.
constexpr DeletionConfig kConfig{1000, seconds(1), hours(24)};

double CounterValue(prometheus::Counter& c) { return c.Value(); }
// ProcessBatch's ObserveOnExit records one sample in this histogram on every return, including the
// early ones, so the sample count counts passes.
uint64_t BatchObservations() {
  return common::Metrics().deletion_queue_batch_duration.Collect().histogram.sample_count;
}

class DeletionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("files"));
    Open();
  }

  // Also called after a restart on the same directory, so rows written before Close are read back.
  void Open() {
    auto db = NewMetaDB(dir_.Path(), 3600, NewMultiplexOperator());
    ASSERT_TRUE(db) << db.error().What();
    meta_ = std::move(*db);
  }

  // A new file under files/ with some bytes in it.
  std::string MakeFile(const std::string& name) {
    const std::string path = dir_.Join("files/" + name);
    std::ofstream(path) << "bytes of " << name;
    return path;
  }

  // The queue's row keys, oldest first.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    auto it = meta_->NewIterator(CreateReadOptions(true, false));
    EXPECT_TRUE(it);
    // Row keys hold a zero-padded time, so key order is oldest first; the scan stops at the first
    // key outside the queue prefix.
    for ((*it)->Seek(std::string(kDeletionQueuePrefix)); (*it)->Valid(); (*it)->Next()) {
      const std::string key = (*it)->key().ToString();
      if (!key.starts_with(kDeletionQueuePrefix)) break;
      rows.push_back(key);
    }
    return rows;
  }

  void PutRow(int64_t time_ns, const std::string& path) {
    ASSERT_TRUE(meta_->Put(MakeDeletionQueueKey(time_ns, path), "\x01"));
  }

  // Computes the same Unix-nanosecond stamp that Add takes from the clock, so a test can build the
  // exact key Add wrote.
  int64_t NowNs() const {
    return std::chrono::duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
  }

  TempDir dir_;
  kav::FakeClock clock_;
  std::unique_ptr<MetaDB> meta_;
};

TEST_F(DeletionQueueTest, AddWritesOneRowStampedWithTheClock) {
  DeletionQueue queue(*meta_, kConfig, clock_);
  const double added = CounterValue(common::Metrics().deletion_queue_added);

  // An empty path fails before any key is built or written.
  auto empty = queue.Add("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "empty filepath");
  EXPECT_TRUE(Rows().empty());

  ASSERT_TRUE(queue.Add("/data/files/x"));
  // The fake clock has not moved since Add, so the stamp matches.
  const std::string key = MakeDeletionQueueKey(NowNs(), "/data/files/x");
  EXPECT_EQ(Rows(), std::vector<std::string>{key});
  EXPECT_EQ(meta_->Get(key).value(), std::optional<std::string>("\x01"));
  EXPECT_EQ(CounterValue(common::Metrics().deletion_queue_added), added + 1);
  EXPECT_EQ(queue.GetQueueDepth().value(), 1);
}

// A file queued twice is removed by one pass, with all of its rows, and reported once with the
// bytes it took.
TEST_F(DeletionQueueTest, TwoRowsForOnePathGoInOnePass) {
  std::vector<std::pair<std::string, int64_t>> removed;
  DeletionQueue queue(*meta_, kConfig, clock_, [&](const std::string& path, int64_t bytes) {
    removed.emplace_back(path, bytes);
  });
  const std::string path = MakeFile("twice");
  ASSERT_TRUE(queue.Add(path));
  // Without the advance, both Adds would build the same key, and the second Put would overwrite
  // the first instead of adding a row.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(queue.Add(path));
  ASSERT_EQ(Rows().size(), 2u);

  // The pass maps the path to one TryDelete result; both rows reuse it, so both are deleted and
  // counted as processed, while the observer runs once.
  queue.ProcessBatch();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(queue.Processed(), 2);
  EXPECT_EQ(queue.Failed(), 0);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].first, path);
  // The size comes from Stat, taken before the removal.
  EXPECT_GT(removed[0].second, 0);
}

TEST_F(DeletionQueueTest, FileInUseStaysQueuedUntilReleased) {
  DeletionQueue queue(*meta_, kConfig, clock_);
  const std::string path = MakeFile("read");
  ASSERT_TRUE(queue.Add(path));
  const double failed = CounterValue(common::Metrics().deletion_queue_failed);
  {
    // A shared hold makes the queue's non-blocking exclusive attempt fail, so each pass counts
    // this one row as failed and keeps it.
    FileLockHold reader(FileLockManager::Process().GetFileLock(path), FileLockHold::Mode::kShared);
    for (int pass = 1; pass <= 2; ++pass) {
      queue.ProcessBatch();
      EXPECT_TRUE(std::filesystem::exists(path));
      EXPECT_EQ(Rows().size(), 1u);
      EXPECT_EQ(CounterValue(common::Metrics().deletion_queue_failed), failed + pass);
    }
  }
  // With the reader gone, the exclusive hold succeeds; Failed keeps the two earlier failures.
  queue.ProcessBatch();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(queue.Failed(), 2);
  EXPECT_EQ(queue.Processed(), 1);
}

// The queue and the descriptor cache that serves readers must share the process's lock registry:
// a value stream of a raw file or a segment, opened through a cache built with the defaults, keeps
// its file from the queue until the stream is gone.
TEST_F(DeletionQueueTest, OpenValueStreamsKeepTheirFilesFromTheQueue) {
  // Both managers share one cache built with the defaults, so their streams take locks from the
  // same process registry the queue uses.
  std::shared_ptr<FdCache> cache = FdCache::Create(10);
  auto files = FileManager::Create(dir_.Path(), 1 << 20, cache);
  ASSERT_TRUE(files) << files.error().What();
  auto segments = SegmentManager::NewManager(dir_.Path(), 1 << 20, cache);
  ASSERT_TRUE(segments) << segments.error().What();

  MemoryReader raw_value("raw value");
  kav::Result<RawFileWrite> raw = (*files)->Write("raw-key", raw_value);
  ASSERT_TRUE(raw) << raw.error().What();
  std::shared_ptr<Segment> segment = *(*segments)->AcquireOpenSegmentWithReservation("w", 100);
  proto::ValueMessage record;
  record.set_value_type(proto::RAW_FILE);
  // 13 is the length of "segment value", the entry read back below.
  record.set_value_length(13);
  MemoryReader segment_value("segment value");
  kav::Result<int64_t> offset = segment->WriteEntry("seg-key", segment_value, record);
  ASSERT_TRUE(offset) << offset.error().What();
  ASSERT_TRUE((*segments)->FinalizeSegment(segment));

  struct Case {
    std::string path;
    std::function<kav::Result<std::unique_ptr<FileSection>>()> open;
    std::string value;
  };
  const Case cases[] = {
      {raw->path, [&] { return (*files)->Read(raw->path, raw->bytes); }, "raw value"},
      {segment->Path(),
       [&] { return (*segments)->ReadEntry("seg-key", segment->Path(), *offset, 13); },
       "segment value"},
  };
  DeletionQueue queue(*meta_, kConfig, clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    kav::Result<std::unique_ptr<FileSection>> stream = c.open();
    ASSERT_TRUE(stream) << stream.error().What();
    ASSERT_TRUE(queue.Add(c.path));
    queue.ProcessBatch();
    EXPECT_TRUE(std::filesystem::exists(c.path));
    EXPECT_EQ(Rows().size(), 1u);
    // The failed pass left the open stream's contents readable.
    EXPECT_EQ(testing::ReadAll(**stream).value(), c.value);

    stream->reset();
    queue.ProcessBatch();
    EXPECT_FALSE(std::filesystem::exists(c.path));
    EXPECT_TRUE(Rows().empty());
  }
  EXPECT_EQ(queue.Failed(), 2);
  EXPECT_EQ(queue.Processed(), 2);
}

// Rows that keep failing hold the front of the queue: a pass takes at most batch_size paths.
TEST_F(DeletionQueueTest, FailingRowsAtTheFrontFillTheBatch) {
  // A batch of three: the pass stops collecting after three rows, so the fourth row is not read
  // while the three before it keep failing.
  DeletionQueue queue(*meta_, DeletionConfig{3, seconds(1), hours(24)}, clock_);
  std::vector<FileLockHold> readers;
  for (int i = 0; i < 3; ++i) {
    const std::string path = MakeFile("busy" + std::to_string(i));
    readers.emplace_back(FileLockManager::Process().GetFileLock(path), FileLockHold::Mode::kShared);
    ASSERT_TRUE(queue.Add(path));
    // Each busy row gets a later stamp, and "later" is stamped after all three, so it sorts last.
    clock_.Advance(nanoseconds(1));
  }
  const std::string later = MakeFile("later");
  ASSERT_TRUE(queue.Add(later));

  queue.ProcessBatch();
  EXPECT_TRUE(std::filesystem::exists(later));
  EXPECT_EQ(Rows().size(), 4u);

  readers.clear();
  // This pass reads and removes the three busy rows and returns 3, leaving "later" for the next
  // pass.
  queue.ProcessBatch();  // the three busy files go; the later row is still beyond the batch
  EXPECT_TRUE(std::filesystem::exists(later));
  queue.ProcessBatch();
  EXPECT_FALSE(std::filesystem::exists(later));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(DeletionQueueTest, PruningGivesUpOldRowsButLeavesTheirFiles) {
  DeletionQueue queue(*meta_, kConfig, clock_);
  // The same cut-off PruneOldEntries computes; a row is pruned only when its time is above 0 and
  // below it.
  const int64_t cutoff = NowNs() - nanoseconds(hours(24)).count();
  const std::string old_file = MakeFile("old");
  PutRow(cutoff - 1, old_file);                            // past the cut-off: pruned
  PutRow(cutoff + nanoseconds(seconds(1)).count(), "/young");  // 1 s younger: stays
  PutRow(0, "/zero-time");                                 // time 0 is never pruned
  ASSERT_TRUE(meta_->Put("!del/garbage-without-slash", "\x01"));  // never parsed, never pruned
  const double pruned = CounterValue(common::Metrics().deletion_queue_pruned);

  queue.PruneOldEntries();
  EXPECT_TRUE(std::filesystem::exists(old_file));
  const std::vector<std::string> left = Rows();
  // Expected in key order: the padded zero time sorts first, and the unparsable key's letter sorts
  // after every digit.
  EXPECT_EQ(left, (std::vector<std::string>{MakeDeletionQueueKey(0, "/zero-time"),
                                            MakeDeletionQueueKey(cutoff + 1'000'000'000, "/young"),
                                            "!del/garbage-without-slash"}));
  EXPECT_EQ(queue.Pruned(), 1);
  EXPECT_EQ(CounterValue(common::Metrics().deletion_queue_pruned), pruned + 1);
  EXPECT_EQ(queue.GetQueueDepth().value(), 3);  // the unparsable row counts in the depth

  queue.ReportDepth();
  // ReportDepth sets the depth gauge from GetQueueDepth, which counts unparsable rows too.
  EXPECT_EQ(common::Metrics().deletion_queue_depth.Value(), 3);
}

TEST_F(DeletionQueueTest, PruningWritesManyRowsInBatches) {
  DeletionQueue queue(*meta_, kConfig, clock_);
  const int64_t old = NowNs() - nanoseconds(hours(48)).count();
  // 250 old rows are written as two full prune batches of 100 during the scan and a final batch of
  // 50; Pruned reaches 250 only because all three writes succeed.
  for (int i = 0; i < 250; ++i) PutRow(old + i, "/gone/" + std::to_string(i));
  queue.PruneOldEntries();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(queue.Pruned(), 250);
}

TEST_F(DeletionQueueTest, UnparsableRowsAreNeverProcessed) {
  DeletionQueue queue(*meta_, kConfig, clock_);
  // The time field does not parse, so the pass skips the row, collects nothing and returns before
  // syncing the log; the row stays and no counter moves.
  ASSERT_TRUE(meta_->Put("!del/notanumber/x", "\x01"));
  const uint64_t before = BatchObservations();
  queue.ProcessBatch();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(queue.Processed() + queue.Failed(), 0);
  EXPECT_EQ(BatchObservations(), before + 1);
}

TEST_F(DeletionQueueTest, EmptyPassIsStillObserved) {
  DeletionQueue queue(*meta_, kConfig, clock_);
  const uint64_t before = BatchObservations();
  // Empty passes return early, yet each still adds one histogram sample.
  queue.ProcessBatch();
  queue.ProcessBatch();
  EXPECT_EQ(BatchObservations(), before + 2);
}

// The background task works off rows written before a restart, one interval after Start.
TEST_F(DeletionQueueTest, QueuedFilesAreDeletedAcrossARestart) {
  std::vector<std::string> files;
  {
    DeletionQueue queue(*meta_, kConfig, clock_);
    for (int i = 0; i < 5; ++i) {
      files.push_back(MakeFile("restart" + std::to_string(i)));
      ASSERT_TRUE(queue.Add(files.back()));
    }
    // Stop on a never-started queue only marks it stopped; the five rows stay in the database.
    queue.Stop();
  }
  meta_->Close();
  meta_.reset();
  for (const std::string& f : files) ASSERT_TRUE(std::filesystem::exists(f));

  Open();
  // A fresh queue with the system clock and a 10 ms interval. Its counters start at zero, and its
  // first pass comes one interval after Start, since no Add wakes it.
  DeletionQueue queue(*meta_, DeletionConfig{1000, milliseconds(10), hours(24)});
  ASSERT_TRUE(queue.Start());
  const auto limit = std::chrono::steady_clock::now() + seconds(30);
  // Polls with a 30 s limit, so a slow machine does not fail the test.
  while (!Rows().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(Rows().empty()) << "the queue did not work off its rows within 30 s";
  queue.Stop();
  for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(queue.Processed(), 5);
}

TEST_F(DeletionQueueTest, LifecycleAndClosedDatabase) {
  // A zero interval and a zero batch size are each rejected by Start before any task is spawned.
  DeletionQueue bad(*meta_, DeletionConfig{1000, nanoseconds(0), hours(24)}, clock_);
  EXPECT_FALSE(bad.Start());
  DeletionQueue no_batch(*meta_, DeletionConfig{0, seconds(1), hours(24)}, clock_);
  EXPECT_FALSE(no_batch.Start());

  DeletionQueue queue(*meta_, kConfig, clock_);
  ASSERT_TRUE(queue.Start());
  // A second Start succeeds without spawning another task.
  EXPECT_TRUE(queue.Start());  // already running: nothing happens
  queue.Stop();
  queue.Stop();
  // Start fails once the queue is stopped.
  EXPECT_FALSE(queue.Start());  // never restarted

  // A stopped queue's pass is cancelled before its first row: nothing is deleted.
  const std::string path = MakeFile("after-stop");
  ASSERT_TRUE(queue.Add(path));  // still allowed while the database is open
  // Stopping reads the task group's context, which Stop cancelled, so the pass returns 0 at the
  // first row, and both the row and the file stay.
  queue.ProcessBatch();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(Rows().size(), 1u);

  // Once the database is closed, Add fails with ErrStorageClosed and GetQueueDepth fails.
  // ProcessBatch and PruneOldEntries return as soon as they cannot get an iterator.
  meta_->Close();
  auto closed = queue.Add("/x");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(kav::Is(closed.error(), ErrStorageClosed()));
  EXPECT_FALSE(queue.GetQueueDepth());
  queue.ProcessBatch();  // nothing to work on; must not crash
  queue.PruneOldEntries();
}

}  // namespace
}  // namespace quarn::storage
