/*
 * Runs this node's ring membership on one background task. Start spawns it and blocks until
 * Register has written the instance; ChangeState queues requests through a bounded channel; Stop
 * cancels the task's context and waits for finished_. The task heartbeats on a steady-clock
 * schedule, writes requested states in between, and on exit fails queued requests and removes the
 * instance. Every write is a compare-and-swap whose callback edits a copy of the descriptor. The
 * phase under its mutex ensures that only one task is ever spawned and that Stop does not wait for
 * a task that never ran.
 */
#include "quarn/coordinator/ring/lifecycler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"

namespace quarn::ring {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Removing the instance on shutdown must not hang the process on a stuck store.
constexpr auto kUnregisterTimeout = 5s;
// The destructor's bound when the owner did not stop the lifecycler itself.
constexpr auto kDestructorStopTimeout = 10s;

// A null or foreign value yields an empty descriptor. The callbacks edit this copy, not the value
// the store handed in.
std::shared_ptr<proto::Desc> CopyOf(const kv::ValuePtr& current) {
  auto desc = std::make_shared<proto::Desc>();
  if (const auto* old = dynamic_cast<const proto::Desc*>(current.get())) *desc = *old;
  return desc;
}

kav::Error NotADescriptor() { return kav::Error("the ring key holds a value that is not a ring descriptor"); }

}  // namespace

Lifecycler::Lifecycler(LifecyclerSettings settings, kv::Client& kv, std::string key,
                       LifecyclerDelegate& delegate, const kav::Clock& clock)
    : settings_(std::move(settings)), kv_(kv), key_(std::move(key)), delegate_(delegate), clock_(clock) {}

// Even if the bounded Stop times out, tasks_.Stop still joins the task before the members it uses
// are destroyed.
Lifecycler::~Lifecycler() {
  (void)Stop(*kav::WithTimeout(kav::Background(), kDestructorStopTimeout));
  tasks_.Stop();
}

kav::Result<void> Lifecycler::Start(const kav::Context& ctx) {
  {
    std::lock_guard lock(phase_mu_);
    // Checked under the lock, so concurrent Start calls spawn at most one task.
    if (phase_ != Phase::kNew) return kav::Fail("lifecycler already started or stopped");
    if (!tasks_.Spawn([this](const kav::Context& ctx) { Run(ctx); })) {
      // Marked stopped so a later Start fails, and so Stop does not wait for a finished_ that no
      // task would set.
      phase_ = Phase::kStoppedUnstarted;
      return kav::Fail("lifecycler could not start its task");
    }
    phase_ = Phase::kRunning;
  }
  // Waited outside the lock, so Stop can take it meanwhile; register_result_ is read only after
  // registered_ is set.
  if (!registered_.Wait(ctx)) return kav::Fail(*ctx.Err());
  return register_result_;
}

kav::Result<void> Lifecycler::Stop(const kav::Context& ctx) {
  // Cancelled first so a running task leaves its wait at once instead of sleeping out the
  // heartbeat period.
  tasks_.Ctx()->Cancel();
  Phase was;
  {
    std::lock_guard lock(phase_mu_);
    was = phase_;
    if (phase_ == Phase::kNew) phase_ = Phase::kStoppedUnstarted;
  }
  // With no task, finished_ would never be set, so the queue is failed here and nothing is waited
  // for.
  if (was == Phase::kNew || was == Phase::kStoppedUnstarted) {
    // The task never ran and now never will: fail what waits for a state change.
    FailPending();
    return {};
  }
  // On timeout the task is left running; the destructor's join still ends it.
  if (!finished_.Wait(ctx)) return kav::Fail(kav::Wrap(*ctx.Err(), "lifecycler did not stop in time"));
  tasks_.Stop();
  return {};
}

kav::Result<void> Lifecycler::ChangeState(const kav::Context& ctx, proto::InstanceState state) {
  // Shared with the task, so the reply stays alive if this call gives up on its context while the
  // write is still running.
  auto reply = std::make_shared<Reply>();
  // Send fails once FailPending has closed the channel or when the context ends; the context's
  // error takes precedence.
  if (!requests_.Send(StateRequest{state, reply}, ctx)) {
    if (auto err = ctx.Err()) return kav::Fail(*err);
    return kav::Fail("lifecycler is not running");
  }
  if (!reply->done.Wait(ctx)) return kav::Fail(*ctx.Err());
  return reply->result;
}

