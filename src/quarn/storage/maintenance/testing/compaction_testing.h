// A fixture for the compactor's and recompactor's tests: the store's components (metadata
// database, segment manager, raw-file manager, deletion queue) in a temporary directory, without a
// store and without any background task, so that each pass or scan runs exactly when the test says.
// The segments may go through a file system that fails chosen calls (SegmentsThroughFaults).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "quarn/storage/maintenance/compaction.h"
#include "quarn/storage/maintenance/deletion.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_manager.h"
#include "records.pb.h"

namespace quarn::storage::testing {

inline uint32_t Crc32Of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

class EngineParts : public ::testing::Test {
 protected:
  static constexpr int64_t kSegmentSize = 1 << 20;

  void SetUp() override {
    auto meta = NewMetaDB(dir_.Path(), 0, NewMultiplexOperator());
    ASSERT_TRUE(meta) << meta.error().What();
    meta_ = std::move(*meta);
    fd_cache_ = FdCache::Create(0);
    auto segments = SegmentManager::NewManager(dir_.Path(), kSegmentSize, fd_cache_);
    ASSERT_TRUE(segments) << segments.error().What();
    segments_ = std::move(*segments);
    auto files = FileManager::Create(dir_.Path(), 64 << 20, fd_cache_);
    ASSERT_TRUE(files) << files.error().What();
    files_ = std::move(*files);
    deletions_ = std::make_unique<DeletionQueue>(
        *meta_, DeletionConfig{100, std::chrono::seconds(1), std::chrono::hours(24)}, clock_);
  }

  void TearDown() override {
    deletions_.reset();
    if (segments_) segments_->Close();
    if (meta_) meta_->Close();
  }

  // Opens the segment manager again over faults_, so that a test can fail the segment calls it
  // names (a sync before a commit, say). Call before any segment is made.
  void SegmentsThroughFaults() {
    segments_->Close();
    auto segments = SegmentManager::NewManager(dir_.Path(), kSegmentSize, fd_cache_, faults_);
    ASSERT_TRUE(segments) << segments.error().What();
    segments_ = std::move(*segments);
  }

  CompactionTargets Targets() {
    return {.meta = *meta_,
            .segments = *segments_,
            .deletions = *deletions_,
            .space = nullptr,
            .purge = nullptr,
            .key_locks = nullptr,
            .under_pressure = nullptr};
  }

  // One compaction pass of worker 0 of 1 (or as given).
  CompactionResult Pass(int worker = 0, int workers = 1) {
    return CompactFiles(Targets(), *kav::Background(), worker, workers);
  }

  // Writes `value` into a raw file and points the key's record at it, with its compaction row
  // (as the store's Put does). Returns the file's path.
  std::string PutRaw(const std::string& key, const std::string& value, int64_t row_time = 0) {
    MemoryReader reader(value);
    auto written = files_->Write(key, reader);
    EXPECT_TRUE(written) << written.error().What();
    if (!written) return "";
    proto::ValueMessage record;
    record.set_value_type(proto::RAW_FILE);
    record.set_raw_file_path(written->path);
    record.set_value_length(written->bytes);
    record.set_checksum(written->crc32);
    EXPECT_TRUE(meta_->Put(MakeMetadataKey(key), record.SerializeAsString()));
    EXPECT_TRUE(
        meta_->Put(MakeCompactionKey(row_time != 0 ? row_time : ++row_time_, key), written->path));
    return written->path;
  }

  // Writes `value` as an entry of `segment` and points the key's record at it.
  int64_t PutSegmentEntry(const std::shared_ptr<Segment>& segment, const std::string& key,
                          const std::string& value) {
    proto::ValueMessage record;
    record.set_value_type(proto::SEGMENT);
    record.set_value_length(static_cast<int64_t>(value.size()));
    record.set_checksum(Crc32Of(value));
    MemoryReader reader(value);
    auto offset = segment->WriteEntry(key, reader, record);
    EXPECT_TRUE(offset) << offset.error().What();
    record.set_segment_path(segment->Path());
    record.set_segment_offset(offset.value_or(0));
    EXPECT_TRUE(meta_->Put(MakeMetadataKey(key), record.SerializeAsString()));
    return offset.value_or(-1);
  }

  std::optional<proto::ValueMessage> Record(const std::string& key) {
    auto stored = meta_->Get(MakeMetadataKey(key));
    EXPECT_TRUE(stored);
    if (!stored || !*stored) return std::nullopt;
    proto::ValueMessage record;
    EXPECT_TRUE(record.ParseFromString(**stored));
    return record;
  }

  std::optional<std::string> Raw(const std::string& key) {
    auto stored = meta_->Get(key);
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }

  // The value a SEGMENT record points at, read through the segment manager as the store does.
  std::string SegmentValue(const std::string& key) {
    std::optional<proto::ValueMessage> record = Record(key);
    if (!record || record->value_type() != proto::SEGMENT) return "<not a segment record>";
    auto stream = segments_->ReadEntry(key, record->segment_path(), record->segment_offset(),
                                       record->value_length());
    if (!stream) return "<" + stream.error().What() + ">";
    auto bytes = ReadAll(**stream);
    return bytes ? *bytes : "<" + bytes.error().What() + ">";
  }

  std::vector<std::string> KeysWithPrefix(std::string_view prefix) {
    std::vector<std::string> keys;
    auto it = meta_->NewIterator(rocksdb::ReadOptions());
    EXPECT_TRUE(it);
    if (!it) return keys;
    for ((*it)->Seek(std::string(prefix)); (*it)->Valid() && (*it)->key().starts_with(prefix);
         (*it)->Next()) {
      keys.push_back((*it)->key().ToString());
    }
    return keys;
  }

  // The paths queued on the deletion queue.
  std::vector<std::string> Queued() {
    std::vector<std::string> paths;
    for (const std::string& row : KeysWithPrefix(kDeletionQueuePrefix)) {
      paths.push_back(ParseDeletionQueueKey(row).value().file_path);
    }
    return paths;
  }

  TempDir dir_;
  kav::FakeClock clock_;
  std::unique_ptr<MetaDB> meta_;
  std::shared_ptr<FdCache> fd_cache_;
  FaultFileSystem faults_;  // before the segment manager, which may write through it
  std::unique_ptr<SegmentManager> segments_;
  std::unique_ptr<FileManager> files_;
  std::unique_ptr<DeletionQueue> deletions_;
  int64_t row_time_ = 1'000'000;
};

}  // namespace quarn::storage::testing
