/*
 * Checks every row of the compaction index against the record it names and the file on disk when
 * the store starts, and deletes what no longer holds. A three-stage pipeline does the work:
 * StreamIndex on the calling thread feeds rows through one channel to num_workers validator
 * threads running Judge. Their verdicts flow through a second channel to a single Collector
 * thread, which counts them and writes deletion batches of up to 100 results. It removes files
 * only after their batch was written. A streaming error or the collector's first write error fails
 * the whole run, but only after every row already handed over has been judged and acted on.
 */
#include "quarn/storage/maintenance/recovery.h"

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/utils.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;

// The channels' sizes for rows and verdicts.
constexpr size_t kEntryBufferSize = 10000;
constexpr size_t kResultBufferSize = 10000;
// The Collector writes one batch per this many verdicts, plus one for the remainder.
constexpr size_t kResultsPerBatch = 100;
constexpr int64_t kStreamProgressEvery = 10000;

// One row of the compaction index, handed to a validator.
struct CompactionEntryInfo {
  // Kept whole so the Collector can delete the row itself.
  std::string key;  // the row's whole key
  std::string user_key;
  std::string file_path;
};

// A validator's verdict on one row.
struct ValidationResult {
  std::string sync_key;  // the row's key
  std::string file_path;
  // Left empty for every verdict except missing and size-mismatch corrupted. An empty key means
  // the record is kept.
  std::string metadata_key;  // set when the record is to be deleted
  ValidationStatus status = ValidationStatus::kStatusValid;
  std::optional<kav::Error> error;
};

// Reaches one verdict per row. No record gives orphaned, or corrupted with the error when the read
// failed otherwise. A record that is not a raw file, or names another file, gives stale. A stat
// that fails with ENOENT gives missing, any other stat failure gives unchecked, and a matching
// size gives valid. Any other size gives corrupted with the record's key set for deletion.
ValidationResult Judge(MetaDB& meta, FileSystem& fs, const CompactionEntryInfo& entry) {
  ValidationResult result{entry.key, entry.file_path, "", ValidationStatus::kStatusValid, {}};
  const std::string metadata_key = MakeMetadataKey(entry.user_key);
  auto record = GetMetadata(meta, metadata_key);
  if (!record) {
    if (kav::Is(record.error(), ErrMetadataNotFound())) {
      log::Warn("files.recovery: orphaned compaction entry (metadata not found)",
                {{"filepath", entry.file_path},
                 {"userKey", entry.user_key},
                 {"metadata_key", metadata_key}});
      result.status = ValidationStatus::kStatusOrphaned;
    } else {
      log::Warn(
          "files.recovery: failed to fetch metadata",
          {{"filepath", entry.file_path}, {"userKey", entry.user_key}, {"error", record.error()}});
      // metadata_key stays empty, so Act deletes only the row and keeps both the record and its
      // file.
      result.status = ValidationStatus::kStatusCorrupted;
      result.error = record.error();
    }
    return result;
  }
  if (record->value_type() != proto::RAW_FILE) {
    log::Debug("files.recovery: stale compaction entry (not raw file)",
               {{"filepath", entry.file_path},
                {"userKey", entry.user_key},
                {"value_type", ValueTypeName(record->value_type())}});
    result.status = ValidationStatus::kStatusStale;
    return result;
  }
  // The record has moved on to another file. The row is stale, and Act deletes only the row, never
  // the file it names, since that file is not this record's.
  if (record->raw_file_path() != entry.file_path) {
    log::Debug("files.recovery: stale compaction entry (metadata updated)",
               {{"old_file", entry.file_path},
                {"new_file", record->raw_file_path()},
                {"userKey", entry.user_key}});
    result.status = ValidationStatus::kStatusStale;
    return result;
  }
  kav::Result<FileStat> st = fs.Stat(entry.file_path);
  if (!st) {
    const kav::Error& cause = st.error();
    result.error = cause;
    // Only a file that is really absent costs its record; any other failure (permissions, I/O)
    // may pass, so the row stays for a later start or the compactor.
    if (kav::ErrnoOf(cause) != ENOENT) {
      log::Warn("files.recovery: cannot read file status, leaving entry",
                {{"filepath", entry.file_path}, {"userKey", entry.user_key}, {"error", cause}});
      result.status = ValidationStatus::kStatusUnchecked;
      return result;
    }
    log::Warn("files.recovery: file missing", {{"filepath", entry.file_path},
                                               {"userKey", entry.user_key},
                                               {"key", metadata_key},
                                               {"error", cause}});
    result.status = ValidationStatus::kStatusMissing;
    result.metadata_key = metadata_key;
    return result;
  }
  // A record with value_length 4096 and a 4096-byte file is valid; a 4000-byte file makes it
  // corrupted.
  if (st->size == record->value_length()) {
    log::Debug("files.recovery: file validated successfully",
               {{"filepath", entry.file_path}, {"userKey", entry.user_key}});
    return result;
  }
  log::Error("files.recovery: file corrupted (size mismatch)",
             {{"filepath", entry.file_path},
              {"userKey", entry.user_key},
              {"key", metadata_key},
              {"expected_size", record->value_length()},
              {"actual_size", st->size}});
  result.status = ValidationStatus::kStatusCorrupted;
  result.metadata_key = metadata_key;
  return result;
}