void Lifecycler::Run(const kav::Context& ctx) {
  // Written before registered_ is set, which is what lets Start read it without a lock.
  register_result_ = Register(ctx);
  const bool ok = register_result_.has_value();
  registered_.Set();
  if (ok) {
    delegate_.OnRingInstanceTokens(*this, tokens_);
    auto next_heartbeat = SteadyClock::now() + settings_.heartbeat_period;
    while (!ctx.Done()) {
      // Clamped at zero when overdue. A request wakes the wait early without moving the schedule:
      // with a 500 ms period and a request at 200 ms, the next wait is 300 ms.
      const auto wait = std::max<SteadyClock::duration>(next_heartbeat - SteadyClock::now(), 0s);
      std::optional<StateRequest> request = requests_.ReceiveFor(ctx, wait);
      if (request) {
        // A request received as the context ends is failed rather than written.
        request->reply->result = ctx.Done() ? kav::Fail("lifecycler is stopping")
                                            : WriteInstance(ctx, request->state, false);
        request->reply->done.Set();
        continue;
      }
      // No request and context done means cancellation; otherwise the wait timed out or was woken
      // early.
      if (ctx.Done()) break;
      if (SteadyClock::now() >= next_heartbeat) {
        // Rewrites the last written state. A failure is only logged, and the next attempt comes
        // one full period later.
        if (auto written = WriteInstance(ctx, GetState(), true); !written) {
          kav::log::Warn("ring: heartbeat failed", {{"instance_id", settings_.id}, {"error", written.error()}});
        }
        next_heartbeat = SteadyClock::now() + settings_.heartbeat_period;
      }
    }
    // Only a registered instance reports stopping.
    delegate_.OnRingInstanceStopping(*this);
  }
  // Runs even when registration failed, so ChangeState callers queued or arriving later fail
  // instead of waiting forever.
  FailPending();
  // Removal happens after the queue is failed and before finished_, so Stop returns only once the
  // instance is gone or the removal failed.
  if (ok && !settings_.keep_instance_on_shutdown) Unregister();
  finished_.Set();
}

void Lifecycler::FailPending() {
  // Closing first stops new requests from joining while the queue is drained.
  requests_.Close();
  while (std::optional<StateRequest> request = requests_.TryReceive()) {
    request->reply->result = kav::Fail("lifecycler is not running");
    request->reply->done.Set();
  }
}

kav::Result<void> Lifecycler::Register(const kav::Context& ctx) {
  proto::InstanceState state = proto::JOINING;
  uint64_t version = 0;
  // The callback may run more than once, so state and tokens_ are reassigned each time and the
  // last run wins.
  auto written = kv_.CAS(ctx, key_, [&](const kv::ValuePtr& current) -> kav::Result<kv::Client::CasDecision> {
    // A foreign value is refused instead of being overwritten.
    if (current != nullptr && dynamic_cast<const proto::Desc*>(current.get()) == nullptr) {
      return kav::Fail(NotADescriptor());
    }
    auto desc = CopyOf(current);
    auto it = desc->instances().find(settings_.id);
    // A tombstoned entry counts as not existing for the delegate, but its version still floors the
    // new one below.
    const bool exists = it != desc->instances().end() && !it->second.removed();
    const proto::InstanceDesc existing = exists ? it->second : proto::InstanceDesc();
    LifecyclerDelegate::Registration reg =
        delegate_.OnRingInstanceRegister(*this, *desc, exists, settings_.id, existing);
    state = reg.state;
    tokens_ = std::move(reg.tokens);

    const auto now = clock_.Now();
    // A version above any this ID had, also above a removal of it that the store keeps out of
    // sight: the milliseconds of the clock grow far faster than one bump per heartbeat.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Example: stored version 41 and now_ms 5000 gives 5000; now_ms 30 gives 42. A clock before
    // the Unix epoch clamps to 0, so the version is at least 1.
    version = std::max<uint64_t>(it != desc->instances().end() ? it->second.version() + 1 : 1,
                                 static_cast<uint64_t>(std::max<int64_t>(now_ms, 0)));
    proto::InstanceDesc instance;
    instance.set_addr(settings_.addr);
    instance.set_timestamp(kav::UnixSeconds(now));
    instance.set_state(state);
    *instance.mutable_tokens() = {tokens_.begin(), tokens_.end()};
    instance.set_registered_timestamp(kav::UnixSeconds(now));
    instance.set_version(version);
    (*desc->mutable_instances())[settings_.id] = std::move(instance);
    return kv::Client::CasDecision{std::move(desc)};
  });
  // On failure, version_ and state_ keep their old values, so GetState stays PENDING.
  if (!written) return kav::Fail(kav::Wrap(written.error(), "failed to register instance " + settings_.id));
  version_ = version;
  state_.store(state, std::memory_order_release);
  return {};
}

