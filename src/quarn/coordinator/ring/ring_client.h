// The node's local copy of the ring: watches the key "ring" of the replicated store and publishes
// an immutable snapshot of every new descriptor, so that lookups read it without a lock.
//
// Thread-safe. Snapshot() and Health() never block. Start blocks on one read of the store; Stop
// joins the watch task. The store must outlive the client.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "quarn/coordinator/kv/client.h"
#include "quarn/coordinator/ring/config.h"
#include "quarn/coordinator/ring/snapshot.h"
#include "quarn/coordinator/ring/snapshot_cell.h"

namespace quarn::ring {

class RingClient {
 public:
  RingClient(RingConfig cfg, kv::Client& kv, std::string key, const kav::Clock& clock);
  RingClient(const RingClient&) = delete;
  RingClient& operator=(const RingClient&) = delete;
  ~RingClient() { Stop(); }

  // Publishes the descriptor the store holds now, then follows its changes on a task of its own.
  kav::Result<void> Start(const kav::Context& ctx);
  // Ends the watch and joins it. Idempotent. The last snapshot stays readable.
  void Stop();

  // The latest snapshot (an empty ring before the first descriptor).
  std::shared_ptr<const RingSnapshot> Snapshot() const { return snapshot_.Load(); }
  // The health rule at this moment, for the snapshot's lookups.
  Health HealthNow() const { return {clock_.Now(), cfg_.heartbeat_timeout, kForgetPeriod}; }
  const RingConfig& Settings() const { return cfg_; }

  // Publishes the snapshot of `value` (a ring descriptor or nullptr). One caller at a time (the
  // watch task, or Start before it runs).
  void Publish(const kv::ValuePtr& value);

 private:
  const RingConfig cfg_;
  kv::Client& kv_;
  const std::string key_;
  const kav::Clock& clock_;
  SnapshotCell<RingSnapshot> snapshot_;
  kav::TaskGroup tasks_;  // last: joined before the members its task uses go
};

}  // namespace quarn::ring
