#include "quarn/storage/meta/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>

#include "base/log.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/meta/rocks_logger.h"

namespace quarn::storage {
namespace {

constexpr size_t kArenaBlockSize = 2 << 20;                 // 2 MiB
constexpr uint64_t kMaxBytesForLevelBase = 192ull << 20;    // 192 MiB
constexpr uint64_t kBytesPerSync = 512 << 10;               // 512 KiB
constexpr unsigned kStatsDumpPeriodSec = 600;
constexpr uint64_t kMetadataBlockSize = 4096;
constexpr int kBlockRestartInterval = 4;

rocksdb::Slice ToSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

// Lowers a tuning field to `limit`; an unset field (zero or negative) gets the limit too.
template <typename T>
void CapAt(T& field, int64_t limit) {
  if (field <= 0 || field > limit) field = static_cast<T>(limit);
}

// RocksDB writes each OPTIONS file under a temporary name and renames it once it has read it back;
// one that failed that check stays behind under the temporary name, and RocksDB never removes it.
// (Versions of this store whose merge operator RocksDB could not rebuild left one at every open.)
void RemoveUnfinishedOptionsFiles(const std::string& db_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(db_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("OPTIONS-") || !name.ends_with(".dbtmp")) continue;
    std::error_code removed;
    if (!std::filesystem::remove(entry.path(), removed) && removed) {
      kav::log::Warn("metadata DB: cannot remove an unfinished options file",
                     {{"path", entry.path().string()}, {"error", removed.message()}});
    }
  }
}

}  // namespace

RocksDBConfig DefaultRocksDBConfig() {
  return RocksDBConfig{
      .block_cache_size = 1ll << 30,
      .write_buffer_size = 64 << 20,
      .max_write_buffer_number = 6,
      .min_write_buffer_number_to_merge = 2,
      .db_write_buffer_size = 384ll << 20,
      .block_size = 16 << 10,
      .bloom_bits_per_key = 12,
      .enable_statistics = true,
      .target_file_size_base = 64ll << 20,
      .max_background_jobs = 8,
      .level0_file_num_compaction_trigger = 3,
      .level0_slowdown_writes_trigger = 10,
      .level0_stop_writes_trigger = 20,
  };
}

RocksDBConfig SizedForVolume(RocksDBConfig config, int64_t volume_bytes) {
  if (volume_bytes <= 0) return config;
  const int64_t write_buffer = std::clamp<int64_t>(volume_bytes / 128, 1 << 20, 64 << 20);
  CapAt(config.write_buffer_size, write_buffer);
  CapAt(config.db_write_buffer_size, write_buffer * std::max(config.max_write_buffer_number, 2));
  CapAt(config.target_file_size_base, write_buffer);
  CapAt(config.max_bytes_for_level_base,
      std::clamp<int64_t>(volume_bytes / 32, 4 << 20, static_cast<int64_t>(kMaxBytesForLevelBase)));
  CapAt(config.max_manifest_file_size, std::clamp<int64_t>(volume_bytes / 64, 1 << 20, 64 << 20));
  return config;
}

RocksDBConfig SizedForBudget(RocksDBConfig config, int64_t budget_bytes) {
  if (budget_bytes <= 0) return config;
  constexpr int kMemtables = 4;
  const int64_t write_buffer = std::clamp<int64_t>(budget_bytes / 64, 256 << 10, 64 << 20);
  CapAt(config.write_buffer_size, write_buffer);
  CapAt(config.max_write_buffer_number, kMemtables);
  // A full memtable is flushed at once rather than waiting for a second one to merge with.
  config.min_write_buffer_number_to_merge = 1;
  CapAt(config.db_write_buffer_size, write_buffer * kMemtables);
  CapAt(config.target_file_size_base, write_buffer);
  CapAt(config.max_bytes_for_level_base,
      std::clamp<int64_t>(budget_bytes / 16, 1 << 20, static_cast<int64_t>(kMaxBytesForLevelBase)));
  CapAt(config.max_manifest_file_size, std::clamp<int64_t>(budget_bytes / 64, 256 << 10, 64 << 20));
  CapAt(config.manifest_preallocation_size, std::clamp<int64_t>(budget_bytes / 1024, 64 << 10, 4 << 20));
  return config;
}

