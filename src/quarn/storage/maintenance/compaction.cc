#include "quarn/storage/maintenance/compaction.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/maintenance/compaction_source.h"
#include "quarn/storage/maintenance/compaction_target.h"
#include "quarn/storage/maintenance/deletion.h"
#include "quarn/storage/io/disk_space.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/meta/storage_key_locks.h"
#include "quarn/storage/meta/utils.h"
#include "records.pb.h"

namespace quarn::storage {

std::string ErrFileSizeMismatch::Text() const {
  return fmt::format("file size mismatch for key {}: actual={} expected={}", key, actual_size,
                     expected_size);
}

std::string ErrChecksumMismatch::Text() const {
  return fmt::format("checksum mismatch for key {}: actual={:08x} expected={:08x}", key, actual,
                     expected);
}

namespace {

namespace log = kav::log;
using std::chrono::steady_clock;

// Rows of a pass logged one by one: the first few, then every hundredth.
constexpr int64_t kVerboseRows = 10;
constexpr int64_t kLogEveryRows = 100;
constexpr std::chrono::seconds kProgressLogInterval(10);

// What examining an index row found.
enum class Verdict {
  kRecordGone,        // the key has no record: the file is not needed
  kRecordMovedOn,     // the record names another file, or is not a raw-file record
  kAlreadyInSegment,  // the record is a SEGMENT record: an earlier pass copied the file
  kFileMissing,       // the file does not exist: the record is purged
  kTryLater,          // the file or the record could not be examined now
  kReady,             // the record names the file: copy it
};

// A row ready for copying.
struct ReadyEntry {
  std::string key;
  std::string path;
  // Opened when the row was examined: a removal of the file afterwards (a replacing put's queue,
  // an eviction) does not disturb the copy.
  UniqueFd file;
  int64_t file_size = 0;  // as read before copying; what is compared and counted
  proto::ValueMessage record;
};

bool IsCorruptCopy(const kav::Error& err) {
  return kav::As<ErrFileSizeMismatch>(err) != nullptr ||
         kav::As<ErrChecksumMismatch>(err) != nullptr;
}

bool IsFullVolume(const kav::Error& err) { return kav::ErrnoOf(err) == ENOSPC; }

CompactionResult MetFullVolume(const kav::Error& cause) {
  CompactionResult result;
  result.full_volume = cause;
  return result;
}

// One pass of one worker (see CompactFiles): the pass's batch, the segments it writes into and
// what it copied. Lives for the pass; one thread.
class CompactionPass {
 public:
  CompactionPass(const CompactionTargets& targets, const kav::Context& ctx, int worker, int workers,
                 int64_t max_bytes)
      : targets_(targets),
        ctx_(ctx),
        worker_(worker),
        workers_(workers),
        max_bytes_(max_bytes),
        target_(targets.segments, fmt::format("compactor-{}", worker)) {}

  CompactionPass(const CompactionPass&) = delete;
  CompactionPass& operator=(const CompactionPass&) = delete;

  CompactionResult Run();

 private:
  bool Mine(std::string_view user_key) const {
    return workers_ <= 1 ||
           HashString(user_key) % static_cast<uint32_t>(workers_) == static_cast<uint32_t>(worker_);
  }
  Verdict Examine(const CompactionIndexRow& row, ReadyEntry& ready);
  kav::Result<void> Copy(const ReadyEntry& entry);
  void PurgeDangling(const std::string& key, const std::string& path);
  void Queue(const std::string& path, std::string_view failure_message);
  kav::Result<void> Commit();

  const CompactionTargets& targets_;
  const kav::Context& ctx_;
  const int worker_;
  const int workers_;
  const int64_t max_bytes_;
  CompactionTarget target_;  // "compactor-<worker>": released when the pass ends
  // A copy whose record is switched at the commit, if it still names the raw file then.
  struct Switch {
    std::string key;
    std::string raw_path;
    std::string segment_path;
    int64_t length = 0;
    std::string operand;
  };

