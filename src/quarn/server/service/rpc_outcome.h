// What every handler of the cache RPC service records: its outcome under quarn_rpc_requests_total
// (an "error" also under quarn_errors_total{type="grpc"}), its duration, and the streams it keeps
// open. Shared by the handlers and the relays; thread-safe (the metrics are); never blocks.
#pragma once

#include <chrono>
#include <string_view>

#include "quarn/common/metrics.h"

namespace quarn::server {

// quarn_rpc_requests_total{method, status}; an "error" also counts quarn_errors_total{grpc, method}.
inline void CountOutcome(std::string_view method, std::string_view status) {
  common::CacheMetrics& m = common::Metrics();
  m.rpc_requests.WithLabelValues(method, status).Increment();
  if (status == "error") m.errors.WithLabelValues("grpc", method).Increment();
}

// Observes quarn_rpc_duration_ms{method} in whole milliseconds when the handler's scope ends, so
// every way out of a handler records it once.
class CallTimer {
 public:
  explicit CallTimer(std::string_view method)
      : method_(method), start_(std::chrono::steady_clock::now()) {}
  ~CallTimer() {
    common::ObserveMs(common::Metrics().rpc_duration.WithLabelValues(method_),
                      std::chrono::steady_clock::now() - start_);
  }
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

// Adds to quarn_stream_bytes_transferred_total{direction}.
inline void CountStreamBytes(std::string_view direction, size_t n) {
  if (n > 0) {
    common::Metrics().stream_bytes_transferred.WithLabelValues(direction).Increment(
        static_cast<double>(n));
  }
}

}  // namespace quarn::server
