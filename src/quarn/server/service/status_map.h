// How the cache RPC service reports failures: storage failures as RPC statuses by their kind, and
// the in-band text of a status ("rpc error: code = <Name> desc = <text>").
// Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace quarn::server {

// A failure holding a StorageError anywhere in its chain becomes the status of its kind:
//   NotFound "resource not found", InvalidArgument <the whole failure text>, ResourceExhausted
//   "storage capacity exceeded", DataLoss "data corruption detected", Unavailable "service
//   temporarily unavailable", Unavailable "temporary I/O error" (retryable I/O) or Internal
//   "storage I/O error", Aborted "resource temporarily locked", DeadlineExceeded "operation timed
//   out", Internal "internal error" for every other kind.
// Any other failure is returned unchanged.
kav::Error MapStorageErrorToGRPC(const kav::Error& err);

// The code that goes with the in-band answer of a put or delete that failed with `err`, telling the
// caller who may cure it (proto/cache.proto): an owner's own refusal passed on with its code; a
// storage failure by its status (as above) and a status by its code; a failure to reach the owner
// (a routing error) Unavailable; a call's deadline DeadlineExceeded, its cancellation Cancelled;
// Unknown for anything else.
int32_t RefusalCode(const kav::Error& err);

}  // namespace quarn::server
