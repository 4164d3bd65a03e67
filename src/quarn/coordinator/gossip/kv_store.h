// The gossip key-value store: this node's membership in the cluster and its copy of the replicated
// values, kept alike on every node by gossip (see node.h for the protocol).
//
// A service: New -> Starting -> Running -> Stopping -> Terminated, or Failed when its transport can
// no longer receive. Start reads the members file (a missing or damaged one is logged and ignored),
// binds the transport and starts two tasks: the ticker (probes, gossip, push-pull) and the joiner
// (resolves the seeds and joins them and the remembered members, retried with back-off until one
// answers, it never fails Start; once joined, it tries again the seeds and members that are not
// live members, and rewrites the members file when the known addresses change). Start then
// waits, at most `start_join_wait`, until a seed has answered or none can: what is built on the
// store (the ring) acts on the cluster's state from its first step instead of taking itself for
// the whole cluster until the answer arrives. Stop says goodbye (waiting at most the leave
// time-out for the goodbye to spread), then stops the ticker and the transport; every step is
// bounded in time.
//
// Thread-safe. One lock guards the protocol state; frames are sent, watch callbacks run and the seed
// resolver is asked only after it is released. Clients (NewClient) must not outlive the store, and a
// WatchKey must end (its context, or its callback) before the store is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "quarn/coordinator/gossip/config.h"
#include "quarn/coordinator/kv/kv_logger.h"
#include "quarn/coordinator/gossip/node.h"
#include "quarn/coordinator/gossip/seed_resolver.h"
#include "quarn/coordinator/gossip/transport.h"
#include "quarn/coordinator/kv/client.h"

namespace prometheus {
class Counter;
}

namespace quarn::gossip {

enum class ServiceState { kNew, kStarting, kRunning, kStopping, kTerminated, kFailed };
std::string_view ServiceStateName(ServiceState state);  // "New", "Starting", ...

struct StoreStats {
  uint64_t frames_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t frames_received = 0;
  uint64_t bytes_received = 0;
  std::array<uint64_t, kDropReasonCount> dropped{};  // by DropReason
  uint64_t Dropped(DropReason r) const { return dropped[static_cast<size_t>(r)]; }
};

class Store final : private Inbound {
 public:
  struct Deps {
    std::unique_ptr<Transport> transport;            // required
    const kav::Clock* clock = &kav::SystemClock();   // must outlive the store
    SeedResolver* resolver = nullptr;                // nullptr: seeds are joined as written
    const kv::KVLogger* logger = nullptr;                // nullptr: no records
    prometheus::Registry* registry = nullptr;        // nullptr: no metrics
    bool background_tasks = true;  // false: the owner calls Tick() itself (simulations)
    uint64_t seed = 0;             // of the member choices; 0 draws one
  };

  Store(KVConfig config, Deps deps);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  kav::Result<void> Start(const kav::Context& ctx);
  // A store that failed is left as it is and the failure returned.
  kav::Result<void> Stop(const kav::Context& ctx);
  ServiceState State() const { return state_.load(); }

  // A client for the keys of one registered codec; fails for an unknown codec ID.
  kav::Result<std::unique_ptr<kv::Client>> NewClient(std::string_view codec_id);

  // One round of periodic work at the clock's time: the ticker task calls it every few tens of
  // milliseconds; simulations call it themselves.
  void Tick();

  // Whether this node may act on its view of the cluster: a seed or remembered member answered, a
  // peer's join reached it, it had nobody to join, or every one it tried refused or was out of
  // reach (it is the first node). False before Start, and while the seeds that took its join stay
  // silent. Once true it stays true. One atomic load.
  bool Joined() const { return joined_.load(); }

  const std::string& Name() const { return config_.node_name; }
  std::string Addr() const;  // empty before Start
  std::vector<MemberInfo> Members() const;
  StoreStats Stats() const;

 private:
  class BoundClient;
  friend class BoundClient;

  void OnFrame(std::string_view frame) override;
  void OnDropped(DropReason reason) override;
  void OnUndelivered(const std::string& addr) override;
  void OnFailure(const kav::Error& error) override;

  // Sends a join to the resolved seeds when one is due, or a rejoin once joined; may block on name
  // lookups (bounded by `ctx` and the store's own stop).
  void TryJoin(const kav::Context& ctx);
  // The seeds' addresses, looked up anew; may block like TryJoin.
  std::vector<std::string> ResolveSeeds();
  // The members file's addresses; none when there is no file or it is damaged (logged).
  std::vector<std::string> ReadRemembered() const;
  // Rewrites the members file when the node's known addresses differ from what it last wrote;
  // blocks on disk I/O, never under mu_.
  void SaveMembers();
  // Until the first join settled (Node::JoinSettled), `start_join_wait` passed or `ctx` ended.
  void AwaitFirstJoin(const kav::Context& ctx);
  // Sets joined_ and wakes AwaitFirstJoin once the join settled. REQUIRES: mu_ held.
  void NoteJoinProgress();
  void Dispatch(Outbox& out);
  void Log(std::string_view level, std::string_view msg) const;
  void CountDrop(DropReason reason);

  kav::Result<kv::ValuePtr> Get(const kv::Codec& codec, std::string_view key);
  kav::Result<void> CAS(const kv::Codec& codec, std::string_view key, const kv::Client::CasFn& update);
  void WatchKey(const kv::Codec& codec, const kav::Context& ctx, std::string_view key,
                const std::function<bool(const kv::ValuePtr&)>& on_value);

  Deps deps_;
  const KVConfig config_;
  const FrameOptions frame_options_;
  std::atomic<ServiceState> state_{ServiceState::kNew};
  std::mutex lifecycle_mu_;  // serialises Start and Stop

  mutable std::mutex mu_;
  std::condition_variable watch_cv_;  // with mu_: a key changed or a watch's context ended
  std::condition_variable join_cv_;   // with mu_: the first join settled, or Start's context ended
  std::unique_ptr<Node> node_;        // REQUIRES: mu_ held; set by Start
  std::atomic<bool> joined_{false};   // set under mu_ once node_->JoinSettled()

  // Lock order: save_mu_ before mu_.
  std::mutex save_mu_;                       // serialises SaveMembers
  std::vector<std::string> saved_members_;  // GUARDED_BY(save_mu_): the file's last written list

  std::atomic<uint64_t> frames_sent_{0}, bytes_sent_{0}, frames_received_{0}, bytes_received_{0};
  std::array<std::atomic<uint64_t>, kDropReasonCount> dropped_{};
  std::array<prometheus::Counter*, kDropReasonCount> dropped_metric_{};
  prometheus::Counter* sent_bytes_metric_ = nullptr;
  prometheus::Counter* received_bytes_metric_ = nullptr;

  kav::TaskGroup tasks_;  // the ticker and the joiner; its context is the store's stop
};

}  // namespace quarn::gossip
