/*
 * Defines the five sentinel routing errors, builds errors that carry a RouterError payload, and
 * sorts failures into retryable, curable or final. Each error's text is composed once, when it is
 * built, from the kind, message, node, key and cause. Classification looks for a RouterError
 * payload first: only the connection-failure kind is retryable, and every other kind is final.
 * Only errors without that payload fall through to their RPC status code. IsRetryableError and
 * IsCurable both rest on IsRoutingError.
 */
#include "quarn/coordinator/router/router_error.h"

#include <utility>

#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::router {

// Each sentinel is a function-local static, so every call returns the same object, built once on
// first use even when first calls race.
const kav::Error& ErrNodeNotFound() {
  static const kav::Error err("node not found in ring");
  return err;
}

const kav::Error& ErrCircuitBreakerOpen() {
  static const kav::Error err("circuit breaker open");
  return err;
}

const kav::Error& ErrLocalRouting() {
  static const kav::Error err("cannot route to local node");
  return err;
}

const kav::Error& ErrConnectionFailed() {
  static const kav::Error err("failed to establish connection");
  return err;
}

const kav::Error& ErrMaxRetriesExceeded() {
  static const kav::Error err("max retries exceeded");
  return err;
}

// Node and key are always printed, even when empty. For example, kind "circuit breaker open",
// message "m", node "n2", key "k" and cause "x" give "circuit breaker open: m (node=n2, key=k):
// x".
std::string RouterError::Text() const {
  std::string out = type.Message();
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  out += " (node=";
  out += node_id;
  out += ", key=";
  out += key;
  out += ')';
  if (cause) {
    out += ": ";
    out += cause->What();
  }
  return out;
}

kav::Error NewRouterError(const kav::Error& type, std::string_view node_id, std::string_view key,
                          std::string_view message, const kav::Error* cause) {
  // A null cause becomes nullopt; otherwise the cause is copied into the payload.
  RouterError re{type, std::string(node_id), std::string(key), std::string(message),
                 cause ? std::optional<kav::Error>(*cause) : std::nullopt};
  // The text is rendered before `re` is moved into the payload below.
  std::string text = re.Text();
  // The kind is the hidden link of the chain, so Is() sees it and the text is printed once.
  return kav::Error::WithPayload(std::move(text), std::move(re), &type,
                                 kav::Error::CauseText::kHidden);
}

namespace {

enum class Verdict { kNoRouterError, kRetryable, kFinal };

Verdict RouterVerdict(const kav::Error& err) {
  const RouterError* re = kav::As<RouterError>(err);
  if (re == nullptr) return Verdict::kNoRouterError;
  // Only the kind decides: a max-retries error whose cause is a refused connection is still final.
  return re->type.SameAs(ErrConnectionFailed()) ? Verdict::kRetryable : Verdict::kFinal;
}

}  // namespace

bool IsRoutingError(const kav::Error& err) {
  switch (RouterVerdict(err)) {
    case Verdict::kRetryable: return true;
    case Verdict::kFinal: return false;
    case Verdict::kNoRouterError: break;
  }
  // Reached only without a RouterError payload; an error with no status code, such as a plain or
  // context error, is not retryable.
  const std::optional<grpc::StatusCode> code = StatusCodeOf(err);
  if (!code) return false;
  switch (*code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::UNAVAILABLE:
      return true;
    default:
      return false;
  }
}

bool IsRetryableError(const kav::Error& err) {
  // A RouterError decides by its kind; anything else is judged as a routing error would be.
  return IsRoutingError(err);
}

bool IsCurable(const kav::Error& err) {
  // RESOURCE_EXHAUSTED is curable but not retryable; an error with no code compares unequal here.
  return IsRoutingError(err) || StatusCodeOf(err) == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

kav::Error InBandRefusal(std::string text, int32_t code) {
  // Code 0 yields a plain error with no status code, so none of the tests above treat it as
  // curable.
  if (code == 0) return kav::Error(std::move(text));
  return StatusError(grpc::Status(static_cast<grpc::StatusCode>(code), std::move(text)));
}

}  // namespace quarn::router
