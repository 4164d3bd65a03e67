/*
 * Checks the metadata database against real RocksDB directories made in temporary folders. Records
 * written through MetaDB must come back byte for byte after a reopen, and the bytes on disk must
 * carry the time-to-live timestamp suffix. The persisted options file must show the default
 * tuning, and opening must log no warning or error. After Close every call must fail, and Close
 * must wait for live iterators. A second group traces the two sizing helpers through worked
 * volumes and budgets.
 */
#include "quarn/storage/meta/metadata.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "base/error.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/utils.h"
#include "records.pb.h"
#include "support/log_capture.h"

namespace quarn::storage {
namespace {

using proto::ValueMessage;
using testing::TempDir;

// Opens with the multiplex merge operator and a one-hour TTL unless told otherwise. A failed open
// records a non-fatal failure and returns null, so each caller must ASSERT_TRUE on the result
// before using it.
std::unique_ptr<MetaDB> Open(const TempDir& dir, int32_t ttl = 3600) {
  auto db = NewMetaDB(dir.Path(), ttl, NewMultiplexOperator());
  EXPECT_TRUE(db) << db.error().What();
  return db ? std::move(*db) : nullptr;
}

// Drops the value of a Result and passes its error through unchanged, so Get's result can sit in
// one array with the Result<void> of the writes.
template <typename T>
kav::Result<void> StatusOf(const kav::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Builds one record of each value type. The inline data holds an embedded NUL and a 0xff byte, so
// it is built with an explicit length of 5; the constructor would otherwise stop at the NUL. The
// segment offset needs more than 32 bits, so the round trip covers a 64-bit field.
std::vector<std::pair<std::string, ValueMessage>> SampleRecords() {
  ValueMessage inline_record;
  inline_record.set_value_type(proto::INLINE);
  inline_record.set_data(std::string("v\0al\xff", 5));
  inline_record.set_value_length(5);
  inline_record.set_expiry(1700000000);
  ValueMessage raw;
  raw.set_value_type(proto::RAW_FILE);
  raw.set_raw_file_path("/d/files/ab/cdef");
  raw.set_value_length(1 << 20);
  raw.set_checksum(0xcbf43926);
  ValueMessage segment;
  segment.set_value_type(proto::SEGMENT);
  segment.set_segment_path("/d/segments/seg-7");
  segment.set_segment_offset(123456789012);
  segment.set_value_length(70000);
  segment.set_checksum(7);
  segment.set_expiry(1);
  return {{MakeMetadataKey("meta|b|inline"), inline_record},
          {MakeMetadataKey("meta|b|raw"), raw},
          {MakeMetadataKey("meta|b|seg"), segment}};
}

TEST(MetaDB, RecordsSurviveCloseAndReopenByteExact) {
  TempDir dir;
  auto records = SampleRecords();
  {
    // The inner scope ends this handle before the second Open. The reopen could not take the
    // database lock while it lived (see OpenFailsWithTheDatabaseError).
    auto db = Open(dir);
    ASSERT_TRUE(db);
    for (const auto& [key, record] : records) ASSERT_TRUE(db->Put(key, record.SerializeAsString()));
    db->Close();
  }
  auto db = Open(dir);
  ASSERT_TRUE(db);
  for (const auto& [key, record] : records) {
    SCOPED_TRACE(key);
    auto bytes = db->Get(key);
    ASSERT_TRUE(bytes && bytes->has_value());
    EXPECT_EQ(**bytes, record.SerializeAsString());
    // Checks the decoding path as well as the raw bytes. The two records are compared by their
    // serialised bytes, not field by field.
    auto decoded = GetMetadata(*db, key);
    ASSERT_TRUE(decoded) << decoded.error().What();
    EXPECT_EQ(decoded->SerializeAsString(), record.SerializeAsString());
  }
}

// Writes go through the time-to-live handle: the stored bytes carry its 4-byte timestamp suffix.
TEST(MetaDB, StoredValuesCarryTheTimestampSuffix) {
  TempDir dir;
  // Taken before the write, so it is a lower bound for the stored timestamp. The 600 s upper
  // margin allows for a slow run.
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  {
    auto db = Open(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("k", "value"));
    rocksdb::WriteBatch batch;
    batch.Put("b", "batched");
    ASSERT_TRUE(db->Write(batch));
  }
  // Opens the directory with plain RocksDB, read-only, so the TTL layer does not strip the suffix.
  // Both the Put and the batched write must show it.
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options;
  options.merge_operator = NewMultiplexOperator();
  ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(options, dir.Join("rocksdb"), &raw).ok());
  std::unique_ptr<rocksdb::DB> base(raw);
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"k", "value"},
                                   {"b", "batched"}}) {
    SCOPED_TRACE(key);
    std::string stored;
    ASSERT_TRUE(base->Get(rocksdb::ReadOptions(), key, &stored).ok());
    ASSERT_EQ(stored.size(), value.size() + 4);
    EXPECT_EQ(stored.substr(0, value.size()), value);
    uint32_t ts = 0;
    // Reads the four suffix bytes little-endian: byte i is shifted by 8*i, so the bytes 01 00 00
    // 00 would give 1.
    for (int i = 0; i < 4; ++i) {
      ts |= static_cast<uint32_t>(static_cast<uint8_t>(stored[value.size() + i])) << (8 * i);
    }
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, before + 600);
  }
}

