// The HTTP/1.1 server: accepts connections and runs each on a task of its own, with blocking
// reads and writes bounded by absolute deadlines, and calls the handler for every request.
//
// Behaviour S3 clients rely on: request bodies of any size streamed to the handler on demand;
// `Expect: 100-continue` answered when the handler first reads the body; a request body the handler
// left unread drained (up to a bound) so the connection can be reused, or else the connection
// closed; each request's context cancelled when its client goes away, when the server is cut, and
// when the handler returns.
//
// Thread-safe: Listen, then Serve on one task; Shutdown and Close from any other. Serve blocks.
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
  // From the first byte of a request's head to the end of its body (and for a TLS handshake).
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(300);
  // From the end of a request's head to the end of its response.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(300);
  // Between requests on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Request line plus header fields; also each chunk header and the trailer section of a body.
  size_t max_header_bytes = 1 << 20;
  // An unread request body up to this size that arrives within a second is read and dropped
  // before the response, keeping the connection; a longer or slower one is not waited for: the
  // response goes out at once and the connection closes.
  uint64_t max_drain_bytes = 256 * 1024;
  // Connections served at once, each on a thread of its own. At the bound the server stops
  // accepting until one ends (the kernel's backlog holds new ones meanwhile), so a flood of
  // connections cannot exhaust threads and memory. At least 1.
  size_t max_connections = 10000;
  // TLS when set (see tls_transport.h).
  std::shared_ptr<TlsContext> tls;
};

// Returned by Serve after Shutdown or Close: the orderly end, no failure.
const Error& ErrServerClosed();

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  // Close(), then waits for every connection task. Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket (see Listener::Listen). Once only, before Serve.
  Result<void> Listen(std::string_view host, int port);
  // The bound "ip:port" and port (after Listen).
  std::string Addr() const;
  int Port() const;

  // Accepts connections until Shutdown or Close, then returns ErrServerClosed; another error when
  // accepting fails for good. Listen must have succeeded. While max_connections are open it waits
  // for one to end before accepting the next; a connection whose thread cannot be started is
  // closed at once.
  Result<void> Serve();

  // Graceful stop: the listener closes at once, idle connections close, and requests in flight
  // may finish (their connections close after the response) until `ctx` ends; then it returns
  // ctx's error, leaving those connections running. Idempotent.
  Result<void> Shutdown(const Context& ctx);

  // Hard stop: closes the listener, cancels every request in flight, cuts every connection, and
  // waits up to `grace` for the connection tasks to end. Fails when some did not (a handler that
  // ignores its context). Idempotent.
  Result<void> Close(std::chrono::nanoseconds grace = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kav::http
