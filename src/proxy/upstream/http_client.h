// The HTTP client through which every upstream request leaves the gateway.
//
// Built on libcurl, with a pool of long-lived handles so that connections to the upstream are
// reused (see handle_pool.h). Behaviour that the rest of the proxy relies on:
// - The request goes out as given: the URL's path is sent as it is (no dot-segment folding), the
//   headers are sent as they are (the Host header included, so the host that was signed is the host
//   that is sent), and nothing is added but Content-Length or Transfer-Encoding for the body. Hop-by-hop
//   headers of the request are dropped.
// - Answers are neither decompressed nor redirected, and no Accept-Encoding is added.
// - Direct connections only; environment proxy settings are ignored.
// - An https upstream must present a certificate that chains to a trusted authority (the system's
//   store) and names the URL's host; otherwise the request fails. There is no switch to skip this.
// - One overall time-out covers connecting, sending, waiting and reading the whole body.
// - The context given to Do ends the transfer, at any stage, within a moment of its end.
//
// Answers are pull streams: Do returns when the status and headers have arrived, and the body is
// then read in pieces from UpstreamResponse::body on the caller's thread, which also drives the
// transfer (no thread of the client's own runs it; see curl_transfer.h).
//
// Thread-safe: any number of requests may run at once from any threads. Do blocks until the answer's
// headers arrive or the request fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "base/stream.h"

namespace kav::proxy::upstream {

class HandlePool;

struct ClientOptions {
  // Idle connections kept for reuse, per host and in total; 0 or below means 100.
  int max_idle_conns_per_host = 100;
  // An idle connection is closed after this long.
  std::chrono::milliseconds idle_conn_timeout = std::chrono::seconds(90);
  // Overall limit of one request, body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // For tests only, never set from configuration: "HOST:PORT:ADDRESS" entries that send requests
  // for HOST:PORT to ADDRESS without asking the resolver (as curl's CURLOPT_RESOLVE), so that a
  // test can reach a server on 127.0.0.1 under a real-looking name and its sub-domains.
  std::vector<std::string> resolve_overrides;
  // For tests only, never set from configuration: a PEM file of the certificate authorities that
  // the upstream's certificate must chain to, in place of the system's store (empty: the system's
  // store). Verification itself is never turned off.
  std::string ca_file;
};

struct UpstreamRequest {
  std::string method;
  // Absolute http(s) URL; path and query escaped exactly as they must appear on the wire.
  std::string url;
  http::Headers headers;
  // The body, read until it ends; nullptr for none. Owned by the transfer until the answer is done.
  std::unique_ptr<kav::Reader> body;
  // Declared body length; -1 sends the body chunked. A body longer than declared is cut at the
  // declared length; a shorter one fails the request.
  int64_t content_length = -1;
};

struct UpstreamResponse {
  int status_code = 0;
  // The answer's headers as received, hop-by-hop headers removed.
  http::Headers headers;
  // The declared Content-Length, or -1.
  int64_t content_length = -1;
  // The body; Read returns 0 at its end, or the error that ended the transfer early. Destroying it
  // ends the transfer and returns the connection to the pool when the body was read to its end.
  std::unique_ptr<kav::Reader> body;
};

class HttpClient {
 public:
  // Fails when libcurl cannot be set up, or a ca_file is given that cannot be read.
  static Result<std::unique_ptr<HttpClient>> Create(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and waits for the answer's status and headers. An answer of any status is a
  // success; an error means that no answer arrived (refused, reset, timed out, cancelled, or the
  // request body failed). The response may outlive the client.
  Result<UpstreamResponse> Do(const ContextPtr& ctx, UpstreamRequest request) const;

  // Handles kept idle for reuse (one connection each at most).
  size_t IdleConnections() const;

 private:
  HttpClient(ClientOptions options, std::shared_ptr<HandlePool> pool);

  const ClientOptions options_;
  const std::shared_ptr<HandlePool> pool_;
};

// True for the headers that belong to one connection and never cross a proxy.
bool IsHopByHopHeader(std::string_view name);

}  // namespace kav::proxy::upstream
