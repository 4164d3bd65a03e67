/*
 * Binds the route table to an HTTP listener and runs it. The constructor builds the router over
 * the shared service and registers the gateway metrics. Listen creates the http::Server once under
 * mu_, loading TLS only when both files are set. Start listens if needed and then serves, and Stop
 * shuts down gracefully, falling back to cancelling requests. SetTLS and SetTimeouts take effect
 * only when called before Listen, which copies them then; after Stop, Listen fails with
 * ErrServerClosed.
 */
#include "handlers/server.h"

#include <fmt/format.h>

#include "base/log.h"
#include "handlers/routes.h"
#include "metrics/gateway_metrics.h"
#include "http/tls_transport.h"

namespace kav::handlers {

namespace {

// After a graceful stop runs out of time, how long cancelled requests get to end.
constexpr auto kCancelGrace = std::chrono::seconds(5);

}  // namespace

// One static error, built on the first call and returned by reference on every call after.
const Error& ErrRequestsStillRunning() {
  static const Error err("requests still running after shutdown");
  return err;
}

// router_ is built from *service_ and pprof_enabled_, so both must be initialised before it, which
// needs them declared ahead of router_.
Server::Server(std::shared_ptr<Service> service, std::string bind_ip, int64_t port, bool pprof_enabled)
    : service_(std::move(service)),
      bind_addr_(fmt::format("{}:{}", bind_ip, port)),
      bind_ip_(std::move(bind_ip)),
      port_(port),
      pprof_enabled_(pprof_enabled),
      router_(SetupRouter(*service_, pprof_enabled_)) {
  metrics::RegisterGatewayMetrics();  // /metrics shows the kav_ counters at 0 from the start
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::shared_ptr<Service> service, std::string bind_ip, int64_t port,
                                  bool pprof_enabled) {
  return std::make_unique<Server>(std::move(service), std::move(bind_ip), port, pprof_enabled);
}

void Server::SetTLS(std::string cert_file, std::string key_file) {
  tls_cert_file_ = std::move(cert_file);
  tls_key_file_ = std::move(key_file);
}

void Server::SetTimeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                         std::chrono::nanoseconds idle) {
  options_.read_timeout = read;
  options_.write_timeout = write;
  options_.idle_timeout = idle;
}

Result<void> Server::Listen() {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(http::ErrServerClosed());
  // A second Listen keeps the listener already made and returns success.
  if (http_server_) return {};
  // Checked here, before the port meets the listener's narrower type, so that 4294975376 is an
  // error rather than port 8080.
  if (port_ < 0 || port_ > 65535) return Fail(fmt::format("listen tcp {}: invalid port", bind_addr_));
  // A copy, so the timeouts and TLS in force are the ones set before this call.
  http::ServerOptions options = options_;
  // TLS needs both files; with only one of them set, the server uses plain HTTP.
  if (!tls_cert_file_.empty() && !tls_key_file_.empty()) {
    KAV_ASSIGN_OR_RETURN(options.tls, http::TlsContext::Load(tls_cert_file_, tls_key_file_));
  }
  auto server = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { router_.Serve(w, r); }, std::move(options));
  KAV_RETURN_IF_ERROR(server->Listen(bind_ip_, port_));
  // Stored only after a successful listen, so a failed Listen leaves no server and may be tried
  // again.
  http_server_ = std::move(server);
  return {};
}

Result<void> Server::Start() {
  KAV_RETURN_IF_ERROR(Listen());
  http::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    server = http_server_.get();  // never replaced once created
  }
  if (!tls_cert_file_.empty() && !tls_key_file_.empty()) {
    log::Info("Starting HTTPS server (TLS enabled)", {{"addr", bind_addr_}});
  } else {
    log::Info("Starting HTTP server", {{"addr", bind_addr_}});
  }
  return server->Serve();
}

Result<void> Server::Stop(const Context& ctx) {
  http::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    // Set even when never listening, so a Listen after Stop fails.
    stopped_ = true;
    server = http_server_.get();
  }
  if (server == nullptr) return {};
  log::Info("Stopping HTTP server");
  Result<void> shut = server->Shutdown(ctx);
  // When Shutdown fails within ctx, Close cancels what is left and waits up to kCancelGrace (5
  // seconds) for it.
  if (!shut) {
    // Out of time: cancel what still runs and wait for it, so nothing outlives the stop.
    if (auto closed = server->Close(kCancelGrace); !closed) {
      log::Warn("HTTP requests still running after shutdown", {{"error", closed.error()}});
      // The returned error wraps ErrRequestsStillRunning with the shutdown failure's text.
      return Fail(Wrap(ErrRequestsStillRunning(), shut.error().What()));
    }
  }
  // When Close succeeds, the shutdown failure is still returned, so the caller learns that the
  // graceful stop ran out of time.
  return shut;
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  // Empty before a successful Listen.
  return http_server_ ? http_server_->Addr() : std::string();
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return http_server_ ? http_server_->Port() : 0;
}

}  // namespace kav::handlers