rocksdb::BlockBasedTableOptions CreateBlockBasedTableOptions(const RocksDBConfig& config) {
  rocksdb::BlockBasedTableOptions t;
  if (config.block_cache_size > 0) {
    t.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(config.block_cache_size));
    t.cache_index_and_filter_blocks = true;
    t.cache_index_and_filter_blocks_with_high_priority = true;
    t.pin_l0_filter_and_index_blocks_in_cache = true;
    t.pin_top_level_index_and_filter = true;
  }
  if (config.block_size > 0) {
    t.block_size = static_cast<size_t>(config.block_size);
    t.block_restart_interval = kBlockRestartInterval;
  }
  if (config.bloom_bits_per_key > 0) {
    t.filter_policy.reset(
        rocksdb::NewBloomFilterPolicy(static_cast<double>(config.bloom_bits_per_key), false));
    t.whole_key_filtering = false;
    t.optimize_filters_for_memory = true;
  }
  // RocksDB silently turns partitioned filters off unless the index is partitioned too, and pinning
  // the "top level" of index and filter only means something for a two-level index.
  t.partition_filters = true;
  t.index_type = rocksdb::BlockBasedTableOptions::kTwoLevelIndexSearch;
  t.metadata_block_size = kMetadataBlockSize;
  return t;
}

rocksdb::Options CreateOptions(const RocksDBConfig& config,
                               std::shared_ptr<rocksdb::MergeOperator> merge_operator) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(CreateBlockBasedTableOptions(config)));
  if (config.write_buffer_size > 0) o.write_buffer_size = static_cast<size_t>(config.write_buffer_size);
  if (config.max_write_buffer_number > 0) o.max_write_buffer_number = config.max_write_buffer_number;
  if (config.min_write_buffer_number_to_merge > 0) {
    o.min_write_buffer_number_to_merge = config.min_write_buffer_number_to_merge;
  }
  if (config.db_write_buffer_size > 0) {
    o.db_write_buffer_size = static_cast<size_t>(config.db_write_buffer_size);
  }
  // A fresh memtable allocates one arena block: a block beyond an eighth of a small memtable would
  // make it full (and due for a flush) before its first write, which RocksDB refuses.
  o.arena_block_size = std::min(kArenaBlockSize, o.write_buffer_size / 8);
  if (config.level0_file_num_compaction_trigger > 0) {
    o.level0_file_num_compaction_trigger = config.level0_file_num_compaction_trigger;
  }
  if (config.level0_slowdown_writes_trigger > 0) {
    o.level0_slowdown_writes_trigger = config.level0_slowdown_writes_trigger;
  }
  if (config.level0_stop_writes_trigger > 0) {
    o.level0_stop_writes_trigger = config.level0_stop_writes_trigger;
  }
  if (config.target_file_size_base > 0) {
    o.target_file_size_base = static_cast<uint64_t>(config.target_file_size_base);
    o.target_file_size_multiplier = 2;
  }
  o.max_bytes_for_level_base = config.max_bytes_for_level_base > 0
                                   ? static_cast<uint64_t>(config.max_bytes_for_level_base)
                                   : kMaxBytesForLevelBase;
  if (config.manifest_preallocation_size > 0) {
    o.manifest_preallocation_size = static_cast<size_t>(config.manifest_preallocation_size);
  }
  if (config.max_manifest_file_size > 0) {
    o.max_manifest_file_size = static_cast<uint64_t>(config.max_manifest_file_size);
  }
  o.info_log = NewRocksLogger();
  o.max_bytes_for_level_multiplier = 10.0;
  if (config.max_background_jobs > 0) o.max_background_jobs = config.max_background_jobs;
  o.optimize_filters_for_hits = true;
  o.level_compaction_dynamic_level_bytes = true;
  o.advise_random_on_open = true;
  o.allow_concurrent_memtable_write = true;
  o.enable_write_thread_adaptive_yield = true;
  o.enable_pipelined_write = true;
  o.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
  o.wal_bytes_per_sync = kBytesPerSync;
  o.bytes_per_sync = kBytesPerSync;
  // RocksDB dumps statistics every 600 s by default; without them asked for, no dump at all.
  if (config.enable_statistics) {
    o.statistics = rocksdb::CreateDBStatistics();
    o.stats_dump_period_sec = kStatsDumpPeriodSec;
  } else {
    o.stats_dump_period_sec = 0;
  }
  if (merge_operator) o.merge_operator = std::move(merge_operator);
  return o;
}

