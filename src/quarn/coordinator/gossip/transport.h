// How the gossip store reaches its peers: small frames as datagrams, larger ones and push-pull over a
// stream. Implementations: NetTransport (UDP and TCP on one port) and SimNetwork's endpoints
// (in-process, with loss, delay and partitions, for tests and benchmarks).
// Sends never block on the network: they queue, and failures to reach a peer are silent (the
// protocol's timers notice them).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/coordinator/gossip/frame.h"

namespace quarn::gossip {

// What a transport calls back into, from its own threads (possibly several at once).
class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual void OnFrame(std::string_view frame) = 0;
  // A frame the transport could not even hand on (larger than the cap, cut short).
  virtual void OnDropped(DropReason reason) = 0;
  // A stream frame that never reached `addr` (its connection or write failed, or timed out).
  virtual void OnUndelivered(const std::string& addr) = 0;
  // The transport can no longer receive; the store's service fails.
  virtual void OnFailure(const kav::Error& error) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Binds and starts delivering to `inbound` (which must outlive Stop). Returns the address peers
  // reach this node at.
  virtual kav::Result<std::string> Start(Inbound& inbound) = 0;
  // Stops receiving and sending; bounded in time. Idempotent.
  virtual void Stop() = 0;
  virtual void SendPacket(const std::string& addr, std::string frame) = 0;
  virtual void SendStream(const std::string& addr, std::string frame) = 0;
};

}  // namespace quarn::gossip
