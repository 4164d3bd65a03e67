// A RequestForwarder for tests of the proxy service in front of a real upstream: the real forwarder
// underneath, counting the clients' GETs, and HEADs of objects, that go upstream (an SDK may send
// a HEAD of the bucket of its own after an error answer). While held, those GETs wait at the
// "upstream" until released, so a test can gather readers behind one fetch before any byte of it
// flows. The answers to those GETs can be shaped: their bodies sent at a given rate, or failed
// before their first byte (the head came, then the upstream broke off), or their ETags taken away
// (as an upstream that sends none).
// For tests only (header-only). Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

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
  // Bodies of the GETs' answers from now on come at most `bytes_per_second` (0: as fast as they
  // come).
  void SetBodyRate(int64_t bytes_per_second) { body_rate_.store(bytes_per_second); }
  // Bodies of the GETs' answers from now on fail before their first byte.
  void FailBodies(bool fail) { fail_bodies_.store(fail); }
  // The GETs' answers from now on come without an ETag.
  void StripETags(bool strip) { strip_etags_.store(strip); }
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
    Result<UpstreamResponse> answer = inner_->DoRequestWithCreds(ctx, request, credentials);
    if (answer && request.method == "GET" && strip_etags_.load()) answer->headers.Del("ETag");
    if (answer && request.method == "GET" && answer->body != nullptr) {
      if (fail_bodies_.load()) {
        answer->body = std::make_unique<ShapedBody>(std::move(answer->body), 0, true);
      } else if (const int64_t rate = body_rate_.load(); rate > 0) {
        answer->body = std::make_unique<ShapedBody>(std::move(answer->body), rate, false);
      }
    }
    return answer;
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
  // An answer's body at a rate, or one that breaks off before its first byte.
  class ShapedBody final : public Reader {
   public:
    ShapedBody(std::unique_ptr<Reader> inner, int64_t rate, bool fail)
        : inner_(std::move(inner)), rate_(rate), fail_(fail), begun_(std::chrono::steady_clock::now()) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (fail_) return Fail("upstream connection reset before the body");
      // Pieces of a tenth of a second's bytes, each once its time came.
      const size_t most = static_cast<size_t>(std::max<int64_t>(rate_ / 10, 1));
      Result<size_t> n = inner_->Read(buf.first(std::min(buf.size(), most)));
      if (!n || *n == 0) return n;
      sent_ += static_cast<int64_t>(*n);
      std::this_thread::sleep_until(begun_ + std::chrono::microseconds(sent_ * 1'000'000 / rate_));
      return n;
    }

   private:
    const std::unique_ptr<Reader> inner_;
    const int64_t rate_;
    const bool fail_;
    const std::chrono::steady_clock::time_point begun_;
    int64_t sent_ = 0;
  };

  const std::unique_ptr<RequestForwarder> inner_;
  mutable std::mutex mu_;
  std::shared_ptr<Event> gate_ = [] {  // REQUIRES: mu_ held
    auto open = std::make_shared<Event>();
    open->Set();
    return open;
  }();
  mutable std::atomic<int> gets_{0};
  mutable std::atomic<int> heads_{0};
  std::atomic<int64_t> body_rate_{0};
  std::atomic<bool> fail_bodies_{false};
  std::atomic<bool> strip_etags_{false};
};

}  // namespace kav::proxy::testing
