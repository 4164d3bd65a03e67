/*
 * Computes the ring epoch by hashing a canonical text built from the live instances: their IDs in
 * sorted order, their state numbers and their token counts. Epoch keeps the last computed value in
 * an atomic, so readers on other threads need no lock.
 */
#include "quarn/coordinator/ring/epoch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/fnv.h"

namespace quarn::ring {

uint64_t ComputeRingEpoch(const proto::Desc* desc) {
  if (desc == nullptr) return 0;
  std::vector<const std::string*> ids;
  ids.reserve(desc->instances_size());
  for (const auto& [id, instance] : desc->instances()) {
    // Tombstoned instances are skipped; pointers to the map keys stay valid while the descriptor
    // is not modified.
    if (!instance.removed()) ids.push_back(&id);
  }
  // No live instance gives 0, the same as a null descriptor.
  if (ids.empty()) return 0;
  // Map iteration order is unspecified, so sorting by ID makes equal memberships hash equally.
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string text;
  for (const std::string* id : ids) {
    const proto::InstanceDesc& instance = desc->instances().at(*id);
    text += *id;
    text += ':';
    // Only the state number and token count are included, so heartbeat timestamps and addresses
    // never change the epoch.
    text += std::to_string(static_cast<int>(instance.state()));
    text += ':';
    text += std::to_string(instance.tokens_size());
    text += ';';
  }
  return kav::Fnv1a64(text);
}

uint64_t Epoch::Set(const proto::Desc* desc) {
  // Returns before the store, so a null descriptor leaves the previous epoch readable.
  if (desc == nullptr) return 0;
  const uint64_t epoch = ComputeRingEpoch(desc);
  // Release pairs with the acquire in Get.
  version_.store(epoch, std::memory_order_release);
  return epoch;
}

}  // namespace quarn::ring
