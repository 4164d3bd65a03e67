// How the cache RPC service reports failures: storage failures as RPC statuses by their kind, and
// the in-band text of a status ("rpc error: code = <Name> desc = <text>").
// Pure functions; thread-safe.
#pragma once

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

}  // namespace quarn::server