// Picks the greatest OPTIONS- name; with zero-padded numbers that is the newest, e.g.
// OPTIONS-000007 over OPTIONS-000005. With no such file, newest stays empty, the path names the
// directory itself, and no text comes back, so every expected line fails.
std::string ReadOptionsFile(const std::string& db_dir) {
  std::string newest;
  for (const auto& e : std::filesystem::directory_iterator(db_dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("OPTIONS-") && name > newest) newest = name;
  }
  std::ifstream in(std::filesystem::path(db_dir) / newest);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MetaDB, OptionsFileShowsTheTuning) {
  TempDir dir;
  auto db = Open(dir);
  ASSERT_TRUE(db);
  const std::string options = ReadOptionsFile(dir.Join("rocksdb"));
  // These are the defaults as RocksDB writes them: 402653184 is 6 x 64 MiB of memtables, 67108864
  // is 64 MiB and 201326592 is 192 MiB.
  const char* want[] = {
      "create_if_missing=true",
      "max_background_jobs=8",
      "db_write_buffer_size=402653184",
      "write_buffer_size=67108864",
      "max_write_buffer_number=6",
      "min_write_buffer_number_to_merge=2",
      "arena_block_size=2097152",
      "level0_file_num_compaction_trigger=3",
      "level0_slowdown_writes_trigger=10",
      "level0_stop_writes_trigger=20",
      "target_file_size_base=67108864",
      "target_file_size_multiplier=2",
      "max_bytes_for_level_base=201326592",
      "max_bytes_for_level_multiplier=10.000000",
      "optimize_filters_for_hits=true",
      "level_compaction_dynamic_level_bytes=true",
      "advise_random_on_open=true",
      "allow_concurrent_memtable_write=true",
      "enable_write_thread_adaptive_yield=true",
      "enable_pipelined_write=true",
      "wal_recovery_mode=kPointInTimeRecovery",
      "wal_bytes_per_sync=524288",
      "bytes_per_sync=524288",
      "stats_dump_period_sec=600",
      "merge_operator={id=TtlMergeOperator;user_operator=quarn.multiplex;}",
      "block_size=16384",
      "block_restart_interval=4",
      "cache_index_and_filter_blocks=true",
      "cache_index_and_filter_blocks_with_high_priority=true",
      "pin_l0_filter_and_index_blocks_in_cache=true",
      "pin_top_level_index_and_filter=true",
      "filter_policy=bloomfilter:12:false",
      "whole_key_filtering=false",
      "optimize_filters_for_memory=true",
      "partition_filters=true",
      "index_type=kTwoLevelIndexSearch",
      "metadata_block_size=4096",
      "no_block_cache=false",
  };
  for (const char* line : want) {
    SCOPED_TRACE(line);
    // The two-space indent and the newline anchor each setting to a whole line. Without them,
    // write_buffer_size would also match inside db_write_buffer_size.
    EXPECT_NE(options.find(std::string("  ") + line + "\n"), std::string::npos);
  }
}

// An operator reads a warning or an error at start-up as a fault: a fresh directory and every
// reopen log neither, and each open leaves its options in a finished OPTIONS file (also removing
// the unfinished ones that earlier versions left at every open).
TEST(MetaDB, OpensQuietlyAndPersistsItsOptions) {
  // All three rounds share one directory, so the second and third are reopens. The third first
  // plants an unfinished .dbtmp options file, which the open must remove.
  TempDir dir;
  const std::filesystem::path db_dir = dir.Join("rocksdb");
  auto options_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(db_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("OPTIONS-")) names.push_back(name);
    }
    return names;
  };
  for (const char* round : {"fresh directory", "reopen", "reopen over an unfinished options file"}) {
    SCOPED_TRACE(round);
    if (std::string_view(round).ends_with("file")) {
      std::ofstream(db_dir / "OPTIONS-000003.dbtmp") << "left by an earlier version";
    }
    // A fresh capture each round keeps the logs of earlier rounds out of the check. It matches the
    // level field of the JSON log lines.
    kav::testing::LogCapture logs;
    ASSERT_TRUE(Open(dir));
    for (const char* level : {"\"level\":\"warn\"", "\"level\":\"error\""}) {
      EXPECT_FALSE(logs.Contains(level)) << logs.All();
    }
    const std::vector<std::string> names = options_files();
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".dbtmp")) << name;
  }
}

