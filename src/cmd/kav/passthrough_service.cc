/*
 * Forwards each request through the owned forwarder under the request's own context.
 */
#include "cmd/kav/passthrough_service.h"

namespace kav::startup {

PassthroughService::PassthroughService(std::unique_ptr<proxy::RequestForwarder> forwarder, std::string region)
    : forwarder_(std::move(forwarder)), region_(std::move(region)) {}

Result<void> PassthroughService::Forward(http::ResponseWriter& w, http::Request& r) {
  return forwarder_->Forward(r.ctx, w, r);
}

}  // namespace kav::startup
