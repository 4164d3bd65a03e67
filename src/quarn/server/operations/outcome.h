// The per-call record of the cache operations: its duration, its outcome and, on failure, one error
// count, under one method name ("Operations.Get", "Operations.ListPage", ...).
// Thread-safe (the metrics are); never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace quarn::server {

// Records quarn_rpc_duration_ms{method} (whole milliseconds since `start`), quarn_errors_total
// {type="operations", operation=method} when `err` is set, and quarn_rpc_requests_total{method,
// status}, where status is `status` when given, else "success" or "error".
void RecordOutcome(std::string_view method, std::chrono::steady_clock::time_point start,
                   const kav::Error* err, std::optional<std::string_view> status = std::nullopt);

// Adds `n` to quarn_stream_bytes_transferred_total{direction} ("download", "upload"); nothing
// for 0 bytes. Counted per chunk of every streamed value, on both ends of a remote call.
void CountStreamBytes(std::string_view direction, size_t n);

// RecordOutcome with the error of `result`, if any.
template <typename T>
void RecordResult(std::string_view method, std::chrono::steady_clock::time_point start,
                  const kav::Result<T>& result) {
  RecordOutcome(method, start, result ? nullptr : &result.error());
}

}  // namespace quarn::server
