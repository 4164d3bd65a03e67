// The ring epoch: a 64-bit fingerprint of the ring's membership (who is in it, in which state, with
// how many tokens). It changes whenever that membership does and not on heartbeats or address
// changes; it can take an earlier value again. It is reported and logged, never ordered.
// Thread-safe: Epoch is read and written atomically, without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ring.pb.h"

namespace quarn::ring {

// FNV-1a 64 over "<id>:<state number>:<token count>;" of every instance, IDs in bytewise order
// (tombstones left out). 0 for an absent descriptor or one without instances.
uint64_t ComputeRingEpoch(const proto::Desc* desc);

class Epoch {
 public:
  uint64_t Get() const { return version_.load(std::memory_order_acquire); }
  // Stores and returns the epoch of `desc`; returns 0 and keeps the old one for nullptr.
  uint64_t Set(const proto::Desc* desc);

 private:
  std::atomic<uint64_t> version_{0};
};

}  // namespace quarn::ring
