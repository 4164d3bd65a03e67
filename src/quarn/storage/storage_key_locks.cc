/*
 * Locks one of kStripes mutexes, chosen by the key's hash modulo kStripes.
 */
#include "quarn/storage/storage_key_locks.h"

#include "quarn/storage/utils.h"

namespace quarn::storage {

std::unique_lock<std::mutex> KeyLocks::Lock(std::string_view key) {
  return std::unique_lock<std::mutex>(stripes_[HashString(key) % kStripes]);
}

}  // namespace quarn::storage
