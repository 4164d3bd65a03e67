/*
 * Builds and runs the embedded cache node. New validates the config and opens the store with the
 * config's overrides. In cluster mode it then drops what an earlier run kept and creates and
 * starts the coordinator, and only after that opens Operations over the store and coordinator.
 * Each failure path in New stops or closes what was already opened. Every cache call first checks
 * the closed flag through Open and then hands the work to Operations, and Close runs once,
 * stopping the server, the coordinator and the store in that order.
 */
#include "quarn/embedded/client.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/log.h"
#include "quarn/coordinator/gossip/frame.h"
#include "quarn/embedded/context_reader.h"
#include "quarn/server/operations/drop_entries.h"
#include "quarn/server/rpc_token.h"
#include "quarn/server/rpc_token_glue.h"

namespace quarn::embedded {
namespace {

// The token comes from the cluster's access and secret keys, and there is none without
// cluster_auth. Both the outgoing dial option and the server's incoming check use this one
// function, so the two sides derive the same token.
std::optional<std::string> RPCToken(const Config& config) {
  if (!config.cluster_auth) return std::nullopt;
  return server::DeriveGRPCAuthToken(config.cluster_auth->access_key,
                                     config.cluster_auth->secret_key);
}

// Only called in cluster mode, which is why enabled is set unconditionally. The lifecycler config
// is copied only when one is configured, so the coordinator's default stays otherwise. With auth,
// the token option is appended after the configured dial options, and the gossip frame key comes
// from the same key pair.
coordinator::Config CoordinatorConfig(const Config& config) {
  coordinator::Config c;
  c.enabled = true;
  c.my_node_id = config.node_id;
  c.cluster_addr = config.cluster_addr;
  c.listen_addr = config.grpc_addr;
  c.advertise_addr = config.advertise_addr;
  c.seeds = config.seed_nodes;
  c.disk_path = config.disk_path;
  if (config.lifecycler) c.lifecycler_config = *config.lifecycler;
  c.router_config = config.router;
  c.grpc_dial_options = config.grpc_dial_options;
  c.registerer = config.registerer;
  if (auto token = RPCToken(config)) {
    c.grpc_dial_options.push_back(server::GRPCTokenDialOption(std::move(*token)));
    c.gossip_frame_key =
        gossip::DeriveFrameKey(config.cluster_auth->access_key, config.cluster_auth->secret_key);
  }
  return c;
}

// The node's cluster layer, created and running, or why not; closes `store` on failure.
kav::Result<std::unique_ptr<coordinator::Coordinator>> StartCoordinator(const Config& config,
                                                                        storage::Storage& store) {
  // The store was opened by the caller, so each failure here closes it before returning, and New
  // does not close it a second time.
  auto made = coordinator::Coordinator::New(CoordinatorConfig(config));
  if (!made) {
    store.Close();
    return kav::Fail(kav::Wrap(made.error(), "failed to create coordinator"));
  }
  std::unique_ptr<coordinator::Coordinator> coord = std::move(*made);
  // Started on the background context so the coordinator's life is not tied to any request. If
  // Start fails, Stop's own result is discarded so that the start error is the one reported.
  if (auto started = coord->Start(*kav::Background()); !started) {
    (void)coord->Stop();
    store.Close();
    return kav::Fail(kav::Wrap(started.error(), "failed to start coordinator"));
  }
  return coord;
}

// A node of a cluster cannot trust what it kept from an earlier run: writes made while it was away
// invalidated their objects on the live nodes only, so its copies (an object's metadata on one node,
// its body on another) could bring old bytes back or pair new metadata with an old body. It starts
// empty instead; the entries come back through the upstream as they are read.
kav::Result<void> DropEntriesOfAnEarlierRun(storage::Storage& store) {
  // Logs only when something was actually dropped, so a first start or an empty store stays quiet.
  KAV_ASSIGN_OR_RETURN(const int64_t dropped, server::DropEveryEntry(*kav::Background(), store));
  if (dropped > 0) {
    kav::log::Info("Dropped cached entries of an earlier run (cluster mode)", {{"entries", dropped}});
  }
  return {};
}

}  // namespace

// A function-local static built once on first use, so every call after Close returns this same
// error object.
const kav::Error& ErrClientClosed() {
  static const kav::Error err("cache client closed");
  return err;
}

kav::Result<std::unique_ptr<Client>> Client::New(Config config) {
  if (auto valid = Validate(config); !valid) {
    return kav::Fail(kav::Wrap(valid.error(), "invalid config"));
  }
  kav::log::Info("Creating embedded cache client",
                 {{"disk_path", config.disk_path},
                  {"ttl", std::chrono::duration<double>(config.ttl).count()},
                  {"max_disk_usage", config.max_disk_usage},
                  {"cluster_mode", config.IsClusterMode()},
                  {"node_id", config.node_id}});
  // The optional storage config is the base. The disk path and the TTL always overwrite it, and
  // the TTL is truncated to whole seconds (1500 ms gives 1). A max_disk_usage of 0 or an
  // inline_threshold of 0 or less keeps the base value.
  storage::StorageConfig store = config.storage.value_or(storage::StorageConfig{});
  store.disk_path = config.disk_path;
  store.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.ttl).count();
  if (config.max_disk_usage != 0) store.max_disk_usage = config.max_disk_usage;
  if (config.inline_threshold > 0) store.inline_threshold = config.inline_threshold;
  auto opened = storage::Storage::NewStorageWithConfig(store);
  if (!opened) return kav::Fail(kav::Wrap(opened.error(), "failed to create storage"));
  std::unique_ptr<coordinator::Coordinator> coord;
  if (config.IsClusterMode()) {
    // The drop runs before the coordinator starts and before Operations opens, so the node neither
    // joins the ring nor serves while old entries remain. A failed drop closes the store here.
    if (auto dropped = DropEntriesOfAnEarlierRun(**opened); !dropped) {
      (*opened)->Close();
      return kav::Fail(kav::Wrap(dropped.error(), "failed to drop entries of an earlier run"));
    }
    KAV_ASSIGN_OR_RETURN(coord, StartCoordinator(config, **opened));
  }
  // Before anything is served: what the store refused before a restart is read back first.
  auto ops = server::Operations::Open(**opened, coord.get());
  // Unwinds in reverse order of opening: the coordinator first, if there is one, then the store.
  if (!ops) {
    if (coord) (void)coord->Stop();
    (*opened)->Close();
    return kav::Fail(kav::Wrap(ops.error(), "failed to open the kept invalidations"));
  }
  return std::unique_ptr<Client>(
      new Client(std::move(config), std::move(*opened), std::move(coord), std::move(*ops)));
}