void LogConfiguration(const RocksDBConfig& config) {
  kav::log::Info("RocksDB configuration initialized",
                 {{"block_cache_size_gb", config.block_cache_size >> 30},
                  {"write_buffer_size_mb", config.write_buffer_size >> 20},
                  {"max_write_buffers", config.max_write_buffer_number},
                  {"db_write_buffer_size_mb", config.db_write_buffer_size >> 20},
                  {"block_size_kb", config.block_size >> 10},
                  {"bloom_bits_per_key", config.bloom_bits_per_key},
                  {"target_file_size_mb", config.target_file_size_base >> 20},
                  {"max_background_jobs", config.max_background_jobs},
                  {"l0_compaction_trigger", config.level0_file_num_compaction_trigger}});
}

rocksdb::ReadOptions CreateReadOptions(bool prefix_seek, bool cache_blocks) {
  rocksdb::ReadOptions r;
  if (prefix_seek) {
    r.prefix_same_as_start = true;
    r.total_order_seek = false;
  }
  r.fill_cache = cache_blocks;
  return r;
}

kav::Error FromRocksDB(const rocksdb::Status& status) {
  return kav::Error::WithPayload(status.ToString(),
                                 RocksDBStatus{status.code(), status.subcode(), status.severity()});
}

namespace {

// RocksDB comes uninstrumented: ThreadSanitizer cannot see how its write groups hand one writer's
// batch to another, and reports the copies as races. Its writes are therefore left out of race
// detection (synchronisation is still tracked); only RocksDB's own code runs inside them.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
struct UninstrumentedWrite {
  UninstrumentedWrite() { __tsan_ignore_thread_begin(); }
  ~UninstrumentedWrite() { __tsan_ignore_thread_end(); }
};
#else
struct UninstrumentedWrite {};
#endif

kav::Result<void> ToResult(const rocksdb::Status& s) {
  if (!s.ok()) return kav::Fail(FromRocksDB(s));
  return {};
}
}  // namespace

std::string MetadataDirectory(std::string_view disk_path) { return std::string(disk_path) + "/rocksdb"; }

kav::Result<std::unique_ptr<MetaDB>> NewMetaDB(std::string_view disk_path, int32_t ttl_seconds,
                                               std::shared_ptr<rocksdb::MergeOperator> merge_operator,
                                               const std::optional<RocksDBConfig>& config) {
  kav::log::Info("creating isolated metadata DB instance with custom configuration",
                 {{"diskPath", disk_path}, {"ttl", ttl_seconds}});
  const RocksDBConfig cfg = config.value_or(DefaultRocksDBConfig());
  LogConfiguration(cfg);
  const rocksdb::Options options = CreateOptions(cfg, std::move(merge_operator));
  const std::string path = MetadataDirectory(disk_path);
  // RocksDB lists its directory before it creates it, and logs the failed listing at error level
  // on every fresh data directory. The data directory itself must exist already.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return kav::Fail(kav::Error::FromErrno(errno, "mkdir " + path));
  }
  rocksdb::DBWithTTL* raw = nullptr;
  const rocksdb::Status s = rocksdb::DBWithTTL::Open(options, path, &raw, ttl_seconds);
  std::unique_ptr<rocksdb::DBWithTTL> db(raw);  // owned before anything can return
  if (!s.ok()) return kav::Fail(FromRocksDB(s));
  RemoveUnfinishedOptionsFiles(path);
  kav::log::Info("isolated metadata DB instance created with custom configuration");
  return std::unique_ptr<MetaDB>(new MetaDB(std::move(db)));
}

