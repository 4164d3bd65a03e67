// What the forwarders of both modes share: each owns a BaseForwarder, and the gateway's own
// requests (the conditional and whole-object reads behind the cache) go through it as they are,
// signed with the credentials given. Subclasses decide how client requests are validated and sent.
//
// Thread-safe as the base forwarder is; calls block on the upstream.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "proxy/base_forwarder.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy {

class BaseBackedForwarder : public RequestForwarder {
 public:
  Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr& ctx, const ObjectRef& object,
                                                   const SigningCredentials& credentials,
                                                   const Preconditions& preconditions,
                                                   std::string_view range) const final {
    return base_->DoConditionalGetRequest(ctx, object, credentials, preconditions, range);
  }
  Result<UpstreamResponse> DoConditionalHeadRequest(const ContextPtr& ctx, const ObjectRef& object,
                                                    const SigningCredentials& credentials,
                                                    const Preconditions& preconditions) const final {
    return base_->DoConditionalHeadRequest(ctx, object, credentials, preconditions);
  }
  Result<UpstreamResponse> DoFullObjectRequest(const ContextPtr& ctx, const ObjectRef& object,
                                               const SigningCredentials& credentials) const final {
    return base_->DoFullObjectRequest(ctx, object, credentials);
  }

 protected:
  explicit BaseBackedForwarder(std::unique_ptr<BaseForwarder> base) : base_(std::move(base)) {}

  BaseForwarder& base() const { return *base_; }

 private:
  const std::unique_ptr<BaseForwarder> base_;
};

}  // namespace kav::proxy
