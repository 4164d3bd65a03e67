// Striped per-key mutexes of the store.
//
// A writer of a key's record (Put, DeleteKey, and the cleaner's sweep and eviction) reads the old
// record and writes the new one under the key's stripe, so two writers of one key cannot both see
// the same old record: the running total is adjusted once per replaced record and no replaced raw
// file escapes the deletion queue. Keys that share a stripe merely serialise.
// Thread-safe. Lock blocks while another holder of the same stripe works; never hold two stripes.
#pragma once

#include <array>
#include <mutex>
#include <string_view>

namespace quarn::storage {

class KeyLocks {
 public:
  static constexpr size_t kStripes = 1024;

  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;

  // Holds the stripe of `key` until the returned guard is destroyed.
  [[nodiscard]] std::unique_lock<std::mutex> Lock(std::string_view key);

 private:
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace quarn::storage
