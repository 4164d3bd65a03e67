// The metadata database of a cache node: one RocksDB in time-to-live mode at <disk>/rocksdb holding
// every key family (see keys.h), tuned for point lookups and prefix scans.
//
// MetaDB is the only way in: every write goes through the TTL handle, so each stored value carries
// the database's timestamp suffix and reads strip it again. Thread-safe; calls block on RocksDB I/O.
//
// A flush or compaction that fails (a volume that another process filled) makes RocksDB refuse
// every write until the database is resumed; reads go on. For a full volume RocksDB resumes by
// itself once it finds room (its default file manager looks every few seconds). A write refused
// for a background error that RocksDB is not recovering from resumes the database (at most once
// per kResumeEvery across callers) and is tried once more. Either way no restart is needed.
// After Close every call fails with ErrStorageClosed(). Close waits until the calls and iterators
// in flight have ended, so the database is never freed under a running task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <rocksdb/merge_operator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/db_ttl.h>
#include <rocksdb/write_batch.h>

#include "base/error.h"
#include "quarn/storage/meta/storage_gate.h"

namespace quarn::storage {

// Tuning of the metadata database. Zero or negative numbers leave the RocksDB setting alone.
struct RocksDBConfig {
  int64_t block_cache_size = 0;  // LRU block cache capacity
  int write_buffer_size = 0;     // memtable size
  int max_write_buffer_number = 0;
  int min_write_buffer_number_to_merge = 0;
  int64_t db_write_buffer_size = 0;  // memtable budget of the whole database
  int block_size = 0;
  int bloom_bits_per_key = 0;
  bool enable_statistics = false;  // statistics and their dump every 600 s
  int64_t target_file_size_base = 0;
  int max_background_jobs = 0;
  int level0_file_num_compaction_trigger = 0;
  int level0_slowdown_writes_trigger = 0;
  int level0_stop_writes_trigger = 0;
  int64_t max_bytes_for_level_base = 0;  // 192 MiB when unset
  int64_t max_manifest_file_size = 0;    // RocksDB's default when unset
  int64_t manifest_preallocation_size = 0;  // RocksDB's default (4 MiB) when unset
};

// 1 GiB cache, 64 MiB x 6 memtables (2 merged per flush, 384 MiB in all), 16 KiB blocks, 12 Bloom
// bits per key, statistics on, 64 MiB level-1 files, 8 background jobs, level-0 triggers 3/10/20.
RocksDBConfig DefaultRocksDBConfig();

// `config` with the database's own files sized for a volume of `volume_bytes`: memtables (and so
// the write-ahead log's preallocation), table files, level 1 and the manifest in proportion to
// the volume, never above the settings given. Volumes of 8 GiB and more keep them unchanged.
RocksDBConfig SizedForVolume(RocksDBConfig config, int64_t volume_bytes);

// `config` with the database's own files sized for a disk budget of `budget_bytes` (<= 0: none),
// never above the settings given. The write-ahead log holds what the memtables have not flushed
// yet (a setting of a total WAL size only acts with several column families), so the memtables
// bound it: 1/64 of the budget each (256 KiB at least), at most four of them, each flushed on its
// own; table files, level 1 and the manifest (and the 4 MiB RocksDB preallocates for it) shrink
// with them. From a budget of 4 GiB on, the memtables keep their default size.
RocksDBConfig SizedForBudget(RocksDBConfig config, int64_t budget_bytes);

rocksdb::BlockBasedTableOptions CreateBlockBasedTableOptions(const RocksDBConfig& config);
// Database options with the table options above and `merge_operator` (may be null).
rocksdb::Options CreateOptions(const RocksDBConfig& config,
                               std::shared_ptr<rocksdb::MergeOperator> merge_operator);
// One info record with the main figures of `config`.
void LogConfiguration(const RocksDBConfig& config);

// Read options for point reads (prefix_seek false) or prefix scans (true: the iteration stays within
// the prefix of its first seek); `cache_blocks` decides whether reads fill the block cache.
rocksdb::ReadOptions CreateReadOptions(bool prefix_seek, bool cache_blocks);

// The payload of every error that comes from RocksDB, so callers can map its code.
struct RocksDBStatus {
  rocksdb::Status::Code code = rocksdb::Status::kOk;
  rocksdb::Status::SubCode subcode = rocksdb::Status::kNone;
  // kNoError unless the database refused for an earlier background error (a failed flush or
  // compaction): soft and hard ones end when the database resumes, fatal ones do not.
  rocksdb::Status::Severity severity = rocksdb::Status::Severity::kNoError;
};
// The status's own text ("IO error: ...") with a RocksDBStatus payload. REQUIRES: !status.ok().
kav::Error FromRocksDB(const rocksdb::Status& status);

class MetaDB;

// A RocksDB iterator that keeps its database open while it lives. Move-only; use it from one thread
// at a time. Destroy it before the MetaDB (Close waits for it).
class MetaIterator {
 public:
  MetaIterator(MetaIterator&&) noexcept = default;
  MetaIterator& operator=(MetaIterator&&) noexcept = default;
  ~MetaIterator() { iter_.reset(); }  // before the ticket lets Close go on

