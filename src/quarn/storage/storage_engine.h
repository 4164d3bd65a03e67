// The engine behind a Storage (storage.h): its components, their set-up and shutdown, and the
// operations the public API forwards to. Internal to the store: only storage*.cc, listing.cc and
// tests (through testing/storage_internals.h) include it.
//
// Every record change goes through the record store (maintenance/record_store.h), which holds the
// per-key stripes and applies what a committed change implies; the cleaner and the access updater
// use the same record store, never the engine. Thread-safety, blocking and lifetime are those
// stated in storage.h; the components live as long as the engine and fail their calls after Close.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "quarn/storage/io/disk_space.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/io/scratch_space.h"
#include "quarn/storage/io/storage_readers.h"
#include "quarn/storage/maintenance/access_updater.h"
#include "quarn/storage/maintenance/cleaner.h"
#include "quarn/storage/maintenance/compactor.h"
#include "quarn/storage/maintenance/deletion.h"
#include "quarn/storage/maintenance/disk_budget.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/maintenance/space_freed.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/meta/storage_gate.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/storage_config.h"
#include "records.pb.h"

namespace quarn::storage {

class OperationMetrics;

class StorageEngine {
 public:
  // Config already filled with its defaults, its data directory created. `clock` must outlive the
  // engine.
  StorageEngine(StorageConfig config, kav::Clock& clock);
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;
  ~StorageEngine();

  // The set-up steps after the directory exists; each failure is returned as the store's error.
  kav::Result<void> Open();
  void Close();

  // Whether a put replaces what the key holds whatever it is, or not a live value of the same
  // length that sorts after the new one (Storage::PutMarker).
  enum class Replace { kAlways, kUnlessLater };
  kav::Result<void> Put(std::string_view key, Reader& value, int64_t ttl_seconds,
                        Replace replace = Replace::kAlways);
  kav::Result<std::unique_ptr<Reader>> Get(std::string_view key, int64_t start,
                                           std::optional<int64_t> end);
  kav::Result<common::LinkedValues> GetLinked(std::string_view key, common::LinkedKeys& next);
  kav::Result<void> DeleteKey(std::string_view key);
  kav::Result<ListPage<std::string>> ListKeysWithPagination(std::string_view prefix,
                                                            std::string_view start_key, int limit);
  kav::Result<ListPage<KeyValue>> ListKeyValuesWithPagination(std::string_view prefix,
                                                              std::string_view start_key,
                                                              int limit);
  int64_t DiskFootprint() const { return budget_->Footprint(); }

  kav::Clock& GetClock() const { return clock_; }
  const StorageConfig& Config() const { return config_; }

  // The components, for tests (testing/storage_internals.h). Valid for the life of the engine.
  MetaDB& Meta() const { return *meta_; }
  FileManager& Files() const { return *file_manager_; }
  DeletionQueue& Deletions() const { return *deletion_queue_; }
  SegmentManager& Segments() const { return *segment_manager_; }
  RecordStore& Records() const { return *records_; }
  Cleaner& GetCleaner() const { return *cleaner_; }
  DiskBudget& Budget() const { return *budget_; }
  const std::shared_ptr<ScratchSpace>& Scratch() const { return scratch_; }

 private:
  // The failure of a put whose value is longer than the disk budget takes (DiskBudget::MaxValue).
  kav::Result<void> RefuseOverBudget(std::string_view key, OperationMetrics& metrics);
  bool Expired(const proto::ValueMessage& record) const;
  // Get's work under the caller's recorder (storage_ops.cc).
  kav::Result<std::unique_ptr<Reader>> OpenRange(std::string_view key, int64_t start,
                                                 std::optional<int64_t> end,
                                                 OperationMetrics& metrics);
  // Whether a decoded record holds a value a read may serve: false when it expired (a miss), an
  // error when its type or length cannot be (corruption). Labels `metrics` with its type.
  kav::Result<bool> CheckReadable(std::string_view key, const proto::ValueMessage& record,
                                  OperationMetrics& metrics) const;
  // One value of a linked read, read whole (storage_whole_reads.cc).
  kav::Result<std::optional<common::ValueBytes>> ReadValueWhole(std::string_view key);
  // Writes the record (and, for a raw value, its compaction row and, with a disk budget, its
  // access entry) in one change of the key's record; the record it replaced is released once
  // that change is committed.
  // With Replace::kUnlessLater a live inline value of the same length that sorts after the new
  // one stays, and nothing is written.
  kav::Result<void> CommitRecord(std::string_view key, const proto::ValueMessage& record,
                                 const std::string& encoded, const RawFileWrite* raw,
                                 kav::Clock::TimePoint now, Replace replace);
  // Opens `window` of a live record's value; the record's inline bytes are moved into the stream.
  kav::Result<std::unique_ptr<Reader>> OpenValue(std::string_view key, proto::ValueMessage& record,
                                                 ValueWindow window);
  // The scan behind both listings: visits each live record under `prefix` after `start_key` (a
  // null record for one that does not decode), making one entry of each. `label_types` labels the
  // metrics with the type of the records met.
  template <typename Entry, typename Visit>
  kav::Result<ListPage<Entry>> ScanRecords(std::string_view operation, std::string_view op_name,
                                           std::string_view prefix, std::string_view start_key,
                                           int limit, bool label_types, Visit visit);
  // What a put that waits for room asks for: eviction and the reclaiming of dead segment bytes.
  void AskForRoom() {
    cleaner_->Kick();
    RequestReclaim();
  }
  // Asks the recompactor to reclaim dead segment bytes now (the store is short of room).
  void RequestReclaim() {
    if (compactor_) compactor_->RequestReclaim();
  }
  // Removes a raw file that no record names (its record's batch failed).
  void RemoveUnreferencedFile(const std::string& path);

  StorageConfig config_;
  kav::Clock& clock_;
  OperationGate gate_;
  std::mutex close_mu_;  // serialises Close calls
  // Notified whenever bytes on disk were freed; held puts wait on it. Before the components,
  // which notify it from their tasks.
  SpaceFreed freed_;

  // Components in the order of their start; destroyed (after Close) in reverse.
  std::shared_ptr<DiskSpace> disk_space_;
  std::shared_ptr<ScratchSpace> scratch_;  // shared with whoever keeps bytes in it
  std::unique_ptr<MetaDB> meta_;
  std::shared_ptr<FdCache> fd_cache_;
  std::unique_ptr<SegmentManager> segment_manager_;
  std::unique_ptr<FileManager> file_manager_;
  std::unique_ptr<DeletionQueue> deletion_queue_;
  std::unique_ptr<RecordStore> records_;
  std::unique_ptr<DiskBudget> budget_;
  std::unique_ptr<Compactor> compactor_;
  std::unique_ptr<Cleaner> cleaner_;
  std::unique_ptr<AccessUpdater> access_updater_;
};

}  // namespace quarn::storage
