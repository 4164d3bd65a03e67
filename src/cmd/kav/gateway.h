// The running gateway: every component that start-up builds after the configuration, in build
// order, and the shutdown that takes them down again.
//
// Start runs on the main task: credentials and mode checks, the embedded cache, the request
// forwarder, the proxy service and the HTTP front end, whose listener is bound before
// "KAV is ready" is logged; the front end then serves on a task of its own. Shutdown also runs on
// the main task, once: the front end stops (requests in flight get 30 s, then are cancelled and
// waited for), "KAV shutdown complete" is logged, the proxy service's fills and background
// fetches are cancelled and waited for (at most 10 s), and only then is the cache closed. If
// requests, fills or fetches still run after all that, the process ends without closing the
// cache, which they may still use.
// Every failure of Start, and a server task that fails later, is a fatal record (exit status 1).
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/task_group.h"
#include "cmd/kav/credentials.h"
#include "cmd/kav/embedded_cache.h"
#include "config/config.h"
#include "handlers/server.h"

namespace kav::proxy {
class Service;
}  // namespace kav::proxy

namespace kav::startup {

// How long requests in flight may run on after the shutdown signal.
inline constexpr std::chrono::seconds kShutdownTimeout{30};
// How long cancelled cache fills and background fetches get to end before the cache closes.
inline constexpr std::chrono::seconds kFillStopTimeout{10};

class Gateway {
 public:
  // `config` must outlive the gateway.
  static std::unique_ptr<Gateway> Start(const config::Config& config);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The shutdown steps; returns the process's exit status.
  int Shutdown();

 private:
  explicit Gateway(const config::Config& config);
  void Serve();

  const config::Config& config_;
  const ContextPtr root_;  // cancelled as the very last closing step
  GatewayCredentials credentials_;
  std::unique_ptr<EmbeddedCache> cache_;
  std::shared_ptr<proxy::Service> service_;
  std::unique_ptr<handlers::Server> server_;
  TaskGroup server_task_;
};

}  // namespace kav::startup