// Counts the verdicts and acts on them, one write batch per kResultsPerBatch results. Runs on the
// collector task alone; its state is read only after that task has ended.
class Collector {
 public:
  Collector(FileSystem& fs, const std::filesystem::path& files_dir,
            const RecoveryManager::BatchWriter& write_batch)
      : fs_(fs), files_dir_(files_dir.lexically_normal()), write_batch_(write_batch) {}

  // Receive yields values until the channel is closed and drained. Full batches are acted on as
  // they fill, and the remainder once the validators are done.
  void Run(kav::Channel<ValidationResult>& results) {
    std::vector<ValidationResult> batch;
    batch.reserve(kResultsPerBatch);
    while (std::optional<ValidationResult> result = results.Receive()) {
      Count(result->status);
      batch.push_back(std::move(*result));
      if (batch.size() == kResultsPerBatch) Act(batch);
    }
    Act(batch);
  }

  const RecoveryStats& Stats() const { return stats_; }
  const std::optional<kav::Error>& FirstError() const { return first_error_; }

 private:
  void Count(ValidationStatus status) {
    ++stats_.total;
    switch (status) {
      case ValidationStatus::kStatusValid:
        ++stats_.valid;
        break;
      case ValidationStatus::kStatusCorrupted:
        ++stats_.corrupted;
        break;
      case ValidationStatus::kStatusStale:
        ++stats_.stale;
        break;
      case ValidationStatus::kStatusOrphaned:
        ++stats_.orphaned;
        break;
      case ValidationStatus::kStatusMissing:
        ++stats_.missing;
        break;
      case ValidationStatus::kStatusUnchecked:
        ++stats_.unchecked;
        break;
    }
  }

  // Stale rows lose only the row. Orphaned rows lose the row and their file, since no record names
  // it. Missing rows lose the row and the record, having no file. Valid and unchecked rows are
  // left in place. The vector is cleared so Run can refill it.
  void Act(std::vector<ValidationResult>& results) {
    if (results.empty()) return;
    rocksdb::WriteBatch batch;
    std::vector<std::string> files;
    for (const ValidationResult& r : results) {
      switch (r.status) {
        case ValidationStatus::kStatusValid:
        case ValidationStatus::kStatusUnchecked:
          break;
        case ValidationStatus::kStatusStale:
          batch.Delete(r.sync_key);
          break;
        case ValidationStatus::kStatusOrphaned:
          batch.Delete(r.sync_key);
          files.push_back(r.file_path);
          break;
        case ValidationStatus::kStatusCorrupted:
          batch.Delete(r.sync_key);
          // A record that could not be read never costs its file.
          if (!r.metadata_key.empty()) {
            batch.Delete(r.metadata_key);
            files.push_back(r.file_path);
          }
          break;
        case ValidationStatus::kStatusMissing:
          batch.Delete(r.sync_key);
          batch.Delete(r.metadata_key);
          break;
      }
    }
    results.clear();
    // A file is queued only together with a deletion, so an empty batch also means no file to
    // remove.
    if (batch.Count() == 0) return;
    // Files go only once the rows and records that name them are gone, so a failed write never
    // leaves a record behind whose file was removed.
    if (auto written = write_batch_(batch); !written) {
      // Only the first error is kept. Later batches are still written and can still remove their
      // files.
      if (!first_error_) {
        first_error_ = kav::Wrap(written.error(), "failed to write deletion batch");
      }
      return;
    }
    for (const std::string& file : files) RemoveFile(file);
  }

  void RemoveFile(const std::string& file) const {
    // Removes only files directly inside the files directory, compared after lexical
    // normalization. For example, "<dir>/files/a/../x" normalizes into the directory and is
    // removed, while "<dir>/files/sub/x" is refused.
    if (std::filesystem::path(file).lexically_normal().parent_path() != files_dir_) {
      log::Warn("files.recovery: not removing a file outside the files directory",
                {{"filepath", file}});
      return;
    }
    // A file already gone (ENOENT) counts as deleted and is logged as such.
    if (kav::Result<void> removed = fs_.Remove(file);
        !removed && kav::ErrnoOf(removed.error()) != ENOENT) {
      log::Error("files.recovery: failed to delete corrupted/orphaned file",
                 {{"filepath", file}, {"error", kav::Wrap(removed.error(), file)}});
      return;
    }
    log::Info("files.recovery: deleted corrupted/orphaned file", {{"filepath", file}});
  }

