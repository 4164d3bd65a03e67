// Striped per-key mutexes of the store, held by its record store (maintenance/record_store.h).
//
// A writer of a key's record (Put, DeleteKey, a purge, the cleaner's sweep and eviction) reads
// the old record and writes the new one under the key's stripe, so two writers of one key cannot
// both see the same old record: the running total is adjusted once per replaced record and no
// replaced raw file escapes the deletion queue. Keys that share a stripe merely serialise.
// Background writers of many keys at once (the access updater, compaction and recompaction
// commits) take all their stripes with LockAll, in ascending stripe order; nobody waits for a
// stripe while holding one taken otherwise, so no two holders can wait for each other.
// Thread-safe. Lock blocks while another holder of the same stripe works.
#pragma once

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::storage {

class KeyLocks {
 public:
  static constexpr size_t kStripes = 1024;

  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;

  // Holds the stripe of `key` until the returned guard is destroyed.
  [[nodiscard]] std::unique_lock<std::mutex> Lock(std::string_view key);
  // Holds the stripes of all `keys` (each once) until the returned guards are destroyed.
  [[nodiscard]] std::vector<std::unique_lock<std::mutex>> LockAll(
      std::span<const std::string> keys);

 private:
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace quarn::storage
