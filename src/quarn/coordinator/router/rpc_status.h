// The one translation between gRPC statuses and kav::Error.
//
// StatusError keeps the status code as the error's payload, so StatusCodeOf finds it through any
// number of wraps; ToStatus turns an error back into a status for a handler to return (the code of
// the first status in the chain, Unknown when there is none).
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace quarn::router {

// "rpc error: code = <Name> desc = <message>".
kav::Error StatusError(const grpc::Status& status);

// The code of the first status in err's chain, or nothing.
std::optional<grpc::StatusCode> StatusCodeOf(const kav::Error& err);

// The status to answer with: the code of the first status in the chain (else Unknown) and, as its
// message, that status's own message (else the error's whole text).
grpc::Status ToStatus(const kav::Error& err);

// "OK", "Canceled", "Unknown", ... as gRPC names the codes; "Code(<n>)" for other numbers.
std::string StatusCodeName(grpc::StatusCode code);

}  // namespace quarn::router
