#include "quarn/coordinator/router/address.h"

#include "base/host_port.h"

namespace quarn::router {
namespace {

std::string WithHostIfEmpty(std::string_view address, std::string_view host) {
  auto split = kav::SplitHostPort(address);
  // A malformed address is left for gRPC to refuse with its own error.
  if (!split || !split->host.empty()) return std::string(address);
  return kav::JoinHostPort(host, split->port);
}

}  // namespace

std::string DialTarget(std::string_view address) { return WithHostIfEmpty(address, "127.0.0.1"); }

std::string ListenTarget(std::string_view address) { return WithHostIfEmpty(address, "0.0.0.0"); }

}  // namespace quarn::router