  FileSystem& fs_;
  const std::filesystem::path files_dir_;
  // Refers to the manager's own writer, which outlives the Collector inside RecoverOnStartup.
  const RecoveryManager::BatchWriter& write_batch_;
  RecoveryStats stats_;
  std::optional<kav::Error> first_error_;
};

// Hands every parsable row of the compaction index to the validators; returns how many.
kav::Result<int64_t> StreamIndex(MetaDB& meta, kav::Channel<CompactionEntryInfo>& entries) {
  KAV_ASSIGN_OR_RETURN(MetaIterator it, meta.NewIterator(rocksdb::ReadOptions()));
  int64_t streamed = 0;
  for (it->Seek(std::string(kCompactionIndexPrefix));
       it->Valid() && it->key().starts_with(kCompactionIndexPrefix); it->Next()) {
    const std::string_view key = it->key().ToStringView();
    std::optional<CompactionIndexRow> row =
        ParseCompactionIndexRow(key, it->value().ToStringView());
    if (!row) {
      log::Warn("files.recovery: failed to parse compaction key", {{"key", key}});
      continue;
    }
    entries.Send(CompactionEntryInfo{std::string(key), std::move(row->user_key),
                                     std::move(row->raw_file_path)});
    if (++streamed % kStreamProgressEvery == 0) {
      log::Info("files.recovery: streaming progress", {{"streamed", streamed}});
    }
  }
  if (!it->status().ok()) return kav::Fail(kav::Wrap(FromRocksDB(it->status()), "iterator error"));
  log::Info("files.recovery: finished streaming entries", {{"entries", streamed}});
  return streamed;
}

}  // namespace

// A worker count of zero or below becomes one. Without a writer, batches go straight to the
// metadata database.
RecoveryManager::RecoveryManager(MetaDB& meta, std::string data_dir, int num_workers,
                                 BatchWriter write_batch, FileSystem& fs)
    : meta_(meta),
      files_path_((std::filesystem::path(std::move(data_dir)) / "files").string()),
      num_workers_(num_workers > 0 ? num_workers : 1),
      write_batch_(write_batch
                       ? std::move(write_batch)
                       : BatchWriter([&meta](rocksdb::WriteBatch& b) { return meta.Write(b); })),
      fs_(fs) {}

// The nested scopes fix the shutdown order. Closing `entries` ends the validators, and the inner
// scope joins them before `results` is closed, so no validator sends on a closed channel. The
// outer scope joins the collector before its state is read.
kav::Result<RecoveryStats> RecoveryManager::RecoverOnStartup() {
  log::Info("files.recovery: starting startup recovery");
  const auto started = std::chrono::steady_clock::now();
  common::Metrics().recovery_runs.Increment();
  log::Info("files.recovery: using streaming approach");

  kav::Channel<CompactionEntryInfo> entries(kEntryBufferSize);
  kav::Channel<ValidationResult> results(kResultBufferSize);
  Collector collector(fs_, files_path_, write_batch_);
  kav::Result<int64_t> streamed = 0;
  {
    std::jthread collecting([&] { collector.Run(results); });
    {
      std::vector<std::jthread> validators;
      validators.reserve(static_cast<size_t>(num_workers_));
      for (int i = 0; i < num_workers_; ++i) {
        validators.emplace_back([&] {
          while (std::optional<CompactionEntryInfo> entry = entries.Receive()) {
            results.Send(Judge(meta_, fs_, *entry));
          }
        });
      }
      // Every row handed over is judged and acted upon, also when streaming fails midway.
      streamed = StreamIndex(meta_, entries);
      entries.Close();
    }  // joins the validators
    results.Close();
  }  // joins the collector

  std::optional<kav::Error> failure;
  // A streaming error takes precedence over the collector's. Either way no stats are returned,
  // though deletions already written stay.
  if (!streamed) {
    failure = streamed.error();
  } else if (collector.FirstError()) {
    failure = *collector.FirstError();
  }
  if (failure) return kav::Fail(kav::Wrap(*failure, "streaming recovery failed"));

  RecoveryStats stats = collector.Stats();
  stats.duration = std::chrono::steady_clock::now() - started;
  common::ObserveMs(common::Metrics().recovery_duration, stats.duration);
  // Only rows judged valid count as recovered keys.
  common::Metrics().recovery_keys_recovered.Increment(static_cast<double>(stats.valid));
  log::Info("files.recovery: completed",
            {{"total", stats.total},
             {"valid", stats.valid},
             {"corrupted", stats.corrupted},
             {"stale", stats.stale},
             {"orphaned", stats.orphaned},
             {"missing", stats.missing},
             {"unchecked", stats.unchecked},
             {"duration_ms", common::WholeMilliseconds(stats.duration)}});
  return stats;
}

}  // namespace quarn::storage
