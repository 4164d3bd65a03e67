#include "cmd/kav/gateway.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "cmd/kav/local_auth.h"
#include "http/server.h"
#include "proxy/new_forwarder.h"
#include "proxy/service.h"

namespace kav::startup {

Gateway::Gateway(const config::Config& config)
    : config_(config),
      root_(WithCancel(Background())),
      server_task_(TaskGroup::Options{.name = "http server", .parent = root_}) {}

Gateway::~Gateway() = default;

std::unique_ptr<Gateway> Gateway::Start(const config::Config& config) {
  std::unique_ptr<Gateway> gateway(new Gateway(config));
  Gateway& g = *gateway;
  g.credentials_ = LoadCredentials(config.upstream);
  g.cache_ = EmbeddedCache::Open(config.cache, g.root_);
  std::shared_ptr<const proxy::LocalAuthConfig> local_auth;
  if (g.credentials_.proxy_signer != nullptr) {
    local_auth = BuildLocalAuth(config.credentials, g.credentials_.proxy_signer->SecretKey());
  }

  proxy::ForwarderSettings settings;
  settings.credential_store = g.credentials_.store;
  settings.upstream_endpoint = config.upstream.endpoint;
  settings.region = config.upstream.region;
  settings.max_idle_conns_per_host = config.upstream.max_idle_conns_per_host;
  settings.proxy_signer = g.credentials_.proxy_signer;
  settings.local_auth = std::move(local_auth);
  auto forwarder = proxy::NewForwarder(settings);
  if (!forwarder) log::Fatal("Failed to initialize request forwarder", {{"error", forwarder.error()}});

  cache::Cache object_cache = g.cache_ != nullptr ? g.cache_->ObjectCache(config.cache)
                                                 : cache::Cache::NewDisabledCache();
  g.service_ = std::make_shared<proxy::Service>(std::move(*forwarder), std::move(object_cache), config);
  const config::ServerConfig& server = config.server;
  g.server_ = handlers::NewServer(g.service_, server.bind_ip, server.http_port, server.pprof_enabled);
  if (server.TLSEnabled()) g.server_->SetTLS(server.tls_cert_file, server.tls_key_file);
  g.Serve();
  return gateway;
}

void Gateway::Serve() {
  // Bound here, on the main task, so that "KAV is ready" is only ever logged for a port that
  // accepts connections.
  if (auto listening = server_->Listen(); !listening) {
    log::Fatal("HTTP server failed", {{"error", listening.error()}});
  }
  handlers::Server* server = server_.get();
  server_task_.Spawn([server](const Context&) {
    Result<void> served = server->Start();
    if (!served && !Is(served.error(), http::ErrServerClosed())) {
      log::Fatal("HTTP server failed", {{"error", served.error()}});
    }
  });
  log::Info("KAV is ready", {{"addr", config_.server.bind_ip},
                             {"port", config_.server.http_port},
                             {"protocol", config_.server.TLSEnabled() ? "https" : "http"}});
}

int Gateway::Shutdown() {
  ContextPtr shutdown_ctx = WithTimeout(Background(), kShutdownTimeout);
  Result<void> stopped = server_->Stop(*shutdown_ctx);
  if (!stopped) log::Error("Error during server shutdown", {{"error", stopped.error()}});
  log::Info("KAV shutdown complete");
  shutdown_ctx.reset();
  if (!stopped && Is(stopped.error(), handlers::ErrRequestsStillRunning())) {
    // Those requests may still read or fill the cache: closing it, or destroying the server they
    // run in, would free what they use. Ending the process is the only safe way out.
    log::Error("Exiting without closing the cache: requests are still running");
    std::_Exit(0);
  }
  // Fills and background fetches outlive the requests that started them: they end before the
  // cache closes under them.
  if (!service_->Stop(kFillStopTimeout)) {
    log::Error("Exiting without closing the cache: cache fills are still running");
    std::_Exit(0);
  }
  server_task_.Stop();  // Start has returned, or returns now that the listener is closed
  if (cache_) cache_->Close();
  root_->Cancel();
  return 0;
}

}  // namespace kav::startup
