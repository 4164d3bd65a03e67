// The client side of one cache call to another node: a gRPC call context that ends when the
// caller's kav::Context ends, so a cancelled request never leaves a call running at a peer.
// Owned by the code that makes the call; lives as long as the call's stream.
#pragma once

#include <memory>

#include <grpcpp/client_context.h>

#include "base/context.h"

namespace quarn::server {

struct OutgoingCall {
  grpc::ClientContext grpc;
  // Declared after `grpc`, so they are reset (and their callbacks can no longer run) before `grpc`
  // goes. `answer_bound` cancels a call whose owner did not answer within its bound: a read's first
  // answer (reset once it arrived), each step of a put (replaced by the next step's).
  kav::ContextRegistration cancel;
  kav::ContextRegistration answer_bound;
};

// A call context cancelled when `ctx` ends (at once when it already has).
inline std::unique_ptr<OutgoingCall> BindCall(const kav::Context& ctx) {
  auto call = std::make_unique<OutgoingCall>();
  call->cancel = ctx.OnDone([c = &call->grpc] { c->TryCancel(); });
  return call;
}

}  // namespace quarn::server
