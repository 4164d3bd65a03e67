/*
 * Maps each key to one of kStripes mutexes by HashString modulo the stripe count. LockAll locks in
 * ascending stripe order.
 */
#include "quarn/storage/meta/storage_key_locks.h"

#include <algorithm>

#include "quarn/storage/meta/utils.h"

namespace quarn::storage {

std::unique_lock<std::mutex> KeyLocks::Lock(std::string_view key) {
  return std::unique_lock<std::mutex>(stripes_[HashString(key) % kStripes]);
}

std::vector<std::unique_lock<std::mutex>> KeyLocks::LockAll(std::span<const std::string> keys) {
  std::vector<size_t> stripes;
  stripes.reserve(keys.size());
  for (const std::string& key : keys) stripes.push_back(HashString(key) % kStripes);
  std::sort(stripes.begin(), stripes.end());
  // Two keys that land on one stripe would otherwise lock the same std::mutex twice and block
  // their own caller.
  stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(stripes.size());
  for (size_t stripe : stripes) held.emplace_back(stripes_[stripe]);
  return held;
}

}  // namespace quarn::storage