kav::Result<void> Lifecycler::WriteInstance(const kav::Context& ctx, proto::InstanceState state,
                                            bool heartbeat_callback) {
  std::shared_ptr<const proto::Desc> stored;
  uint64_t version = 0;
  auto written = kv_.CAS(ctx, key_, [&](const kv::ValuePtr& current) -> kav::Result<kv::Client::CasDecision> {
    if (current != nullptr && dynamic_cast<const proto::Desc*>(current.get()) == nullptr) {
      return kav::Fail(NotADescriptor());
    }
    auto desc = CopyOf(current);
    const auto now = clock_.Now();
    // Example: now = 10,000 s gives cutoff 9,400; a timestamp of 9,399 is erased and 9,400 is
    // kept. This node's entry and tombstones are never erased here.
    const int64_t cutoff = kav::UnixSeconds(now - kForgetPeriod);
    auto& instances = *desc->mutable_instances();
    for (auto it = instances.begin(); it != instances.end();) {
      const bool forgotten = it->first != settings_.id && !it->second.removed() &&
                             it->second.timestamp() < cutoff;
      if (forgotten) {
        kav::log::Info("ring: forgetting an instance without heartbeat",
                       {{"instance_id", it->first}, {"last_heartbeat", it->second.timestamp()}});
        // erase returns the next iterator, so the loop advances without invalidation.
        it = instances.erase(it);
      } else {
        ++it;
      }
    }
    // The instance is written whole: also when another node forgot it or it was removed meanwhile,
    // this node is alive and back in the ring with its tokens.
    proto::InstanceDesc& instance = instances[settings_.id];
    // Taking the larger of the stored version and the last one written keeps the version rising
    // even when another node erased the entry, which recreates it with version 0.
    version = std::max(instance.version(), version_) + 1;
    instance.set_addr(settings_.addr);
    instance.set_timestamp(kav::UnixSeconds(now));
    instance.set_state(state);
    *instance.mutable_tokens() = {tokens_.begin(), tokens_.end()};
    // Keeps the first registration time and sets a fresh one only for a recreated entry.
    if (instance.registered_timestamp() == 0) instance.set_registered_timestamp(kav::UnixSeconds(now));
    instance.set_version(version);
    instance.set_removed(false);
    instance.set_removed_at_unix_ms(0);
    // Keeps the descriptor before it is moved into the decision, so the heartbeat callback sees
    // what the last callback run wrote.
    stored = desc;
    return kv::Client::CasDecision{std::move(desc)};
  });
  // A failed write updates neither the version nor the state and skips the heartbeat callback.
  if (!written) return written;
  version_ = version;
  state_.store(state, std::memory_order_release);
  if (heartbeat_callback) delegate_.OnRingInstanceHeartbeat(*this, *stored, stored->instances().at(settings_.id));
  return {};
}

void Lifecycler::Unregister() {
  // Needs its own context because the task's context is already cancelled when this runs.
  auto ctx = kav::WithTimeout(kav::Background(), kUnregisterTimeout);
  auto removed = kv_.CAS(*ctx, key_, [&](const kv::ValuePtr& current) -> kav::Result<kv::Client::CasDecision> {
    const auto* old = dynamic_cast<const proto::Desc*>(current.get());
    // Nothing to remove, or a foreign value: an empty decision is returned and no copy is made.
    if (old == nullptr || !old->instances().contains(settings_.id)) return kv::Client::CasDecision{};
    auto desc = CopyOf(current);
    desc->mutable_instances()->erase(settings_.id);  // the store records the removal as a tombstone
    return kv::Client::CasDecision{std::move(desc)};
  });
  // On failure the state stays at the last written value, not LEFT.
  if (!removed) {
    kav::log::Warn("ring: failed to remove the instance from the ring",
                   {{"instance_id", settings_.id}, {"error", removed.error()}});
    return;
  }
  state_.store(proto::LEFT, std::memory_order_release);
}

}  // namespace quarn::ring
