#include "quarn/coordinator/router/cache_client.h"

#include <grpcpp/impl/rpc_method.h>

namespace quarn::router {

// The method name the generated stub calls: the wire get is the same call, read differently.
constexpr char kGetMethod[] = "/cache.CacheService/Get";

struct CacheClient::Parts {
  explicit Parts(std::shared_ptr<grpc::Channel> ch)
      : channel(std::move(ch)),
        stub(cache::CacheService::NewStub(channel)),
        get(kGetMethod, grpc::internal::RpcMethod::SERVER_STREAMING, channel) {}

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<cache::CacheService::Stub> stub;
  // Registered with the channel once, as the stub registers its own methods.
  grpc::internal::RpcMethod get;
};

CacheClient::CacheClient(std::shared_ptr<grpc::Channel> channel)
    : parts_(std::make_shared<const Parts>(std::move(channel))) {}

cache::CacheService::StubInterface* CacheClient::stub() const {
  return parts_ == nullptr ? nullptr : parts_->stub.get();
}

std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>> CacheClient::GetWire(
    grpc::ClientContext* ctx, const cache::GetRequest& request) const {
  return std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>>(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(parts_->channel.get(),
                                                                     parts_->get, ctx, request));
}

}  // namespace quarn::router