// Every call below holds a gate ticket for as long as it uses the handle; Close drains the gate
// before it resets the handle.

kav::Result<std::optional<std::string>> MetaDB::Get(std::string_view key,
                                                    const rocksdb::ReadOptions& options) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  std::string value;
  const rocksdb::Status s = handle_->Get(options, ToSlice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return kav::Fail(FromRocksDB(s));
  return std::optional<std::string>(std::move(value));
}

kav::Result<void> MetaDB::Put(std::string_view key, std::string_view value) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  return WriteResuming([&] { return handle_->Put(rocksdb::WriteOptions(), ToSlice(key), ToSlice(value)); });
}

kav::Result<void> MetaDB::Delete(std::string_view key) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  return WriteResuming([&] { return handle_->Delete(rocksdb::WriteOptions(), ToSlice(key)); });
}

kav::Result<void> MetaDB::Merge(std::string_view key, std::string_view operand) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  return WriteResuming([&] { return handle_->Merge(rocksdb::WriteOptions(), ToSlice(key), ToSlice(operand)); });
}

kav::Result<void> MetaDB::Write(rocksdb::WriteBatch& batch) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  return WriteResuming([&] { return handle_->Write(rocksdb::WriteOptions(), &batch); });
}

kav::Result<void> MetaDB::WriteResuming(const std::function<rocksdb::Status()>& write) {
  rocksdb::Status s;
  {
    [[maybe_unused]] UninstrumentedWrite uninstrumented;
    s = write();
  }
  // A write refused for a background error carries that error's severity; one that failed on its
  // own (its log could not be appended) has none, and was not applied either.
  if (s.ok() || s.severity() == rocksdb::Status::Severity::kNoError || !Resume()) return ToResult(s);
  [[maybe_unused]] UninstrumentedWrite uninstrumented;
  return ToResult(write());
}

bool MetaDB::Resume() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t next = next_resume_.load();
  const int64_t after = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kResumeEvery).count();
  if (now < next || !next_resume_.compare_exchange_strong(next, after)) return false;
  // The TTL wrapper does not pass Resume on (it answers "not implemented"): the database under it does.
  const rocksdb::Status s = handle_->GetRootDB()->Resume();
  if (s.IsBusy()) return false;  // RocksDB's own recovery runs: it resumes once the volume has room
  if (!s.ok()) {
    kav::log::Warn("metadata DB: writes stay stopped after a background error", {{"error", s.ToString()}});
    return false;
  }
  kav::log::Info("metadata DB: writes resumed after a background error");
  return true;
}

kav::Result<MetaIterator> MetaDB::NewIterator(const rocksdb::ReadOptions& options) {
  auto ticket = std::make_unique<GateTicket>(gate_);
  if (!ticket->Admitted()) return kav::Fail(ErrStorageClosed());
  std::unique_ptr<rocksdb::Iterator> iter(handle_->NewIterator(options));
  return MetaIterator(std::move(ticket), std::move(iter));
}

kav::Result<void> MetaDB::SyncLog() {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  return ToResult(handle_->SyncWAL());
}

kav::Result<void> MetaDB::Flush() {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  return ToResult(handle_->Flush(rocksdb::FlushOptions()));
}

kav::Result<void> MetaDB::CompactAll() {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  rocksdb::CompactRangeOptions options;
  options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  return ToResult(handle_->CompactRange(options, nullptr, nullptr));
}

void MetaDB::Close() {
  gate_.CloseAndWait(std::chrono::seconds(5), [] {
    kav::log::Warn("metadata DB: close is waiting for operations still running");
  });
  std::lock_guard lock(close_mu_);
  if (!handle_) return;  // closed before
  const rocksdb::Status s = handle_->Close();
  if (!s.ok()) kav::log::Error("metadata DB: close failed", {{"error", s.ToString()}});
  handle_.reset();
}

}  // namespace quarn::storage
