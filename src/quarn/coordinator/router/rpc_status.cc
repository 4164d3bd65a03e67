/*
 * Converts between gRPC statuses and kav::Error. StatusError builds the text "rpc error: code =
 * Name desc = message" and attaches the code and raw message as an RpcStatus payload. StatusCodeOf
 * and ToStatus read that payload back through kav::As. When no payload is found, they fall back to
 * nothing, or to UNKNOWN with the error's whole text.
 */
#include "quarn/coordinator/router/rpc_status.h"

#include <array>
#include <string>
#include <string_view>

namespace quarn::router {
namespace {

// The payload of a status error: its code and the status's own message.
struct RpcStatus {
  grpc::StatusCode code;
  std::string message;
};

// Indexed by the numeric code, so the order must follow grpc::StatusCode's numbering; code 14
// gives "Unavailable".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",          "Unknown",        "InvalidArgument",  "DeadlineExceeded",
    "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",        "Unimplemented",  "Internal",         "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  const auto i = static_cast<size_t>(code);
  // Any value past the table, such as 20, falls through to "Code(20)".
  if (i < kCodeNames.size()) return std::string(kCodeNames[i]);
  return "Code(" + std::to_string(static_cast<int>(code)) + ")";
}

kav::Error StatusError(const grpc::Status& status) {
  std::string text = "rpc error: code = ";
  text += StatusCodeName(status.error_code());
  text += " desc = ";
  text += status.error_message();
  // The raw message is kept apart from the prefixed text, so ToStatus can return it without the
  // "rpc error" prefix.
  return kav::Error::WithPayload(std::move(text),
                                 RpcStatus{status.error_code(), status.error_message()});
}

std::optional<grpc::StatusCode> StatusCodeOf(const kav::Error& err) {
  if (const RpcStatus* s = kav::As<RpcStatus>(err)) return s->code;
  return std::nullopt;
}

grpc::Status ToStatus(const kav::Error& err) {
  if (const RpcStatus* s = kav::As<RpcStatus>(err)) return grpc::Status(s->code, s->message);
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.What());
}

}  // namespace quarn::router
