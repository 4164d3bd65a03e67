// The proxy Service of a gateway without the caching proxy: every S3 operation is forwarded to the
// upstream as it is, through the request forwarder (which validates or proxy-signs it), and its
// answer is streamed back. Start-up uses it until the caching proxy service is built in.
//
// Thread-safe: the forwarder is; this holds no state of its own. Calls block on the upstream and
// end with the request's context. Owns the forwarder.
#pragma once

#include <memory>
#include <string>

#include "handlers/service.h"
#include "proxy/request_forwarder.h"

namespace kav::startup {

class PassthroughService final : public handlers::Service {
 public:
  PassthroughService(std::unique_ptr<proxy::RequestForwarder> forwarder, std::string region);

  Result<void> HandleGetObject(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  Result<void> HandleHeadObject(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  Result<void> HandlePutObject(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  Result<void> HandleDeleteObject(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  Result<void> HandleCopyObject(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  Result<void> HandleDeleteObjects(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  Result<void> HandleCompleteMultipartUpload(http::ResponseWriter& w, http::Request& r) override {
    return Forward(w, r);
  }
  Result<void> HandlePassthrough(http::ResponseWriter& w, http::Request& r) override { return Forward(w, r); }
  std::string GetRegion() const override { return region_; }

 private:
  Result<void> Forward(http::ResponseWriter& w, http::Request& r);

  const std::unique_ptr<proxy::RequestForwarder> forwarder_;
  const std::string region_;
};

}  // namespace kav::startup
