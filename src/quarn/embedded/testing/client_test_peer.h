// What a test of the embedded client reaches beyond its interface: the node's own store (where a
// key's owner keeps it, whatever the ring says now), its operations (called with forwarding
// metadata that no caller of the client can give), its cluster layer, and stopping the RPC server
// alone.
// Test code only. The references stay valid until the client is closed; the calls are as
// thread-safe as the parts they reach.
#pragma once

#include <mutex>

#include "quarn/coordinator/coordinator/coordinator.h"
#include "quarn/embedded/client.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/storage.h"

namespace quarn::embedded {

class ClientTestPeer {
 public:
  static storage::Storage& Store(Client& client) { return *client.storage_; }
  static server::Operations& Ops(Client& client) { return *client.ops_; }
  // nullptr in simple mode.
  static coordinator::Coordinator* Cluster(Client& client) { return client.coordinator_.get(); }

  // Stops the RPC server alone while gossip and the ring go on, as when it crashed; the port is
  // freed and StartGRPCServer may serve it again.
  static void StopGRPCServer(Client& client) {
    std::lock_guard lock(client.server_mu_);
    client.server_.reset();
  }
};

}  // namespace quarn::embedded
