// Test helper: the gateway's front end over a proxy Service with the given forwarder and cache,
// serving plain HTTP on 127.0.0.1 (a port of its own) from Start until the object goes away.
// For tests only (header-only). Port is safe from any thread once Start succeeded.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "config/config.h"
#include "handlers/server.h"
#include "proxy/request_forwarder.h"
#include "proxy/service.h"

namespace kav::proxy::testing {

class ServingGateway {
 public:
  ServingGateway(std::unique_ptr<RequestForwarder> forwarder, const cache::Cache& cache)
      : server_(std::make_shared<Service>(std::move(forwarder), cache, config::Config{}), "127.0.0.1", 0, false) {}
  ServingGateway(const ServingGateway&) = delete;
  ServingGateway& operator=(const ServingGateway&) = delete;
  ~ServingGateway() {
    if (!serving_.joinable()) return;
    (void)server_.Stop(*WithTimeout(Background(), std::chrono::seconds(5)));
    serving_.join();
  }

  Result<void> Start() {
    KAV_RETURN_IF_ERROR(server_.Listen());
    serving_ = std::thread([this] { (void)server_.Start(); });
    return {};
  }
  int Port() const { return server_.Port(); }

 private:
  handlers::Server server_;
  std::thread serving_;
};

}  // namespace kav::proxy::testing