// The default cache is 1 GiB (1 << 30), and an explicit 8 MiB is taken as given. Statistics are on
// by default; with them off, the dump period is 0.
TEST(MetaDB, BlockCacheHasTheConfiguredCapacity) {
  RocksDBConfig cfg = DefaultRocksDBConfig();
  auto table = CreateBlockBasedTableOptions(cfg);
  ASSERT_TRUE(table.block_cache);
  EXPECT_EQ(table.block_cache->GetCapacity(), size_t{1} << 30);
  cfg.block_cache_size = 8 << 20;
  EXPECT_EQ(CreateBlockBasedTableOptions(cfg).block_cache->GetCapacity(), size_t{8} << 20);
  EXPECT_TRUE(CreateOptions(DefaultRocksDBConfig(), nullptr).statistics);
  cfg.enable_statistics = false;
  EXPECT_EQ(CreateOptions(cfg, nullptr).stats_dump_period_sec, 0u);
}

// A prefix scan gives up total-order seeking and does not fill the block cache. A point read does
// fill it.
TEST(MetaDB, ReadOptions) {
  const rocksdb::ReadOptions scan = CreateReadOptions(true, false);
  EXPECT_TRUE(scan.prefix_same_as_start);
  EXPECT_FALSE(scan.total_order_seek);
  EXPECT_FALSE(scan.fill_cache);
  const rocksdb::ReadOptions point = CreateReadOptions(false, true);
  EXPECT_FALSE(point.prefix_same_as_start);
  EXPECT_TRUE(point.fill_cache);
}

TEST(MetaDB, OpenFailsWithTheDatabaseError) {
  TempDir dir;
  auto first = Open(dir);
  ASSERT_TRUE(first);
  // Fails because the first handle still holds the directory's lock. The error carries a
  // RocksDBStatus payload with kIOError, and its text mentions the lock.
  auto second = NewMetaDB(dir.Path(), 3600, NewMultiplexOperator());  // the lock is held
  ASSERT_FALSE(second);
  const RocksDBStatus* status = kav::As<RocksDBStatus>(second.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, rocksdb::Status::kIOError);
  EXPECT_NE(second.error().What().find("lock"), std::string::npos) << second.error().What();

  // A data directory that does not exist fails to open as well.
  auto missing = NewMetaDB(dir.Join("no/such/dir"), 3600, NewMultiplexOperator());
  EXPECT_FALSE(missing);
}

TEST(MetaDB, CallsAfterCloseFailWithStorageClosed) {
  TempDir dir;
  auto db = Open(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("k", "v"));
  db->Close();
  db->Close();  // idempotent
  rocksdb::WriteBatch batch;
  batch.Put("x", "y");
  // Each call, reads and writes alike, must fail with ErrStorageClosed and the text "storage
  // closed".
  const kav::Result<void> results[] = {
      StatusOf(db->Get("k")), db->Put("k", "v"), db->Delete("k"),  db->Merge("k", "v"),
      db->Write(batch),       db->Flush(),       db->CompactAll(),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(kav::Is(r.error(), ErrStorageClosed()));
    EXPECT_EQ(r.error().What(), "storage closed");
  }
  auto iter = db->NewIterator(CreateReadOptions(true, false));
  ASSERT_FALSE(iter);
  EXPECT_TRUE(kav::Is(iter.error(), ErrStorageClosed()));
  // The record decoder reads through Get, so it reports the same closed error.
  auto record = GetMetadata(*db, MakeMetadataKey("k"));
  ASSERT_FALSE(record);
  EXPECT_TRUE(kav::Is(record.error(), ErrStorageClosed()));
}