// Private, so a Client exists only through New, fully opened.
Client::Client(Config config, std::unique_ptr<storage::Storage> storage,
               std::unique_ptr<coordinator::Coordinator> coordinator,
               std::unique_ptr<server::Operations> ops)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      coordinator_(std::move(coordinator)),
      ops_(std::move(ops)) {}

// Safe after an explicit Close because only the first Close does the work; any error from the
// destructor's own Close is dropped.
Client::~Client() { (void)Close(); }

kav::Result<void> Client::StartGRPCServer() {
  // A closed client refuses to start a server.
  KAV_RETURN_IF_ERROR(Open());
  server::ServerOptions options;
  options.grpc_addr = config_.grpc_addr;
  if (auto token = RPCToken(config_)) options.token_check = server::GRPCTokenCheck(std::move(*token));
  if (coordinator::Coordinator* coord = coordinator_.get()) {
    // These callbacks capture the raw coordinator pointer, which is owned by this client. Close
    // stops the server before the coordinator.
    options.epoch = [coord] { return coord->GetEpoch(); };
    options.topology = [coord]() -> kav::Result<cache::ClusterTopology> {
      return coord->GetClusterTopology();
    };
    options.cluster_service = [coord](const router::CallGuard& guard) {
      return std::unique_ptr<grpc::Service>(coord->NewClusterService(guard));
    };
  }
  // server_ is assigned under server_mu_, the same mutex that Close and GRPCPort take.
  std::lock_guard lock(server_mu_);
  KAV_ASSIGN_OR_RETURN(server_, server::NodeServer::Start(std::move(options), *ops_));
  return {};
}

int Client::GRPCPort() const {
  std::lock_guard lock(server_mu_);
  return server_ ? server_->Port() : 0;
}

// Simple mode has no ring to join and returns at once. In cluster mode each round first waits 100
// ms, so even an already-active node returns after about 100 ms, and a context that ends during
// the wait gives its error.
kav::Result<void> Client::WaitReady(const kav::Context& ctx) {
  if (coordinator_ == nullptr) return {};
  while (true) {
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return kav::Fail(*ctx.Err());
    if (coordinator_->IsReady()) {
      kav::log::Info("Embedded cache client is ready");
      return {};
    }
  }
}

// The exchange lets exactly one caller do the shutdown; every later call returns success at once.
kav::Result<void> Client::Close() {
  if (closed_.exchange(true)) return {};
  kav::log::Info("Closing embedded cache client");
  {
    std::lock_guard lock(server_mu_);
    if (server_) server_->Stop();  // bounded by its grace period
  }
  kav::Result<void> result;
  if (coordinator_) {
    // A coordinator that fails to stop does not keep the store open: the error is kept in the
    // result and the store is closed anyway.
    if (auto stopped = coordinator_->Stop(); !stopped) {
      result = kav::Fail(kav::Wrap(stopped.error(), "failed to stop coordinator"));
    }
  }
  storage_->Close();
  return result;
}

