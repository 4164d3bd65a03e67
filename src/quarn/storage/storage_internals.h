// The engine's components behind a Storage, for tests of the engine only.
//
// storage.h keeps them private so that callers outside the engine go through Put, Get, DeleteKey
// and the listings; a test that must look at the metadata database, the raw files, the segments,
// the deletion queue or the cleaner, or hold a key's stripe, goes through this view instead.
// Thread-safety and lifetime are those of the Storage accessors: references stay valid for the
// life of the store. The view holds a reference and must not outlive the store.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/storage/storage.h"

namespace quarn::storage {

class StorageInternals {
 public:
  explicit StorageInternals(Storage& storage) : storage_(storage) {}

  MetaDB& Meta() const { return storage_.Meta(); }
  FileManager& Files() const { return storage_.Files(); }
  DeletionQueue& Deletions() const { return storage_.Deletions(); }
  SegmentManager& Segments() const { return storage_.Segments(); }
  Cleaner& GetCleaner() const { return storage_.GetCleaner(); }
  [[nodiscard]] std::unique_lock<std::mutex> LockKey(std::string_view key) const {
    return storage_.LockKey(key);
  }
  [[nodiscard]] std::vector<std::unique_lock<std::mutex>> LockKeys(
      std::span<const std::string> keys) const {
    return storage_.LockKeys(keys);
  }

 private:
  Storage& storage_;
};

}  // namespace quarn::storage
