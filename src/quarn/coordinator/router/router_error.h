// Routing failures: the five sentinel kinds, RouterError (a kind with the node, key, message and
// cause of one failure), and the tests of which failures a caller may retry.
//
// A RouterError is the typed payload of a kav::Error whose chain links (hidden) to its kind, so
//   kav::Is(err, ErrConnectionFailed())
// holds for a connection failure through any number of wraps, and kav::As<RouterError>(err) finds
// the details. The cause is kept in the payload only: Is() against another kind looks at the kind,
// never at the cause (a max-retries failure caused by a refused connection is not itself a
// connection failure).
// Pure functions; thread-safe; the errors are immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::router {

const kav::Error& ErrNodeNotFound();         // "node not found in ring"
const kav::Error& ErrCircuitBreakerOpen();   // "circuit breaker open"
const kav::Error& ErrLocalRouting();         // "cannot route to local node"
const kav::Error& ErrConnectionFailed();     // "failed to establish connection" (retryable)
const kav::Error& ErrMaxRetriesExceeded();   // "max retries exceeded"

struct RouterError {
  kav::Error type;  // one of the five sentinels, or ErrInvalidationDeferred (invalidation.h)
  std::string node_id;
  std::string key;
  std::string message;
  std::optional<kav::Error> cause;

  // "<type>: <message> (node=<node>, key=<key>): <cause>"; without a cause the last part is left
  // out, without a message the ": <message>" part.
  std::string Text() const;
};

// A new error carrying a RouterError of kind `type` (one of the sentinels above).
kav::Error NewRouterError(const kav::Error& type, std::string_view node_id, std::string_view key,
                          std::string_view message, const kav::Error* cause = nullptr);

// True for a connection failure and for an RPC status that a retry may cure (Canceled,
// DeadlineExceeded, Aborted, Unavailable); false for the other routing kinds and anything else.
bool IsRoutingError(const kav::Error& err);

// True for a connection failure; false for the four other routing kinds; otherwise as
// IsRoutingError.
bool IsRetryableError(const kav::Error& err);

// True for a failure of an invalidation that another moment or another node may cure: a routing
// error (above), and a refusal for room (ResourceExhausted: a full store, or the hop limit of a
// relay that could not reach the owner). False for an owner's definitive answer.
bool IsCurable(const kav::Error& err);

// A refusal that a node answered in band (text and code of a put's or delete's answer): with a
// code, a status error of that code (StatusCodeOf and the tests above see it); with 0 (a node that
// does not say), a plain error, which nothing takes for curable.
kav::Error InBandRefusal(std::string text, int32_t code);

}  // namespace quarn::router
