// Start-up recovery: judges every row of the compaction index against its key's record and the raw
// file on disk, and cleans up what a stop (clean or not) left behind.
//
// RecoverOnStartup streams the index on the calling task into 16 validation tasks, whose verdicts
// one collector task acts upon in write batches of at most 100 results:
//
//   verdict     row      raw file              record
//   valid       kept     kept                  kept        (the compactor copies it later)
//   stale       deleted  kept                  kept        (the record names another file or type)
//   orphaned    deleted  removed               -           (the key has no record)
//   corrupted   deleted  removed               deleted     (the file's length is not the record's)
//               deleted  kept                  kept        (the record cannot be read)
//   missing     deleted  -                     deleted     (the file does not exist)
//   unchecked   kept     kept                  kept        (the file's status could not be read)
//
// Files are removed only after the batch that deletes their rows and records was written, and only
// when they lie directly in the data directory's `files` folder: a row never makes recovery delete
// anything else. A row that does not parse is logged and kept.
//
// Runs before any other task of the store touches the database or the files, so it takes no file
// locks. RecoverOnStartup blocks until every task it started has ended; it is called once.
#pragma once

#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/meta/metadata.h"

namespace quarn::storage {

enum class ValidationStatus : int {
  kStatusValid = 0,      // a RAW_FILE record names this file and its length matches
  kStatusCorrupted = 1,  // the length differs, or the record cannot be read
  kStatusStale = 2,      // the record names another raw file, or is not a RAW_FILE record
  kStatusOrphaned = 3,   // the key has no record
  kStatusMissing = 4,    // the record names this file, and the file does not exist
  kStatusUnchecked = 5,  // the file's status could not be read for another reason than its absence
};

struct RecoveryStats {
  int64_t total = 0;
  int64_t valid = 0;
  int64_t corrupted = 0;
  int64_t stale = 0;
  int64_t orphaned = 0;
  int64_t missing = 0;
  int64_t unchecked = 0;
  std::chrono::nanoseconds duration{0};
};

class RecoveryManager {
 public:
  // Writes one batch of deletions; the default writes it to the metadata database.
  using BatchWriter = std::function<kav::Result<void>(rocksdb::WriteBatch&)>;

  // `meta` must outlive the manager. `data_dir` is the store's data directory; raw files live in
  // its `files` folder. `write_batch` replaces the database write of each deletion batch (tests
  // inject failures through it). Raw files are measured and removed through `fs`.
  RecoveryManager(MetaDB& meta, std::string data_dir, int num_workers,
                  BatchWriter write_batch = nullptr, FileSystem& fs = SystemFileSystem());

  // Runs one recovery. Fails with "streaming recovery failed: ..." when the index cannot be read
  // or a deletion batch cannot be written; the batches written before stay written.
  kav::Result<RecoveryStats> RecoverOnStartup();

 private:
  MetaDB& meta_;
  const std::string files_path_;
  const int num_workers_;
  const BatchWriter write_batch_;
  FileSystem& fs_;
};

}  // namespace quarn::storage
