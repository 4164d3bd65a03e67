/*
 * Connects the cluster token to gRPC. On the server side, GRPCTokenCheck copies a call's client
 * metadata into the neutral CallMetadata view and passes it to ValidateGRPCToken, answering
 * Unauthenticated on failure. On the client side, GRPCTokenDialOption adds a factory to the dial
 * settings; the factory makes one TokenInterceptor per call, and that interceptor adds the token
 * to the call's initial metadata. Each closure and factory keeps its own copy of the token, and
 * each interceptor refers to its factory's copy.
 */
#include "quarn/server/rpc_token_glue.h"

#include <memory>
#include <string_view>
#include <utility>

#include <grpcpp/support/client_interceptor.h>

#include "quarn/server/rpc_token.h"

namespace quarn::server {
namespace {

using grpc::experimental::InterceptionHookPoints;

class TokenInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TokenInterceptor(const std::string& token) : token_(token) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Only the hook that sends initial metadata gets the token; every other hook point of the
    // batch passes through unchanged.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(std::string(kGRPCAuthTokenKey), token_);
    }
    // Proceed must run on every hook, or the call's batch does not go on.
    methods->Proceed();
  }

 private:
  const std::string& token_;  // owned by the factory, which outlives the channel's interceptors
};

class TokenInterceptorFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TokenInterceptorFactory(std::string token) : token_(std::move(token)) {}
  // gRPC calls this once for each call on the channel, so each call gets a new interceptor that
  // refers to the same string.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // gRPC takes ownership of the interceptor and deletes it when the call ends.
    return std::make_unique<TokenInterceptor>(token_).release();
  }

 private:
  const std::string token_;
};

}  // namespace

router::TokenCheck GRPCTokenCheck(std::string token) {
  // The lambda owns its copy of the token, so the check stays valid however long the router keeps
  // it.
  return [token = std::move(token)](const grpc::ServerContextBase& ctx) {
    const auto& incoming = ctx.client_metadata();
    CallMetadata metadata;
    metadata.reserve(incoming.size());
    // The views point into the call's own metadata, which lives longer than this check, so no
    // bytes are copied.
    for (const auto& [key, value] : incoming) {
      metadata.emplace_back(std::string_view(key.data(), key.size()),
                            std::string_view(value.data(), value.size()));
    }
    // A call with no metadata at all is passed as null and fails with "missing metadata", not with
    // "missing auth token".
    auto valid = ValidateGRPCToken(incoming.empty() ? nullptr : &metadata, token);
    if (valid) return grpc::Status::OK;
    // Message() is used as the status text, so the caller sees the plain reason.
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, valid.error().Message());
  };
}

router::DialOption GRPCTokenDialOption(std::string token) {
  return [token = std::move(token)](router::DialSettings& settings) {
    // Each use of the option adds its own factory, and each factory holds a copy of the token.
    settings.interceptors.push_back(std::make_unique<TokenInterceptorFactory>(token));
  };
}

}  // namespace quarn::server
