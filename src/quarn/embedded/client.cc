#include "quarn/embedded/client.h"

#include <chrono>

#include "base/log.h"
#include "quarn/embedded/context_reader.h"

namespace quarn::embedded {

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
  if (config.IsClusterMode()) {
    // The cluster coordinator (gossip, ring, router) is wired in when it joins the build.
    return kav::Fail(kav::Wrap(kav::Error("cluster mode is not available in this build"),
                               "failed to create coordinator"));
  }

  storage::StorageConfig store = config.storage.value_or(storage::StorageConfig{});
  store.disk_path = config.disk_path;
  store.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.ttl).count();
  if (config.max_disk_usage != 0) store.max_disk_usage = config.max_disk_usage;
  if (config.inline_threshold > 0) store.inline_threshold = config.inline_threshold;
  auto opened = storage::Storage::NewStorageWithConfig(store);
  if (!opened) return kav::Fail(kav::Wrap(opened.error(), "failed to create storage"));
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*opened)));
}

Client::Client(Config config, std::unique_ptr<storage::Storage> storage)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      ops_(std::make_unique<server::Operations>(*storage_, nullptr)) {}

Client::~Client() { (void)Close(); }

kav::Result<void> Client::StartGRPCServer() {
  KAV_RETURN_IF_ERROR(Open());
  server::ServerOptions options;
  options.grpc_addr = config_.grpc_addr;
  options.token_check = config_.grpc_token_check;
  std::lock_guard lock(server_mu_);
  KAV_ASSIGN_OR_RETURN(server_, server::NodeServer::Start(std::move(options), *storage_,
                                                          ops_->GetCoordinator()));
  return {};
}

int Client::GRPCPort() const {
  std::lock_guard lock(server_mu_);
  return server_ ? server_->Port() : 0;
}

kav::Result<void> Client::WaitReady(const kav::Context& ctx) {
  if (!ops_->IsClusterMode()) return {};
  while (true) {
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return kav::Fail(*ctx.Err());
    if (ops_->IsReady()) {
      kav::log::Info("Embedded cache client is ready");
      return {};
    }
  }
}

kav::Result<void> Client::Close() {
  if (closed_.exchange(true)) return {};
  kav::log::Info("Closing embedded cache client");
  {
    std::lock_guard lock(server_mu_);
    if (server_) server_->Stop();
  }
  storage_->Close();
  return {};
}

kav::Result<void> Client::Open() const {
  if (closed_.load(std::memory_order_acquire)) return kav::Fail(ErrClientClosed());
  return {};
}

ConnectionMode Client::GetMode() const { return ops_->IsClusterMode() ? "cluster" : "simple"; }

std::vector<std::string> Client::GetConnectedNodes() const {
  router::KeyRouting* routing = ops_->GetCoordinator();
  if (routing == nullptr) return {config_.node_id};
  std::vector<std::string> ids;
  for (const ring::NodeInfo& node : routing->GetRing().GetActiveNodes()) ids.push_back(node.id);
  return ids;
}

kav::Result<std::optional<std::string>> Client::Get(const kav::Context& ctx, std::string_view key) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->GetBytes(ctx, key);
}

kav::Result<std::optional<std::string>> Client::GetRange(const kav::Context& ctx,
                                                         std::string_view key, int64_t start,
                                                         int64_t end) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->GetRange(ctx, key, start, end);
}

kav::Result<std::unique_ptr<kav::Reader>> Client::GetStream(const kav::Context& ctx,
                                                            std::string_view key) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->Get(ctx, key, 0, 0);
}

kav::Result<std::unique_ptr<kav::Reader>> Client::GetRangeStream(const kav::Context& ctx,
                                                                 std::string_view key,
                                                                 int64_t start, int64_t end) {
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
  ContextReader body(ctx, value);
  return ops_->Put(ctx, key, body, ttl_seconds);
}

kav::Result<void> Client::Delete(const kav::Context& ctx, std::string_view key) {
  KAV_RETURN_IF_ERROR(Open());
  return ops_->Delete(ctx, key);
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