  rocksdb::WriteBatch batch_;
  std::vector<Switch> switches_;
  std::vector<std::string> copied_files_;   // queued once the batch is written
  std::vector<std::string> corrupt_files_;  // likewise: their records are purged by the batch
  CompactionResult copied_;                 // counts what the batch, once written, keeps
};

CompactionResult CompactionPass::Run() {
  const auto start = steady_clock::now();
  common::CacheMetrics& metrics = common::Metrics();
  metrics.compaction_runs.Increment();

  auto it = targets_.meta.NewIterator(CreateReadOptions(true, false));
  if (!it) {
    log::Error("compactor: failed to open index iterator",
               {{"error", it.error()}, {"worker", worker_}});
    return {};
  }
  if (auto acquired = target_.Acquire(); !acquired) {
    if (IsFullVolume(acquired.error())) return MetFullVolume(acquired.error());
    log::Error("compactor: acquire open segment",
               {{"error", acquired.error()}, {"worker", worker_}});
    return {};
  }

  const rocksdb::Slice prefix(kCompactionIndexPrefix.data(), kCompactionIndexPrefix.size());
  int64_t iteration = 0;
  auto last_progress = start;
  bool stop = false;  // the pass has copied enough, or must copy no more
  for ((*it)->Seek(prefix); !stop && (*it)->Valid() && (*it)->key().starts_with(prefix);
       (*it)->Next()) {
    ++iteration;
    if (iteration % kLogEveryRows == 0 ||
        steady_clock::now() - last_progress > kProgressLogInterval) {
      log::Debug("compactor: progress update", {{"worker", worker_},
                                                {"iterations", iteration},
                                                {"processed", copied_.files},
                                                {"bytesCopied", copied_.bytes}});
      last_progress = steady_clock::now();
    }
    if (ctx_.Done()) {
      log::Debug("compactor: interrupted by cancellation");
      return {};
    }
    const std::string row_key = (*it)->key().ToString();
    std::optional<CompactionIndexRow> row =
        ParseCompactionIndexRow(row_key, (*it)->value().ToStringView());
    if (!row) {
      log::Error("compactor: malformed index row", {{"row", row_key}});
      batch_.Delete(row_key);
      continue;
    }
    if (!Mine(row->user_key)) continue;
    if (iteration <= kVerboseRows || iteration % kLogEveryRows == 0) {
      log::Debug("compactor: processing entry", {{"worker", worker_},
                                                 {"iteration", iteration},
                                                 {"userKey", row->user_key},
                                                 {"filePath", row->raw_file_path}});
    }

    ReadyEntry ready;
    switch (Examine(*row, ready)) {
      case Verdict::kRecordGone:
      case Verdict::kRecordMovedOn:
        // Whoever replaced or removed the record queued its raw file: queueing it again would
        // only double the deletion work.
        batch_.Delete(row_key);
        break;
      case Verdict::kAlreadyInSegment:
        batch_.Delete(row_key);
        break;
      case Verdict::kFileMissing:
        batch_.Delete(row_key);
        PurgeDangling(row->user_key, row->raw_file_path);
        break;
      case Verdict::kTryLater:
        break;
      case Verdict::kReady: {
        if (targets_.under_pressure && targets_.under_pressure()) {
          log::Debug("compactor: store near its disk budget, copies wait", {{"worker", worker_}});
          stop = copied_.held_back = true;
          break;
        }
        // The rest of the queue would be refused as this one is.
        if (targets_.space != nullptr &&
            !targets_.space->Claim(ready.file_size + static_cast<int64_t>(ready.key.size()) +
                                   kValueHeaderSize)) {
          log::Debug("compactor: volume at its free-space reserve, copies wait",
                     {{"key", ready.key}, {"worker", worker_}});
          stop = copied_.held_back = true;
          break;
        }
        kav::Result<void> copied = Copy(ready);
        if (!copied && IsFullVolume(copied.error())) {
          // Every further copy would meet the same wall. The worker reports the run once; the
          // copies go back when the target does.
          log::Debug("compactor: volume full, pass stops and gives its copies back",
                     {{"error", copied.error()}, {"worker", worker_}, {"bytes", copied_.bytes}});
          return MetFullVolume(copied.error());
        }
        if (copied) {
          batch_.Delete(row_key);
          ++copied_.files;
          copied_.bytes += ready.file_size;
          stop = copied_.bytes >= max_bytes_;
        } else if (IsCorruptCopy(copied.error())) {
          batch_.Delete(row_key);
          PurgeDangling(ready.key, ready.path);
          corrupt_files_.push_back(ready.path);
          log::Warn("compactor: skipping corrupted file",
                    {{"key", ready.key},
                     {"file", ready.path},
                     {"actualSize", ready.file_size},
                     {"expectedSize", ready.record.value_length()},
                     {"error", copied.error()}});
        } else if (kav::Is(copied.error(), kav::ErrCanceled())) {
          log::Debug("compactor: compaction cancelled");
          return {};
        }
        // Any other failure leaves the row for a later pass.
        break;
      }
    }
  }
  if (!(*it)->status().ok()) {
    // The rows visited so far are judged all the same; the rest wait for the next pass.
    log::Error("compactor: index scan failed",
               {{"error", FromRocksDB((*it)->status())}, {"worker", worker_}});
  }

  if (batch_.Count() > 0 || !switches_.empty()) {
    if (kav::Result<void> committed = Commit(); !committed) {
      if (kav::Is(committed.error(), kav::ErrCanceled())) return {};
      // The worker reports a run of these once; the copies go back when the target does.
      log::Debug("compactor: commit failed, copies given back",
                 {{"error", committed.error()}, {"worker", worker_}, {"bytes", copied_.bytes}});
      CompactionResult failed;
      failed.commit_error = committed.error();
      return failed;
    }
    copied_.committed = true;
  }
  common::ObserveMs(metrics.compaction_duration, steady_clock::now() - start);
  metrics.compaction_files_compacted.Increment(static_cast<double>(copied_.files));
  metrics.compaction_bytes_compacted.Increment(static_cast<double>(copied_.bytes));
  for (const std::string& path : copied_files_) {
    Queue(path, "compactor: failed to queue compacted file for deletion");
  }
  for (const std::string& path : corrupt_files_) {
    Queue(path, "compactor: failed to queue corrupted file for deletion");
  }
  return copied_;
}

Verdict CompactionPass::Examine(const CompactionIndexRow& row, ReadyEntry& ready) {
  // A file that a replacing put, a delete or an eviction removed is expected here: ENOENT is
  // no error.
  kav::Result<UniqueFd> file = targets_.segments.Fs().Open(row.raw_file_path, O_RDONLY);
  if (!file) {
    if (kav::ErrnoOf(file.error()) == ENOENT) return Verdict::kFileMissing;
    log::Error("compactor: open failed", {{"error", file.error()}, {"path", row.raw_file_path}});
    return Verdict::kTryLater;
  }
  kav::Result<int64_t> size = targets_.segments.Fs().Size(file->Get());
  if (!size) {
    log::Error("compactor: stat failed", {{"error", size.error()}, {"path", row.raw_file_path}});
    return Verdict::kTryLater;
  }
  auto stored = targets_.meta.Get(MakeMetadataKey(row.user_key), CreateReadOptions(false, false));
  if (!stored) {
    log::Error("compactor: bad metadata", {{"error", stored.error()}, {"key", row.user_key}});
    return Verdict::kTryLater;
  }
  if (!*stored) return Verdict::kRecordGone;
  if (!ready.record.ParseFromString(**stored)) {
    log::Error("compactor: bad metadata",
               {{"error", "proto: cannot parse invalid wire-format data"}, {"key", row.user_key}});
    return Verdict::kTryLater;
  }
  kav::Result<void> valid =
      ValidateFileEntry(&ready.record, row.raw_file_path, "compactor", row.user_key);
  if (!valid) {
    return kav::Is(valid.error(), ErrAlreadyCompacted()) ? Verdict::kAlreadyInSegment
                                                         : Verdict::kRecordMovedOn;
  }
  ready.key = row.user_key;
  ready.path = row.raw_file_path;
  ready.file = std::move(*file);
  ready.file_size = *size;
  return Verdict::kReady;
}

kav::Result<void> CompactionPass::Copy(const ReadyEntry& entry) {
  const int64_t expected = entry.record.value_length();
  if (entry.file_size != expected) {
    log::Error("compactor: file size mismatch - possible corruption",
               {{"key", entry.key},
                {"filePath", entry.path},
                {"actualSize", entry.file_size},
                {"expectedSize", expected}});
    return kav::Fail(
        ErrFileSizeMismatch{entry.key, entry.path, entry.file_size, expected}.ToError());
  }
  KAV_RETURN_IF_ERROR(
      target_.MakeRoom(ctx_, expected + static_cast<int64_t>(entry.key.size()) + kValueHeaderSize));

  log::Debug("compactor: copying file to segment",
             {{"key", entry.key}, {"filePath", entry.path}, {"size", entry.file_size}});
  if (ctx_.Done()) return kav::Fail(kav::ErrCanceled());
  FileRangeReader source(targets_.segments.Fs(), entry.file.Get(), 0, expected);
  kav::Result<int64_t> offset = target_.Current().WriteEntry(entry.key, source, entry.record);
  if (!offset) {
    // A full volume ends the pass, and its worker reports the run once.
    if (!IsFullVolume(offset.error())) {
      log::Error("compactor: copy failed", {{"error", offset.error()}, {"key", entry.key}});
    }
    return kav::Fail(offset.error());
  }
  // The bytes now in the segment must be the value the record describes; a file that was damaged
  // on disk is dropped rather than carried into the segment as the key's value.
  if (entry.record.checksum() != 0 && source.Crc32() != entry.record.checksum()) {
    log::Error("compactor: checksum mismatch - possible corruption",
               {{"key", entry.key}, {"filePath", entry.path}});
    return kav::Fail(
        ErrChecksumMismatch{entry.key, entry.path, source.Crc32(), entry.record.checksum()}
            .ToError());
  }

  // raw_file_path stays in the operand: it is what the merge compares the stored record with.
  proto::ValueMessage switched = entry.record;
  switched.set_value_type(proto::SEGMENT);
  switched.set_segment_path(target_.Current().Path());
  switched.set_segment_offset(*offset);
  std::string operand;
  if (!switched.SerializeToString(&operand)) return kav::Fail("failed to marshal segment record");
  switches_.push_back({entry.key, entry.path, target_.Current().Path(), expected, std::move(operand)});
  log::Debug("compactor: successfully copied file to segment", {{"key", entry.key}});
  return {};
}

void CompactionPass::PurgeDangling(const std::string& key, const std::string& path) {
  if (path.empty()) return;
  if (targets_.purge) {
    targets_.purge(key, path);
    return;
  }
  auto stored = targets_.meta.Get(MakeMetadataKey(key), CreateReadOptions(false, false));
  if (!stored) {
    log::Error("compactor: failed to read metadata for dangling purge",
               {{"error", stored.error()}, {"key", key}});
    return;
  }
  // Without a record the merge would only leave an expired one behind.
  if (!*stored) return;
  kav::Result<std::string> operand = MakeRawFilePurgeOperand(path);
  if (!operand) {
    log::Error("compactor: failed to build dangling-metadata purge operand",
               {{"error", operand.error()}, {"key", key}});
    return;
  }
  batch_.Merge(MakeMetadataKey(key), *operand);
}

void CompactionPass::Queue(const std::string& path, std::string_view failure_message) {
  if (auto queued = targets_.deletions.Add(path); !queued) {
    log::Error(failure_message, {{"error", queued.error()}, {"path", path}});
  }
}

kav::Result<void> CompactionPass::Commit() {
  if (ctx_.Done()) {
    log::Info("compactor: commit skipped due to cancellation");
    return kav::Fail(kav::ErrCanceled());
  }
  // Every copy the batch points a record at is on stable storage first.
  KAV_RETURN_IF_ERROR(target_.Sync());
  std::vector<std::string> keys;
  keys.reserve(switches_.size());
  for (const Switch& s : switches_) keys.push_back(s.key);
  std::vector<std::unique_lock<std::mutex>> held;
  if (targets_.key_locks != nullptr) held = targets_.key_locks->LockAll(keys);
  for (const Switch& s : switches_) {
    auto stored = targets_.meta.Get(MakeMetadataKey(s.key), CreateReadOptions(false, false));
    proto::ValueMessage record;
    const bool moved_on = stored && (!*stored || !record.ParseFromString(**stored) ||
                                     !ValidateFileEntry(&record, s.raw_path, "compactor", s.key));
    if (moved_on) {
      // A put or delete replaced the record after the copy: whoever did queued the raw file, and
      // the copy is a dead entry that nothing else would ever count.
      batch_.Merge(MakeDeleteIndexKey(s.segment_path), MakeDeleteIndexOperand(1, s.length));
      continue;
    }
    batch_.Merge(MakeMetadataKey(s.key), s.operand);
    copied_files_.push_back(s.raw_path);
  }
  KAV_RETURN_IF_ERROR(targets_.meta.Write(batch_));
  target_.Keep();
  return {};
}

}  // namespace

CompactionResult CompactFiles(const CompactionTargets& targets, const kav::Context& ctx, int worker,
                              int workers, int64_t max_bytes) {
  return CompactionPass(targets, ctx, worker, workers, max_bytes).Run();
}

}  // namespace quarn::storage
