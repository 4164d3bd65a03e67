/*
 * Simulates a network and a cluster of gossip stores on one manual clock. Each Store gets a
 * SimEndpoint whose sends go to the shared SimNetwork. The network checks killed addresses,
 * partitions, cut links and packet loss at send time, then queues each frame with a random delay.
 * DeliverDue hands due frames to the receivers' Inbound handlers and drops them if the receiver
 * died or left meanwhile. Simulation owns the stores, and Step advances the clock, delivers due
 * frames, ticks every running store and delivers again.
 */
#include "quarn/coordinator/gossip/sim_network.h"

#include "quarn/coordinator/kv/ring_desc_codec.h"

namespace quarn::gossip {

class SimNetwork::SimEndpoint final : public Transport {
 public:
  SimEndpoint(SimNetwork& net, std::string addr) : net_(net), addr_(std::move(addr)) {}
  ~SimEndpoint() override { Stop(); }
  kav::Result<std::string> Start(Inbound& inbound) override {
    inbound_ = &inbound;
    net_.Register(addr_, &inbound);
    return addr_;
  }
  void Stop() override { net_.Unregister(addr_, inbound_); }
  void SendPacket(const std::string& addr, std::string frame) override {
    net_.Send(addr_, addr, std::move(frame), false);
  }
  void SendStream(const std::string& addr, std::string frame) override {
    net_.Send(addr_, addr, std::move(frame), true);
  }

 private:
  SimNetwork& net_;
  const std::string addr_;
  Inbound* inbound_ = nullptr;
};

std::unique_ptr<Transport> SimNetwork::Endpoint(std::string addr) {
  return std::make_unique<SimEndpoint>(*this, std::move(addr));
}

void SimNetwork::Register(const std::string& addr, Inbound* inbound) {
  std::lock_guard lock(mu_);
  endpoints_[addr] = inbound;
}

void SimNetwork::Unregister(const std::string& addr, Inbound* inbound) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(addr);
  // Erases only when the registered handler is the caller's, so stopping an endpoint whose address
  // another endpoint has since registered leaves the newer one in place.
  if (it != endpoints_.end() && it->second == inbound) endpoints_.erase(it);
}

void SimNetwork::SetLoss(double probability) {
  std::lock_guard lock(mu_);
  loss_ = probability;
}

void SimNetwork::SetDelay(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  std::lock_guard lock(mu_);
  min_delay_ = min;
  // Clamping keeps the uniform draw in Send valid; SetDelay(20ms, 1ms) gives a fixed 20 ms.
  max_delay_ = std::max(min, max);
}

void SimNetwork::Partition(std::set<std::string> side) {
  std::lock_guard lock(mu_);
  side_ = std::move(side);
  // A frame crosses only between two addresses that are both in `side` or both outside it.
  partitioned_ = true;
}

void SimNetwork::Heal() {
  std::lock_guard lock(mu_);
  partitioned_ = false;
}

void SimNetwork::CutLink(const std::string& a, const std::string& b) {
  std::lock_guard lock(mu_);
  // Both orders are stored because Send looks up the ordered pair (from, to).
  cut_.insert({a, b});
  cut_.insert({b, a});
}

void SimNetwork::Kill(const std::string& addr) {
  std::lock_guard lock(mu_);
  killed_.insert(addr);
}

void SimNetwork::Revive(const std::string& addr) {
  std::lock_guard lock(mu_);
  killed_.erase(addr);
}

