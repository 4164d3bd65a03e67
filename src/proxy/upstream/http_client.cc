/*
 * Sets up the handle pool from ClientOptions and runs each request as a CurlTransfer on that pool;
 * Do hands the started transfer back as the response body, so reading the body drives the rest of
 * the transfer.
 */
#include "proxy/upstream/http_client.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "base/unique_fd.h"
#include "http/headers.h"
#include "proxy/upstream/curl_transfer.h"
#include "proxy/upstream/handle_pool.h"

namespace kav::proxy::upstream {
namespace {

constexpr int kDefaultMaxIdleConns = 100;

}  // namespace

bool IsHopByHopHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Keep-Alive", "TE",     "Trailer",
                                                "Transfer-Encoding",       "Upgrade"};
  for (std::string_view hop : kNames) {
    if (http::EqualFold(name, hop)) return true;
  }
  // Any name starting with Proxy- in any case is hop-by-hop too, so proxy-authorization matches
  // while a bare Proxy does not.
  return name.size() >= 6 && http::EqualFold(name.substr(0, 6), "Proxy-");
}

HttpClient::HttpClient(ClientOptions options, std::shared_ptr<HandlePool> pool)
    : options_(options), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::Create(ClientOptions options) {
  // Zero or a negative value falls back to 100, and the pool applies this one limit to all of its
  // idle entries together.
  if (options.max_idle_conns_per_host <= 0) options.max_idle_conns_per_host = kDefaultMaxIdleConns;
  // A CA file that cannot be read would otherwise fail every https request, each with curl's
  // terser reason; say so once, here.
  if (!options.ca_file.empty()) {
    // The file is opened only to prove that it is readable; the descriptor is closed when ca
    // leaves scope.
    UniqueFd ca(::open(options.ca_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ca) return Fail(Error::FromErrno(errno, "upstream client: cannot read CA file " + options.ca_file));
  }
  KAV_ASSIGN_OR_RETURN(std::shared_ptr<HandlePool> pool,
                       HandlePool::Create(static_cast<size_t>(options.max_idle_conns_per_host),
                                          options.idle_conn_timeout));
  return std::unique_ptr<HttpClient>(new HttpClient(options, std::move(pool)));
}

Result<UpstreamResponse> HttpClient::Do(const ContextPtr& ctx, UpstreamRequest request) const {
  const CurlTransfer::Settings settings{options_.timeout, options_.idle_conn_timeout,
                                        options_.resolve_overrides, options_.ca_file};
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<CurlTransfer> transfer,
                       CurlTransfer::Start(pool_, ctx, settings, std::move(request)));
  UpstreamResponse response;
  // Status, length and headers are taken before the transfer is moved into body, because transfer
  // is empty after that move.
  response.status_code = transfer->status_code();
  response.content_length = transfer->content_length();
  response.headers = transfer->TakeHeaders();
  response.body = std::move(transfer);
  return response;
}

size_t HttpClient::IdleConnections() const { return pool_->IdleCount(); }

}  // namespace kav::proxy::upstream
