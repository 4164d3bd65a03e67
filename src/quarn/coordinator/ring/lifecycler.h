// The lifecycler of this node's instance in the ring: registers it, heartbeats it, changes its
// state on request and removes it when the node stops.
//
// Every write of the instance (registration, heartbeat, state change, removal) runs on the
// lifecycler's one task, as a compare-and-swap of the ring descriptor, and bumps the instance's
// version. Each heartbeat also drops instances of other nodes whose heartbeat is older than
// kForgetPeriod, so that a node that died without leaving does not stay in the ring for ever.
// The delegate's callbacks run on that task too: a callback must not wait for a state change
// (the change would wait for the callback).
//
// Thread-safe. Start blocks until the instance is registered; ChangeState until the change is
// written; Stop until the task ended (each bounded by its context). The heartbeat period is waited
// in real time, so that Stop ends the wait at once; the times written come from the clock.
// The store, the delegate and the clock must outlive the lifecycler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "quarn/coordinator/kv/client.h"
#include "quarn/coordinator/ring/config.h"
#include "ring.pb.h"

namespace quarn::ring {

class Lifecycler;

// The lifecycler's callbacks, all run on its task.
class LifecyclerDelegate {
 public:
  struct Registration {
    proto::InstanceState state = proto::JOINING;
    std::vector<uint32_t> tokens;  // ascending
  };
  virtual ~LifecyclerDelegate() = default;

  // The state and tokens to register with. `existing` is the instance of this ID in `desc` when
  // `exists`, else a default instance. May run more than once when the descriptor changes under
  // the registration.
  virtual Registration OnRingInstanceRegister(Lifecycler& lifecycler, const proto::Desc& desc,
                                              bool exists, const std::string& id,
                                              const proto::InstanceDesc& existing) = 0;
  // The tokens the instance was registered with.
  virtual void OnRingInstanceTokens(Lifecycler& lifecycler, const std::vector<uint32_t>& tokens) = 0;
  // The lifecycler stops; the instance is still in the ring.
  virtual void OnRingInstanceStopping(Lifecycler& lifecycler) = 0;
  // After every heartbeat, with the descriptor written and this node's instance in it.
  virtual void OnRingInstanceHeartbeat(Lifecycler& lifecycler, const proto::Desc& desc,
                                       const proto::InstanceDesc& instance) = 0;
};

class Lifecycler {
 public:
  Lifecycler(LifecyclerSettings settings, kv::Client& kv, std::string key,
             LifecyclerDelegate& delegate, const kav::Clock& clock);
  Lifecycler(const Lifecycler&) = delete;
  Lifecycler& operator=(const Lifecycler&) = delete;
  ~Lifecycler();  // stops (bounded) and joins

  // Starts the task and waits until it registered the instance; the registration's error if it
  // failed (the task has then ended). Fails when called again or after Stop.
  kav::Result<void> Start(const kav::Context& ctx);

  // Ends the task: calls OnRingInstanceStopping, then removes the instance from the ring unless
  // the settings keep it. Waits for the task within `ctx`. Idempotent. State changes still
  // waiting fail.
  kav::Result<void> Stop(const kav::Context& ctx);

  // Writes `state` as the instance's state and waits until it is written. Fails once the
  // lifecycler stopped, or with the context's error.
  kav::Result<void> ChangeState(const kav::Context& ctx, proto::InstanceState state);

  // The state last written (PENDING before registration, LEFT after removal).
  proto::InstanceState GetState() const { return state_.load(std::memory_order_acquire); }
  const std::string& ID() const { return settings_.id; }

 private:
  struct Reply {
    kav::Event done;
    kav::Result<void> result;  // written before `done` is set
  };
  struct StateRequest {
    proto::InstanceState state;
    std::shared_ptr<Reply> reply;
  };

  // The task: registers, then heartbeats and writes state changes until `ctx` (the group's) ends.
  void Run(const kav::Context& ctx);
  kav::Result<void> Register(const kav::Context& ctx);
  // Writes this node's instance with `state` and a fresh heartbeat, dropping forgotten instances of
  // other nodes; then, when `heartbeat_callback`, calls OnRingInstanceHeartbeat with what it wrote.
  kav::Result<void> WriteInstance(const kav::Context& ctx, proto::InstanceState state,
                                  bool heartbeat_callback);
  void Unregister();
  void FailPending();

  const LifecyclerSettings settings_;
  kv::Client& kv_;
  const std::string key_;
  LifecyclerDelegate& delegate_;
  const kav::Clock& clock_;

  std::atomic<proto::InstanceState> state_{proto::PENDING};
  // Owned by the task once it runs.
  std::vector<uint32_t> tokens_;
  uint64_t version_ = 0;  // of the last write of the instance

  kav::Channel<StateRequest> requests_{16};
  enum class Phase { kNew, kRunning, kStoppedUnstarted };
  std::mutex phase_mu_;
  Phase phase_ = Phase::kNew;  // guarded by phase_mu_; kRunning from Start on, for good
  kav::Event registered_;
  kav::Result<void> register_result_;  // written before `registered_` is set
  kav::Event finished_;
  kav::TaskGroup tasks_;  // its context is the stop; last: joined before the members its task uses go
};

}  // namespace quarn::ring