  rocksdb::Iterator* operator->() const { return iter_.get(); }
  rocksdb::Iterator& operator*() const { return *iter_; }

 private:
  friend class MetaDB;
  MetaIterator(std::unique_ptr<GateTicket> ticket, std::unique_ptr<rocksdb::Iterator> iter)
      : ticket_(std::move(ticket)), iter_(std::move(iter)) {}

  std::unique_ptr<GateTicket> ticket_;
  std::unique_ptr<rocksdb::Iterator> iter_;
};

class MetaDB {
 public:
  static constexpr std::chrono::seconds kResumeEvery{1};

  MetaDB(const MetaDB&) = delete;
  MetaDB& operator=(const MetaDB&) = delete;
  ~MetaDB() { Close(); }

  // The value under `key` (timestamp suffix stripped), or nothing when there is none.
  kav::Result<std::optional<std::string>> Get(std::string_view key,
                                              const rocksdb::ReadOptions& options = {});
  // Default write options: the write-ahead log is not synced per write.
  kav::Result<void> Put(std::string_view key, std::string_view value);
  kav::Result<void> Delete(std::string_view key);
  kav::Result<void> Merge(std::string_view key, std::string_view operand);
  // Writes the batch atomically.
  kav::Result<void> Write(rocksdb::WriteBatch& batch);

  kav::Result<MetaIterator> NewIterator(const rocksdb::ReadOptions& options);

  // Makes every write so far durable (fsync of the write-ahead log).
  kav::Result<void> SyncLog();
  // Flushes the memtables to table files; waits for the flush.
  kav::Result<void> Flush();
  // Compacts the whole key range; waits for the compaction.
  kav::Result<void> CompactAll();

  // Refuses new calls, waits for those in flight and for live iterators, closes the database.
  // Idempotent.
  void Close();

 private:
  friend kav::Result<std::unique_ptr<MetaDB>> NewMetaDB(
      std::string_view disk_path, int32_t ttl_seconds,
      std::shared_ptr<rocksdb::MergeOperator> merge_operator,
      const std::optional<RocksDBConfig>& config);
  explicit MetaDB(std::unique_ptr<rocksdb::DBWithTTL> db) : handle_(std::move(db)) {}

  // Runs `write` (a RocksDB write that returns its status) and, when the database refused it for
  // an earlier background error, once more after resuming the database. REQUIRES: a gate ticket.
  kav::Result<void> WriteResuming(const std::function<rocksdb::Status()>& write);
  // Whether the database was resumed now; false when another try came within kResumeEvery or
  // RocksDB could not resume (the volume is still full).
  bool Resume();

  OperationGate gate_;
  std::mutex close_mu_;                         // serialises concurrent Close calls
  std::unique_ptr<rocksdb::DBWithTTL> handle_;  // reset only by Close, after the gate drained
  std::atomic<int64_t> next_resume_{0};         // steady-clock ticks before which none is tried
};

// Where the database of the data directory `disk_path` lives: disk_path + "/rocksdb".
std::string MetadataDirectory(std::string_view disk_path);

// Opens (creating when missing) the database at disk_path + "/rocksdb" in time-to-live mode: RocksDB's
// own compactions drop entries older than ttl_seconds. Without a configuration the defaults apply.
// Fails with RocksDB's error (another process holding the lock, a damaged directory).
kav::Result<std::unique_ptr<MetaDB>> NewMetaDB(
    std::string_view disk_path, int32_t ttl_seconds,
    std::shared_ptr<rocksdb::MergeOperator> merge_operator,
    const std::optional<RocksDBConfig>& config = std::nullopt);

}  // namespace quarn::storage
