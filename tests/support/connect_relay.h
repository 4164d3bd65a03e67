// An HTTP CONNECT relay on 127.0.0.1 that a test puts between cache nodes and the cache RPC ports
// of the others (a kav node started with grpc_proxy pointing at it, or a router dialling with the
// "grpc.http_proxy" channel argument, so every gRPC channel it opens goes through here), and then
// cuts one of those ports as a bad network would: as a black hole (nothing passes either way,
// nothing is answered, connections stay open: a stopped process, as its peers see it) or by
// resetting every connection to it. Healing lets the bytes pass again: a black-holed tunnel goes on
// where it stopped, as TCP would once its packets get through.
//
// Thread-safe. One task accepts, one task per connection relays; Stop (and the destructor) ends
// them all and closes every socket.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/task_group.h"

namespace kav::testing {

class ConnectRelay {
 public:
  enum class Cut { kNone, kBlackHole, kReset };

  static Result<std::unique_ptr<ConnectRelay>> Start();
  ~ConnectRelay() { Stop(); }
  ConnectRelay(const ConnectRelay&) = delete;
  ConnectRelay& operator=(const ConnectRelay&) = delete;

  int port() const { return port_; }
  // How connections to `target_port` on 127.0.0.1 fare from now on, open ones included.
  void Set(int target_port, Cut cut);
  // Tunnels asked for `target_port` so far.
  int Tunnels(int target_port) const;
  void Stop();

 private:
  explicit ConnectRelay(int listener, int port);
  void Accept(const Context& ctx);
  void Relay(const Context& ctx, int client);
  Cut CutOf(int target_port) const;

  const int listener_;
  const int port_;
  mutable std::mutex mu_;
  std::map<int, Cut> cuts_;     // guarded by mu_
  std::map<int, int> tunnels_;  // guarded by mu_
  TaskGroup tasks_;             // last: stopped before the rest goes
};

}  // namespace kav::testing
