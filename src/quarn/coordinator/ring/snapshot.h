// An immutable view of the ring descriptor, built once per change and then read by any number of
// lookups without a lock: the instances by ID and every token of every instance in ring order.
//
// Thread-safe: a built snapshot never changes. Lookups never block and allocate nothing except
// the lists they return. Pointers handed out point into the snapshot: hold the snapshot's
// shared_ptr while using them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ring.pb.h"

namespace quarn::ring {

using proto::InstanceState;

// Sentinels of the lookups, recognisable with kav::Is.
const kav::Error& ErrEmptyRing();            // "empty ring"
const kav::Error& ErrNoHealthyInstance();    // no instance of the wanted states with a fresh heartbeat
const kav::Error& ErrTooManyUnhealthy();     // a replication set cannot be formed
const kav::Error& ErrInstanceNotFound();     // "instance not found in the ring"

// One instance as the snapshot holds it.
struct InstanceView {
  std::string id;
  std::string addr;
  InstanceState state = proto::PENDING;
  kav::Clock::TimePoint heartbeat;   // whole seconds, as the descriptor records it
  kav::Clock::TimePoint registered;  // whole seconds
  std::vector<uint32_t> tokens;      // ascending, without duplicates
};

// Which instance states a lookup accepts.
enum class LookupOp {
  kWrite,      // ACTIVE only
  kAllStates,  // ACTIVE, JOINING, PENDING and LEAVING
};

// When an instance counts as alive, judged at one moment.
struct Health {
  kav::Clock::TimePoint now;
  std::chrono::milliseconds heartbeat_timeout{60'000};
  std::chrono::milliseconds forget_after{600'000};

  // The last heartbeat is at most `heartbeat_timeout` old (a heartbeat from the future is fresh).
  bool Fresh(const InstanceView& instance) const { return now - instance.heartbeat <= heartbeat_timeout; }
  // The last heartbeat is more than `forget_after` old: the ring acts as if the instance were gone.
  bool Forgotten(const InstanceView& instance) const { return now - instance.heartbeat > forget_after; }
};

class RingSnapshot {
 public:
  // The snapshot of `desc`; an empty ring for nullptr. Tombstoned instances are left out. When
  // `previous` holds the same instances with the same tokens (a heartbeat or a state change), its
  // token index is shared instead of sorted again.
  static std::shared_ptr<const RingSnapshot> Build(const proto::Desc* desc,
                                                   const RingSnapshot* previous = nullptr);

  // The instance that owns `token` for `op`: walking the ring from the first token strictly greater
  // than `token` (wrapping around), the first instance whose state `op` accepts and whose heartbeat
  // is fresh. Where instances share a token, the lower instance ID comes first.
  kav::Result<const InstanceView*> Get(uint32_t token, LookupOp op, const Health& health) const;

  // Every instance with a fresh heartbeat, whatever its state, by ID.
  kav::Result<std::vector<const InstanceView*>> HealthyInstances(const Health& health) const;

  // The instances of a write that spans the whole ring with `replication_factor`: every instance
  // not forgotten, when no more than (replication_factor / 2) of them are unhealthy (not ACTIVE or
  // stale); the healthy ones by ID. With a replication factor of 1 that is all or nothing.
  kav::Result<std::vector<const InstanceView*>> WriteSetForWholeRing(int replication_factor,
                                                                    const Health& health) const;

  // The instance with this ID, or nullptr.
  const InstanceView* Find(std::string_view id) const;

  // Instances by ID, the forgotten ones included.
  const std::vector<InstanceView>& Instances() const { return instances_; }
  // Instances that are not forgotten, whatever their state.
  size_t InstanceCount(const Health& health) const;
  size_t TokenCount() const { return index_->tokens.size(); }
  // Whether this snapshot shares its token index with `other` (for tests).
  bool SharesTokensWith(const RingSnapshot& other) const { return index_ == other.index_; }

 private:
  // Every token of every instance in ring order (ties by instance ID), and the index in
  // `instances_` of the instance that holds it.
  struct TokenIndex {
    std::vector<uint32_t> tokens;
    std::vector<uint32_t> owners;
  };

  RingSnapshot() = default;
  // Whether `other` has the same instance IDs, in the same order, with the same tokens.
  bool SameTokens(const RingSnapshot& other) const;
  void BuildIndex();

  std::vector<InstanceView> instances_;  // by ID
  std::shared_ptr<const TokenIndex> index_;
};

}  // namespace quarn::ring
