// The HTTP/1.1 server: accepts connections, waits for their requests on event-loop workers (no
// thread per connection), and calls the handler for every request on the worker that read its
// head, where the handler may block; reads and writes there are bounded by absolute deadlines.
//
// Behaviour S3 clients rely on: request bodies of any size streamed to the handler on demand;
// `Expect: 100-continue` answered when the handler first reads the body; a request body the handler
// left unread drained (up to a bound) so the connection can be reused, or else the connection
// closed; each request's context cancelled when its client goes away, when the server is cut, and
// when the handler returns.
//
// Thread-safe: Listen, then Serve on one task; Shutdown and Close from any other. Serve blocks.
// Threads: the one running Serve (accepting), event-loop workers (about the usable cores, more
// while handlers block) and their supervisor, a watchdog.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"

namespace kav::http {

class TlsContext;

struct ServerOptions {
  // From the first byte of a request's head to the end of its body.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(300);
  // From the end of a request's head to the end of its response.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(300);
  // Between requests on a kept-alive connection, and from the connection's start (TLS handshake
  // included) to the first byte of its first request (or the read time-out when shorter).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Request line plus header fields; also each chunk header and the trailer section of a body.
  size_t max_header_bytes = 1 << 20;
  // An unread request body up to this size that arrives within a second is read and dropped
  // before the response, keeping the connection; a longer or slower one is not waited for: the
  // response goes out at once and the connection closes.
  uint64_t max_drain_bytes = 256 * 1024;
  // Connections open at once (and never more than the descriptor limit allows, less a reserve
  // for the rest of the process). At the bound a new client is taken and the connection that has
  // waited longest (idle between requests, or without a complete request head) closed to make
  // room; only while every open connection has a request in progress does the server stop
  // accepting (the kernel's backlog holds new ones meanwhile). At least 1.
  size_t max_connections = 10000;
  // TLS when set (see tls_transport.h).
  std::shared_ptr<TlsContext> tls;
};

// Returned by Serve after Shutdown or Close: the orderly end, no failure.
const Error& ErrServerClosed();

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  // Close(), then waits for every handler to return. Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket (see Listener::Listen). Once only, before Serve.
  Result<void> Listen(std::string_view host, int port);
  // The bound "ip:port" and port (after Listen).
  std::string Addr() const;
  int Port() const;

  // Accepts connections until Shutdown or Close, then returns ErrServerClosed; another error when
  // accepting fails for good. Listen must have succeeded (it starts the event-loop workers). At
  // max_connections it makes room as described there.
  Result<void> Serve();

  // Graceful stop: the listener closes at once, idle connections close, and requests in flight
  // may finish (their connections close after the response) until `ctx` ends; then it returns
  // ctx's error, leaving those connections running. Idempotent.
  Result<void> Shutdown(const Context& ctx);

  // Hard stop: closes the listener, cancels every request in flight, cuts every connection, and
  // waits up to `grace` for the connections to end. Fails when some did not (a handler that
  // ignores its context). Idempotent.
  Result<void> Close(std::chrono::nanoseconds grace = std::chrono::seconds(5));

  // Connections open now (accepted and not yet ended).
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kav::http
