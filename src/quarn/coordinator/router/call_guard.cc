#include "quarn/coordinator/router/call_guard.h"

#include <exception>
#include <string>

#include "quarn/common/metrics.h"

namespace quarn::router {
namespace {

grpc::Status Recovered(std::string_view method, std::string_view what) {
  common::Metrics().grpc_panics_recovered.WithLabelValues(method).Increment();
  // C++ keeps no stack trace of a throw, so the record carries the method and the exception only.
  kav::log::Error("grpc: recovered from panic in handler", {{"method", method}, {"panic", what}});
  return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
}

}  // namespace

grpc::Status CallGuard::Run(grpc::ServerContextBase& ctx, std::string_view method, Answer answer,
                            const std::function<grpc::Status()>& handler) const {
  // An exception must never reach gRPC's own frames (it would end the process), so the token check
  // is covered too.
  try {
    if (options_.token_check) {
      if (grpc::Status st = options_.token_check(ctx); !st.ok()) return st;
    }
    if (!options_.epoch) return handler();

    if (grpc::Status st = CheckHopCount(ExtractRequestMetadata(ctx).hop_count); !st.ok()) return st;
    grpc::Status st = handler();
    if (answer == Answer::kUnary || (answer == Answer::kClientStream && st.ok())) {
      SetResponseMetadata(ctx, ResponseMetadata{options_.epoch()});
    }
    return st;
  } catch (const std::exception& e) {
    return Recovered(method, e.what());
  } catch (...) {
    return Recovered(method, "unknown exception");
  }
}

}  // namespace quarn::router
