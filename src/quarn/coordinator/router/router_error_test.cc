/*
 * Checks how routing errors print, what Is and As see through a Wrap, and which failures count as
 * retryable. It also checks that a status error keeps its code and message through a wrap. The
 * printing cases cover all three text shapes: with a cause, with only a message, and with neither.
 */
#include "quarn/coordinator/router/router_error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::router {
namespace {

TEST(RouterError, TextsOfTheThreeShapes) {
  const kav::Error cause("dial tcp: refused");
  struct Case {
    kav::Error err;
    std::string want;
  };
  const Case cases[] = {
      {NewRouterError(ErrConnectionFailed(), "n2", "k", "failed to connect to h:1", &cause),
       "failed to establish connection: failed to connect to h:1 (node=n2, key=k): dial tcp: "
       "refused"},
      {NewRouterError(ErrLocalRouting(), "n1", "k", "caller should check IsLocal first"),
       "cannot route to local node: caller should check IsLocal first (node=n1, key=k)"},
      {NewRouterError(ErrNodeNotFound(), "n3", "", ""), "node not found in ring (node=n3, key=)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.What(), c.want);
  }
}

TEST(RouterError, KindIsSeenThroughWrapsButTheCauseIsNotAKind) {
  const kav::Error refused = NewRouterError(ErrConnectionFailed(), "n2", "", "failed");
  const kav::Error exhausted =
      NewRouterError(ErrMaxRetriesExceeded(), "n2", "k", "failed after 4 attempts", &refused);
  // The wrap only prefixes "get k: "; the kind and the payload stay reachable through it.
  const kav::Error wrapped = kav::Wrap(exhausted, "get k");

  EXPECT_TRUE(kav::Is(wrapped, ErrMaxRetriesExceeded()));
  // The cause's kind is not seen from outside, so a max-retries error is never taken for a
  // connection failure.
  EXPECT_FALSE(kav::Is(wrapped, ErrConnectionFailed()));
  const RouterError* re = kav::As<RouterError>(wrapped);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->node_id, "n2");
  ASSERT_TRUE(re->cause.has_value());
  EXPECT_TRUE(kav::Is(*re->cause, ErrConnectionFailed()));
  // The cause's own full text, including its node and empty key, follows the outer error's text.
  EXPECT_EQ(wrapped.What(),
            "get k: max retries exceeded: failed after 4 attempts (node=n2, key=k): "
            "failed to establish connection: failed (node=n2, key=)");
}

TEST(RouterError, WhichFailuresMayBeRetried) {
  auto kind = [](const kav::Error& type) { return NewRouterError(type, "n", "k", "m"); };
  auto status = [](grpc::StatusCode code) { return StatusError(grpc::Status(code, "x")); };
  struct Case {
    std::string name;
    kav::Error err;
    bool retryable;
  };
  // Each case runs against both functions, which must agree; RouterError kinds decide by kind, and
  // the rest decide by status code.
  const Case cases[] = {
      {"connection failed", kind(ErrConnectionFailed()), true},
      {"wrapped connection failed", kav::Wrap(kind(ErrConnectionFailed()), "ctx"), true},
      {"circuit open", kind(ErrCircuitBreakerOpen()), false},
      {"local", kind(ErrLocalRouting()), false},
      {"not found", kind(ErrNodeNotFound()), false},
      {"max retries", kind(ErrMaxRetriesExceeded()), false},
      {"unavailable", status(grpc::StatusCode::UNAVAILABLE), true},
      {"cancelled", status(grpc::StatusCode::CANCELLED), true},
      {"deadline", status(grpc::StatusCode::DEADLINE_EXCEEDED), true},
      {"aborted", kav::Wrap(status(grpc::StatusCode::ABORTED), "call"), true},
      {"not found status", status(grpc::StatusCode::NOT_FOUND), false},
      {"plain", kav::Error("disk on fire"), false},
      {"context", kav::ErrCanceled(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryableError(c.err), c.retryable);
    EXPECT_EQ(IsRoutingError(c.err), c.retryable);
  }
}

TEST(RpcStatus, KeepsTheCodeAndPrintsLikeAPeer) {
  const kav::Error err =
      kav::Wrap(StatusError(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too far")), "get");
  EXPECT_EQ(err.What(), "get: rpc error: code = ResourceExhausted desc = too far");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::RESOURCE_EXHAUSTED);
  const grpc::Status back = ToStatus(err);
  EXPECT_EQ(back.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The message comes back without the "get: " wrap prefix or the "rpc error" framing.
  EXPECT_EQ(back.error_message(), "too far");

  EXPECT_EQ(StatusCodeOf(kav::Error("plain")), std::nullopt);
  // An error with no status code converts to UNKNOWN.
  EXPECT_EQ(ToStatus(kav::Error("plain")).error_code(), grpc::StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace quarn::router
