// The gateway's HTTP(S) front end: the S3 route table over the proxy Service, served by the HTTP
// server with read and write time-outs of 300 s and an idle time-out of 120 s.
//
// Listen binds the port (so start-up can report readiness only once it is bound); Start serves
// until Stop, on the task that calls it; Stop shuts down gracefully: the listener and idle
// connections close at once, requests in flight may finish until the context ends, and those
// still running then are cancelled and waited for (a few seconds at most).
// Thread-safe: Start on the server task, Stop from any other; Stop before Start makes Start return
// at once. Destroy only after Start returned, and never after Stop failed with
// ErrRequestsStillRunning (requests that ignore their cancellation still use the server).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "handlers/router.h"
#include "handlers/service.h"
#include "http/server.h"

namespace kav::handlers {

// Returned (wrapped) by Stop when requests in flight did not end even after they were cancelled.
const Error& ErrRequestsStillRunning();

class Server {
 public:
  // `service` receives every proxied request and must outlive the server. The listen address is
  // "<bind_ip>:<port>"; the route table is built at once. The port is taken as configured, without
  // narrowing: one outside 0..65535 fails at Listen.
  Server(std::shared_ptr<Service> service, std::string bind_ip, int64_t port, bool pprof_enabled);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // TLS with these PEM files, used only when both are non-empty.
  void SetTLS(std::string cert_file, std::string key_file);
  // Time-outs other than the defaults (tests).
  void SetTimeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                   std::chrono::nanoseconds idle);

  // Opens the listener: a port outside 0..65535, an address in use or an unreadable TLS file is
  // an error. Start calls it when it was not called before.
  Result<void> Listen();
  // Serves until Stop; then returns http::ErrServerClosed(), which reports the orderly close.
  Result<void> Start();
  // See the class comment. No effect and no error before Start/Listen created the server. Fails
  // with the context's error when requests had to be cancelled, and with ErrRequestsStillRunning
  // when some of them did not end even then.
  Result<void> Stop(const Context& ctx);

  // The bound address and port (after Listen).
  std::string Addr() const;
  int Port() const;
  const Router& router() const { return router_; }

 private:
  const std::shared_ptr<Service> service_;
  const std::string bind_addr_;
  const std::string bind_ip_;
  const int64_t port_;
  const bool pprof_enabled_;
  const Router router_;
  std::string tls_cert_file_;
  std::string tls_key_file_;
  http::ServerOptions options_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::unique_ptr<http::Server> http_server_;  // created by Listen, used by Stop
};

// The front end over `service`, listening on "<bind_ip>:<port>", with the profiling routes when
// `pprof_enabled`.
std::unique_ptr<Server> NewServer(std::shared_ptr<Service> service, std::string bind_ip, int64_t port,
                                  bool pprof_enabled);

}  // namespace kav::handlers
