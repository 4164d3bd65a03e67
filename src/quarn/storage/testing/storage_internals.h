// The engine's components behind a Storage, for tests of the engine only.
//
// storage.h keeps them private so that callers outside the engine go through Put, Get, DeleteKey
// and the listings; a test that must look at the metadata database, the raw files, the segments,
// the deletion queue, the record store or the cleaner, or hold a key's stripe, goes through this
// view instead. Thread-safety and lifetime are those of the engine's components: references stay
// valid for the life of the store. The view holds a reference and must not outlive the store.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/storage/storage.h"
#include "quarn/storage/storage_engine.h"

namespace quarn::storage {

class StorageInternals {
 public:
  explicit StorageInternals(Storage& storage) : engine_(*storage.engine_) {}

  MetaDB& Meta() const { return engine_.Meta(); }
  FileManager& Files() const { return engine_.Files(); }
  DeletionQueue& Deletions() const { return engine_.Deletions(); }
  SegmentManager& Segments() const { return engine_.Segments(); }
  RecordStore& Records() const { return engine_.Records(); }
  Cleaner& GetCleaner() const { return engine_.GetCleaner(); }
  DiskBudget& Budget() const { return engine_.Budget(); }
  [[nodiscard]] std::unique_lock<std::mutex> LockKey(std::string_view key) const {
    return Records().Locks().Lock(key);
  }
  [[nodiscard]] std::vector<std::unique_lock<std::mutex>> LockKeys(
      std::span<const std::string> keys) const {
    return Records().Locks().LockAll(keys);
  }

 private:
  StorageEngine& engine_;
};

}  // namespace quarn::storage
