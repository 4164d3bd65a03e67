// A RequestForwarder for tests of the proxy service in front of a real upstream: the real forwarder
// underneath, counting the clients' GETs, and HEADs of objects, that go upstream (an SDK may send
// a HEAD of the bucket of its own after an error answer). While held, those GETs wait at the
// "upstream" until released, so a test can gather readers behind one fetch before any byte of it
// flows.
// For tests only (header-only). Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "proxy/request_forwarder.h"
#include "proxy/request_parts.h"

namespace kav::proxy::testing {

class CountingForwarder final : public RequestForwarder {
 public:
  explicit CountingForwarder(std::unique_ptr<RequestForwarder> inner) : inner_(std::move(inner)) {}

  void Hold() {
    std::lock_guard lock(mu_);
    gate_ = std::make_shared<Event>();
  }
  void Release() {
    std::lock_guard lock(mu_);
    gate_->Set();
  }
  int Gets() const { return gets_.load(); }
  int Heads() const { return heads_.load(); }

  Result<UpstreamResponse> DoRequestWithCreds(const ContextPtr& ctx, const http::Request& request,
                                              const SigningCredentials& credentials) const override {
    if (request.method == "GET") gets_.fetch_add(1);
    std::shared_ptr<Event> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (!gate->Wait(*ctx)) return Fail("held request gave up");
    return inner_->DoRequestWithCreds(ctx, request, credentials);
  }
  Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr& ctx, const ObjectRef& object,
                                                   const SigningCredentials& credentials,
                                                   const Preconditions& preconditions,
                                                   std::string_view range) const override {
    return inner_->DoConditionalGetRequest(ctx, object, credentials, preconditions, range);
  }
  Result<UpstreamResponse> DoConditionalHeadRequest(const ContextPtr& ctx, const ObjectRef& object,
                                                    const SigningCredentials& credentials,
                                                    const Preconditions& preconditions) const override {
    return inner_->DoConditionalHeadRequest(ctx, object, credentials, preconditions);
  }
  Result<UpstreamResponse> DoFullObjectRequest(const ContextPtr& ctx, const ObjectRef& object,
                                               const SigningCredentials& credentials) const override {
    return inner_->DoFullObjectRequest(ctx, object, credentials);
  }
  Result<void> Forward(const ContextPtr& ctx, http::ResponseWriter& writer,
                       const http::Request& request) const override {
    if (request.method == "GET") gets_.fetch_add(1);
    if (request.method == "HEAD" && !ParseBucketKey(request).key.empty()) heads_.fetch_add(1);
    return inner_->Forward(ctx, writer, request);
  }
  Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             const http::Request& request) const override {
    return inner_->ForwardWithCapture(ctx, writer, request);
  }
  Result<ValidatedCredentials> ValidateAndGetCredentials(const http::Request& request) const override {
    return inner_->ValidateAndGetCredentials(request);
  }

 private:
  const std::unique_ptr<RequestForwarder> inner_;
  mutable std::mutex mu_;
  std::shared_ptr<Event> gate_ = [] {  // REQUIRES: mu_ held
    auto open = std::make_shared<Event>();
    open->Set();
    return open;
  }();
  mutable std::atomic<int> gets_{0};
  mutable std::atomic<int> heads_{0};
};

}  // namespace kav::proxy::testing
