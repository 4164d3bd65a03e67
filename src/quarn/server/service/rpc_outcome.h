// What every handler of the cache RPC service records: its outcome under quarn_rpc_requests_total
// (an "error" also under quarn_errors_total{type="grpc"}), its duration, and the streams it keeps
// open. Shared by the handlers and the relays; thread-safe; never blocks. The per-call methods
// (Get, Put, Delete, PutObject) and their usual statuses record through per-thread stand-ins of
// their series, folded in at scrape time; any other label value is selected on each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "quarn/common/metrics.h"
#include "quarn/server/operations/outcome.h"

namespace quarn::server {

// quarn_rpc_requests_total{method, status}; an "error" also counts quarn_errors_total{grpc, method}.
void CountOutcome(std::string_view method, std::string_view status);

// Observes quarn_rpc_duration_ms{method} in whole milliseconds when the handler's scope ends, so
// every way out of a handler records it once.
class CallTimer {
 public:
  explicit CallTimer(std::string_view method)
      : method_(method), start_(std::chrono::steady_clock::now()) {}
  ~CallTimer();
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  const std::string_view method_;  // a literal
  const std::chrono::steady_clock::time_point start_;
};

// Raises quarn_streams_active for the life of a streaming handler.
class ActiveStream {
 public:
  ActiveStream() { common::Metrics().streams_active.Increment(); }
  ~ActiveStream() { common::Metrics().streams_active.Decrement(); }
  ActiveStream(const ActiveStream&) = delete;
  ActiveStream& operator=(const ActiveStream&) = delete;
};

}  // namespace quarn::server
