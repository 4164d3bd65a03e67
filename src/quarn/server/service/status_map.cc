/*
 * Turns storage failures into RPC-status errors and picks the numeric code sent with a failed
 * put's or delete's in-band answer. RefusalCode keeps an owner's refusal code first. It then
 * passes the failure through MapStorageErrorToGRPC, so that storage kinds and failures that
 * already carry a status both yield a code, before falling back to routing, deadline and
 * cancellation checks.
 */
#include "quarn/server/service/status_map.h"

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "quarn/coordinator/router/router_error.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/io/errors.h"

namespace quarn::server {

kav::Error MapStorageErrorToGRPC(const kav::Error& err) {
  using storage::ErrorType;
  const storage::StorageError* se = storage::AsStorageError(err);
  // With no StorageError, the same error goes back, so RefusalCode can still read a status the
  // failure already carries.
  if (se == nullptr) return err;
  auto status = [](grpc::StatusCode code, std::string text) {
    return router::StatusError(grpc::Status(code, std::move(text)));
  };
  switch (se->type) {
    case ErrorType::kTypeNotFound:
      return status(grpc::StatusCode::NOT_FOUND, "resource not found");
    case ErrorType::kTypeInvalidRequest:
      // Only this kind keeps the failure's own text, which tells the caller what was wrong with
      // the request.
      return status(grpc::StatusCode::INVALID_ARGUMENT, err.What());
    case ErrorType::kTypeStorageFull:
      return status(grpc::StatusCode::RESOURCE_EXHAUSTED, "storage capacity exceeded");
    case ErrorType::kTypeCorruption:
      return status(grpc::StatusCode::DATA_LOSS, "data corruption detected");
    case ErrorType::kTypeTemporary:
      return status(grpc::StatusCode::UNAVAILABLE, "service temporarily unavailable");
    case ErrorType::kTypeIO:
      // The retryable flag splits I/O failures: Unavailable invites a retry, Internal does not.
      return se->retryable ? status(grpc::StatusCode::UNAVAILABLE, "temporary I/O error")
                           : status(grpc::StatusCode::INTERNAL, "storage I/O error");
    case ErrorType::kTypeLock:
      return status(grpc::StatusCode::ABORTED, "resource temporarily locked");
    case ErrorType::kTypeTimeout:
      return status(grpc::StatusCode::DEADLINE_EXCEEDED, "operation timed out");
    case ErrorType::kTypeInternal:
      // kTypeInternal breaks out to the shared fallback below, which also catches any kind the
      // switch does not list.
      break;
  }
  return status(grpc::StatusCode::INTERNAL, "internal error");
}

int32_t RefusalCode(const kav::Error& err) {
  auto code = [](grpc::StatusCode c) { return static_cast<int32_t>(c); };
  // An owner's refusal keeps the code it already chose; checking it first stops the steps below
  // from recoding it.
  if (const PutError* owner = kav::As<PutError>(err)) return owner->code;
  if (const DeleteError* owner = kav::As<DeleteError>(err)) return owner->code;
  // Non-storage failures come back unchanged, so a failure that is already a status gets its own
  // code here.
  if (std::optional<grpc::StatusCode> status = router::StatusCodeOf(MapStorageErrorToGRPC(err))) {
    return code(*status);
  }
  if (kav::As<router::RouterError>(err) != nullptr) return code(grpc::StatusCode::UNAVAILABLE);
  if (kav::Is(err, kav::ErrDeadlineExceeded())) return code(grpc::StatusCode::DEADLINE_EXCEEDED);
  if (kav::Is(err, kav::ErrCanceled())) return code(grpc::StatusCode::CANCELLED);
  return code(grpc::StatusCode::UNKNOWN);
}

}  // namespace quarn::server