// An iterator keeps the database open: Close on another thread returns only after it is gone,
// and the iterator stays usable until then.
TEST(MetaDB, CloseWaitsForLiveIterators) {
  TempDir dir;
  auto db = Open(dir);
  ASSERT_TRUE(db);
  // Three deletion-queue keys share kDeletionQueuePrefix, so the prefix scan below must see
  // exactly three rows.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Put(MakeDeletionQueueKey(i, "p"), "\x01"));
  auto iter = db->NewIterator(CreateReadOptions(true, false));
  ASSERT_TRUE(iter);
  // This Close blocks in the gate while the iterator holds its ticket. Meanwhile the scan on this
  // thread still reads every row with an ok status.
  std::thread closer([&] { db->Close(); });
  int rows = 0;
  for ((*iter)->Seek(kDeletionQueuePrefix); (*iter)->Valid(); (*iter)->Next()) ++rows;
  EXPECT_EQ(rows, 3);
  EXPECT_TRUE((*iter)->status().ok());
  { auto done = std::move(*iter); }  // releases the database
  closer.join();
  EXPECT_FALSE(db->Put("k", "v"));
}

}  // namespace
}  // namespace quarn::storage

namespace quarn::storage {
namespace {

// The write-ahead log is preallocated by memtable size: on a small volume the database's own
// files must stay a small share of it.
TEST(SizedForVolume, ShrinksTheDatabaseFilesOnSmallVolumesOnly) {
  // On a 64 MiB volume the memtables, table files and manifest limit drop to 1 MiB each, and the
  // total memtable budget to at most 8 MiB. A 1 TiB volume is above the 8 GiB threshold, so the
  // defaults stay.
  const RocksDBConfig defaults = DefaultRocksDBConfig();
  const RocksDBConfig small = SizedForVolume(defaults, 64LL << 20);
  EXPECT_EQ(small.write_buffer_size, 1 << 20);
  EXPECT_LE(small.db_write_buffer_size, 8LL << 20);
  EXPECT_EQ(small.target_file_size_base, 1 << 20);
  EXPECT_EQ(small.max_manifest_file_size, 1 << 20);
  const RocksDBConfig large = SizedForVolume(defaults, 1LL << 40);
  EXPECT_EQ(large.write_buffer_size, defaults.write_buffer_size);
  EXPECT_EQ(large.db_write_buffer_size, defaults.db_write_buffer_size);
  EXPECT_EQ(large.target_file_size_base, defaults.target_file_size_base);
}

// The write-ahead log holds what the memtables have not flushed: with a disk budget they (and
// so the log and its preallocation) are a small share of it, whatever the volume.
TEST(SizedForBudget, BoundsTheMemtablesByTheBudget) {
  const RocksDBConfig defaults = DefaultRocksDBConfig();
  struct Case {
    int64_t budget;
    int write_buffer;
  };
  // Each memtable is budget/64, at least 256 KiB and at most the default 64 MiB. That gives 8
  // MiB/64 = 128 KiB, raised to 256 KiB; 64 MiB/64 = 1 MiB; 1 GiB/64 = 16 MiB; 1 TiB/64 = 16 GiB,
  // capped at 64 MiB.
  const Case cases[] = {{8LL << 20, 256 << 10}, {64LL << 20, 1 << 20}, {1LL << 30, 16 << 20}, {1LL << 40, 64 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const RocksDBConfig sized = SizedForBudget(defaults, c.budget);
    EXPECT_EQ(sized.write_buffer_size, c.write_buffer);
    EXPECT_LE(sized.max_write_buffer_number, 4);
    // Each memtable is flushed on its own, so at most four of them bound the unflushed log.
    EXPECT_EQ(sized.min_write_buffer_number_to_merge, 1);
    EXPECT_LE(sized.db_write_buffer_size, 4LL * c.write_buffer);
    EXPECT_LE(sized.target_file_size_base, c.write_buffer);
    EXPECT_LE(sized.max_manifest_file_size, std::max<int64_t>(c.budget / 64, 256 << 10));
    // The manifest preallocation is bounded by budget/1024 with a 64 KiB floor. For example, 8
    // MiB/1024 = 8 KiB is raised to 64 KiB.
    EXPECT_LE(sized.manifest_preallocation_size, std::max<int64_t>(c.budget / 1024, 64 << 10));
  }
  // A budget of 0 means no budget, and the settings stay as given.
  const RocksDBConfig none = SizedForBudget(defaults, 0);
  EXPECT_EQ(none.write_buffer_size, defaults.write_buffer_size);
  EXPECT_EQ(none.max_write_buffer_number, defaults.max_write_buffer_number);
  // Never above what the volume allowed.
  const RocksDBConfig small_volume = SizedForBudget(SizedForVolume(defaults, 64LL << 20), 1LL << 40);
  EXPECT_EQ(small_volume.write_buffer_size, 1 << 20);
}

}  // namespace
}  // namespace quarn::storage
