// The embedded cache node: the gateway process's own cache, local or one node of a cluster, and
// the one implementation of CacheClient.
//
// New opens the node's store; StartGRPCServer puts the node's RPC server on the network; every
// cache call goes through Operations, which serves a key from the local store or forwards it to
// its owner. In cluster mode New also creates and starts the node's Coordinator (gossip, ring,
// router). Close stops, in this order, the RPC server (gracefully, bounded), the coordinator
// (bounded by coordinator::kStopBound), and the store; calls after Close fail with "cache client
// closed".
//
// Thread-safe: any number of request tasks call one client at once; New, StartGRPCServer and
// Close are called once each, by the owner. Calls block on disk or network I/O.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarn/coordinator/coordinator/coordinator.h"
#include "quarn/embedded/cache_client.h"
#include "quarn/embedded/config.h"
#include "quarn/server/node_server.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/storage.h"

namespace quarn::embedded {

// "cache client closed": every call after Close.
const kav::Error& ErrClientClosed();

using ConnectionMode = std::string;  // "cluster" or "simple"

class Client final : public CacheClient {
 public:
  // "invalid config: <cause>", "failed to create storage: <cause>"; in cluster mode "failed to
  // create coordinator: <cause>" and "failed to start coordinator: <cause>" (nothing is left open
  // or running on any failure). Blocks until gossip and the ring run in cluster mode.
  static kav::Result<std::unique_ptr<Client>> New(Config config);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "GRPCAddr not configured", "failed to listen on <addr>: <cause>".
  kav::Result<void> StartGRPCServer();
  // The port the RPC server listens on (the chosen one when the address named port 0); 0 before
  // StartGRPCServer.
  int GRPCPort() const;

  // Returns once the node can serve: at once in simple mode; in cluster mode when its ring
  // instance is ACTIVE (checked every 100 ms), or with the context's error.
  kav::Result<void> WaitReady(const kav::Context& ctx);

  // Stops the RPC server, the coordinator and the store, in this order; each step is bounded and
  // runs whatever the one before reported. "failed to stop coordinator: <cause>" after the store
  // was closed. Idempotent.
  kav::Result<void> Close();

  // "cluster" with a coordinator, "simple" without.
  ConnectionMode GetMode() const;
  // Cluster mode: the IDs of the ring's ACTIVE nodes, in the ring's order. Simple mode: the one
  // configured node ID.
  std::vector<std::string> GetConnectedNodes() const;

  // CacheClient.
  kav::Result<std::optional<std::string>> Get(const kav::Context& ctx, std::string_view key) override;
  kav::Result<common::LinkedValues> GetLinked(const kav::Context& ctx, std::string_view key,
                                              common::LinkedKeys& next) override;
  kav::Result<std::unique_ptr<kav::Reader>> GetStream(const kav::Context& ctx,
                                                      std::string_view key) override;
  kav::Result<std::unique_ptr<kav::Reader>> GetRangeStream(const kav::Context& ctx,
                                                           std::string_view key, int64_t start,
                                                           std::optional<int64_t> end) override;
  kav::Result<void> Put(const kav::Context& ctx, std::string_view key, std::string_view value,
                        int64_t ttl_seconds) override;
  kav::Result<void> PutStream(const kav::Context& ctx, std::string_view key, kav::Reader& value,
                              int64_t ttl_seconds) override;
  kav::Result<void> PutInvalidation(const kav::Context& ctx, std::string_view key,
                                    std::string_view value, int64_t ttl_seconds) override;
  kav::Result<void> Delete(const kav::Context& ctx, std::string_view key) override;
  std::shared_ptr<storage::ScratchSpace> Scratch() const override;

  // Beyond the gateway's needs: ranges as bytes and the listings.
  kav::Result<std::optional<std::string>> GetRange(const kav::Context& ctx, std::string_view key,
                                                   int64_t start, std::optional<int64_t> end);
  kav::Result<std::vector<std::string>> List(const kav::Context& ctx, std::string_view prefix);
  kav::Result<server::Page<std::string>> ListPage(const kav::Context& ctx, std::string_view prefix,
                                                  int limit, std::string_view token);
  kav::Result<server::Page<cache::KeyValue>> ListPageWithValues(const kav::Context& ctx,
                                                                std::string_view prefix, int limit,
                                                                std::string_view token);

 private:
  friend class ClientTestPeer;  // testing/client_test_peer.h

  Client(Config config, std::unique_ptr<storage::Storage> storage,
         std::unique_ptr<coordinator::Coordinator> coordinator, std::unique_ptr<server::Operations> ops);

  // ErrClientClosed once Close began.
  kav::Result<void> Open() const;

  const Config config_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<coordinator::Coordinator> coordinator_;  // cluster mode only
  std::unique_ptr<server::Operations> ops_;
  mutable std::mutex server_mu_;  // guards server_ against a Close racing StartGRPCServer
  std::unique_ptr<server::NodeServer> server_;
  std::atomic<bool> closed_{false};
};

}  // namespace quarn::embedded