void SimNetwork::Send(const std::string& from, const std::string& to, std::string frame, bool stream) {
  std::lock_guard lock(mu_);
  if (killed_.contains(from)) return;
  // A stream to a killed or unregistered address comes back to the sender as OnUndelivered(to)
  // after min_delay_, like a refused connection. This test comes before the partition, cut and
  // loss checks, which drop frames silently.
  if (stream && (killed_.contains(to) || !endpoints_.contains(to))) {
    queue_.push(InFlight{clock_.Now() + min_delay_, next_seq_++, from, {}, to});
    return;
  }
  if (killed_.contains(to)) return;
  if (partitioned_ && side_.contains(from) != side_.contains(to)) return;
  if (cut_.contains({from, to})) return;
  // Only packets are lost at random; a stream that got this far always arrives.
  if (!stream && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
  const auto delay = std::chrono::milliseconds(
      std::uniform_int_distribution<int64_t>(min_delay_.count(), max_delay_.count())(rng_));
  queue_.push(InFlight{clock_.Now() + delay, next_seq_++, to, std::move(frame), {}});
}

void SimNetwork::DeliverDue() {
  const auto now = clock_.Now();
  while (true) {
    Inbound* inbound = nullptr;
    InFlight item;
    {
      std::lock_guard lock(mu_);
      // The top is taken as the earliest due, so delivery stops at the first frame still in the
      // future.
      if (queue_.empty() || queue_.top().due > now) return;
      item = queue_.top();
      queue_.pop();
      // The receiver may have been killed or unregistered after the frame was queued.
      if (killed_.contains(item.to)) continue;
      auto it = endpoints_.find(item.to);
      if (it == endpoints_.end()) continue;
      inbound = it->second;
    }
    // Either may send: never under our lock.
    if (item.undelivered.empty()) {
      inbound->OnFrame(item.frame);
    } else {
      inbound->OnUndelivered(item.undelivered);
    }
  }
}

Simulation::Simulation(uint64_t seed) : net_(clock_, seed), seed_(seed) {}

Simulation::~Simulation() {
  // Crashed nodes say nothing on the way out; the others leave politely.
  stores_.clear();
}

Store& Simulation::AddNode(const std::string& name, std::vector<std::string> seeds,
                           const std::function<void(KVConfig&)>& tweak) {
  // The old process is gone before the new one binds its address; a killed one says nothing.
  stores_.erase(name);
  net_.Revive(AddrOf(name));
  KVConfig config;
  config.node_name = name;
  config.join_members = std::move(seeds);
  config.codecs.push_back(std::make_shared<kv::RingDescCodec>(clock_));
  if (tweak) tweak(config);
  Store::Deps deps;
  deps.transport = net_.Endpoint(AddrOf(name));
  deps.clock = &clock_;
  deps.background_tasks = false;
  // Mixing the name's hash into the simulation seed gives each node its own random stream,
  // repeatable for the same seed.
  deps.seed = seed_ * 1'000'003 + std::hash<std::string>{}(name);
  auto store = std::make_unique<Store>(std::move(config), std::move(deps));
  (void)store->Start(*kav::Background());
  Store& ref = *store;
  stores_[name] = std::move(store);
  // A name added again after Kill or StopNode counts as running again.
  down_.erase(name);
  return ref;
}

void Simulation::Kill(const std::string& name) {
  net_.Kill(AddrOf(name));
  // The Store stays in stores_ but leaves Running, so it is no longer ticked, and its address now
  // drops all traffic in both directions.
  down_.insert(name);
}

void Simulation::StopNode(const std::string& name) {
  (void)stores_.at(name)->Stop(*kav::Background());
  // Stop runs while the network still carries this node's frames; only afterwards is the node left
  // out of Running.
  down_.insert(name);
}

std::vector<Store*> Simulation::Running() {
  std::vector<Store*> out;
  for (auto& [name, store] : stores_) {
    if (!down_.contains(name)) out.push_back(store.get());
  }
  return out;
}

void Simulation::Step(std::chrono::milliseconds step) {
  clock_.Advance(step);
  net_.DeliverDue();
  for (Store* s : Running()) s->Tick();
  net_.DeliverDue();
}

std::optional<std::chrono::milliseconds> Simulation::RunUntil(const std::function<bool()>& done,
                                                              std::chrono::milliseconds limit,
                                                              std::chrono::milliseconds step) {
  std::chrono::milliseconds elapsed{0};
  while (!done()) {
    // `done` is checked before each step, so a condition already true returns 0 ms. With a 10 ms
    // step and a 25 ms limit, elapsed reaches 30 ms before nullopt is returned.
    if (elapsed >= limit) return std::nullopt;
    Step(step);
    elapsed += step;
  }
  return elapsed;
}

}  // namespace quarn::gossip
