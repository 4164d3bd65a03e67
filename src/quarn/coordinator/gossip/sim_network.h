// An in-process network for simulations of the gossip store: message loss, delay and partitions,
// all on a FakeClock, so a test can run minutes of cluster life in milliseconds and repeat it
// exactly from a seed.
//
// SimNetwork carries frames between endpoints (Transport implementations); Simulation builds a
// cluster of stores on it and drives time: each step advances the clock, delivers what is due and
// ticks every live store. Datagrams may be lost; streams are not, but no frame crosses a partition
// or reaches a killed endpoint. A stream frame to an address where nothing runs (killed, or never
// started) is reported undelivered to its sender, as a refused connection is.
// Thread-safe, but meant to be driven from one thread: deliveries run on the thread that calls
// DeliverDue (or Simulation::Step).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "quarn/coordinator/gossip/kv_store.h"
#include "quarn/coordinator/gossip/transport.h"

namespace quarn::gossip {

class SimNetwork {
 public:
  SimNetwork(kav::FakeClock& clock, uint64_t seed) : clock_(clock), rng_(seed) {}

  // A transport that answers at `addr` once started.
  std::unique_ptr<Transport> Endpoint(std::string addr);

  void SetLoss(double probability);  // of each datagram
  void SetDelay(std::chrono::milliseconds min, std::chrono::milliseconds max);
  // Cuts every link between `side` and the other addresses; Heal() joins them again.
  void Partition(std::set<std::string> side);
  void Heal();
  // Cuts the one link between `a` and `b` (both ways), as a broken route would.
  void CutLink(const std::string& a, const std::string& b);
  // From now on `addr` neither sends nor receives, as a crashed process.
  void Kill(const std::string& addr);
  // `addr` sends and receives again (a process started anew there).
  void Revive(const std::string& addr);

  // Hands every frame due by the clock's time to its receiver.
  void DeliverDue();

 private:
  class SimEndpoint;
  struct InFlight {
    std::chrono::system_clock::time_point due;
    uint64_t seq;
    std::string to;
    std::string frame;
    std::string undelivered;  // set: not a frame, the notice that a stream to this address failed
    bool operator>(const InFlight& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void Send(const std::string& from, const std::string& to, std::string frame, bool stream);
  void Register(const std::string& addr, Inbound* inbound);
  // Unregisters `addr` only while `inbound` is still the one registered there.
  void Unregister(const std::string& addr, Inbound* inbound);

  kav::FakeClock& clock_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  double loss_ = 0;
  std::chrono::milliseconds min_delay_{1}, max_delay_{5};
  std::set<std::string> side_;
  bool partitioned_ = false;
  std::set<std::string> killed_;
  std::set<std::pair<std::string, std::string>> cut_;
  std::map<std::string, Inbound*> endpoints_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
  uint64_t next_seq_ = 0;
};

class Simulation {
 public:
  explicit Simulation(uint64_t seed = 1);
  ~Simulation();

  // A started store named `name` at "<name>:7946" joining `seeds` (addresses). `tweak` may change
  // its settings before it is built. A node of that name already there (running, killed or
  // stopped) is destroyed first: the new one is the same node restarted, at the same address.
  Store& AddNode(const std::string& name, std::vector<std::string> seeds,
                 const std::function<void(KVConfig&)>& tweak = {});
  static std::string AddrOf(const std::string& name) { return name + ":7946"; }

  // Crashes a node: it stops being ticked and the network forgets it.
  void Kill(const std::string& name);
  // Stops a node the polite way (it says goodbye); it is not ticked any more.
  void StopNode(const std::string& name);

  // Advances time by `step`, delivers what is due and ticks every running store.
  void Step(std::chrono::milliseconds step = std::chrono::milliseconds(10));
  // Steps until `done` holds or `limit` of simulated time passed; the simulated time it took, or
  // nothing on the limit.
  std::optional<std::chrono::milliseconds> RunUntil(const std::function<bool()>& done,
                                                    std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds step = std::chrono::milliseconds(10));

  SimNetwork& Network() { return net_; }
  kav::FakeClock& Clock() { return clock_; }
  Store& Node(const std::string& name) { return *stores_.at(name); }
  std::vector<Store*> Running();

 private:
  kav::FakeClock clock_;
  SimNetwork net_;
  uint64_t seed_;
  std::map<std::string, std::unique_ptr<Store>> stores_;
  std::set<std::string> down_;
};

}  // namespace quarn::gossip