kav::Result<void> Client::Open() const {
  // This acquire load pairs with the exchange in Close.
  if (closed_.load(std::memory_order_acquire)) return kav::Fail(ErrClientClosed());
  return {};
}

// The coordinator exists only when New ran in cluster mode, so its presence decides the mode.
ConnectionMode Client::GetMode() const { return coordinator_ ? "cluster" : "simple"; }

std::vector<std::string> Client::GetConnectedNodes() const {
  // Without a ring, the only known node is this one.
  if (coordinator_ == nullptr) return {config_.node_id};
  std::vector<std::string> ids;
  for (const ring::NodeInfo& node : coordinator_->GetRing().GetActiveNodes()) ids.push_back(node.id);
  return ids;
}

kav::Result<std::optional<std::string>> Client::Get(const kav::Context& ctx, std::string_view key) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->GetBytes(ctx, key);
}

kav::Result<common::LinkedValues> Client::GetLinked(const kav::Context& ctx, std::string_view key,
                                                   common::LinkedKeys& next) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->GetLinked(ctx, key, next);
}

kav::Result<std::optional<std::string>> Client::GetRange(const kav::Context& ctx,
                                                         std::string_view key, int64_t start,
                                                         std::optional<int64_t> end) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->GetRange(ctx, key, start, end);
}

kav::Result<std::unique_ptr<kav::Reader>> Client::GetStream(const kav::Context& ctx,
                                                            std::string_view key) {
  KAV_RETURN_IF_ERROR(Open());
  // A whole-value stream is the range that starts at 0 with no end, served by the same Operations
  // call as ranges.
  return ops_->Get(ctx, key, 0, std::nullopt);
}

kav::Result<std::unique_ptr<kav::Reader>> Client::GetRangeStream(const kav::Context& ctx,
                                                                 std::string_view key,
                                                                 int64_t start,
                                                                 std::optional<int64_t> end) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->Get(ctx, key, start, end);
}

kav::Result<void> Client::Put(const kav::Context& ctx, std::string_view key,
                              std::string_view value, int64_t ttl_seconds) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->PutBytes(ctx, key, value, ttl_seconds);
}

kav::Result<void> Client::PutStream(const kav::Context& ctx, std::string_view key,
                                    kav::Reader& value, int64_t ttl_seconds) {
  KAV_RETURN_IF_ERROR(Open());
  // The wrapper makes reading the body observe ctx, so a request that ends mid-upload stops the
  // stream, and per the interface nothing is stored.
  ContextReader body(ctx, value);
  return ops_->Put(ctx, key, body, ttl_seconds);
}

kav::Result<void> Client::PutInvalidation(const kav::Context& ctx, std::string_view key,
                                          std::string_view value, int64_t ttl_seconds) {
  KAV_RETURN_IF_ERROR(Open());
  // The invalidation carries the marker value and its TTL, so the owner stores a tombstone rather
  // than removing the key.
  return ops_->Invalidate(ctx, router::Invalidation{std::string(key), std::string(value), ttl_seconds});
}

kav::Result<void> Client::Delete(const kav::Context& ctx, std::string_view key) {
  KAV_RETURN_IF_ERROR(Open());
  // Deletion is an invalidation with no value and TTL 0, and it travels the same deferred-delivery
  // path as PutInvalidation.
  return ops_->Invalidate(ctx, router::Invalidation{std::string(key), std::nullopt, 0});
}

std::shared_ptr<storage::ScratchSpace> Client::Scratch() const {
  // The return type cannot carry ErrClientClosed, so a closed client answers null, the same answer
  // as a client that keeps no local store.
  if (closed_.load() || storage_ == nullptr) return nullptr;
  return storage_->Scratch();
}

kav::Result<std::vector<std::string>> Client::List(const kav::Context& ctx,
                                                   std::string_view prefix) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->List(ctx, prefix);
}

kav::Result<server::Page<std::string>> Client::ListPage(const kav::Context& ctx,
                                                        std::string_view prefix, int limit,
                                                        std::string_view token) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->ListPage(ctx, prefix, limit, token);
}

kav::Result<server::Page<cache::KeyValue>> Client::ListPageWithValues(const kav::Context& ctx,
                                                                      std::string_view prefix,
                                                                      int limit,
                                                                      std::string_view token) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->ListPageWithValues(ctx, prefix, limit, token);
}

}  // namespace quarn::embedded
