// One request of an S3 operation in the request metrics (kav_requests_total{operation,status} and
// kav_request_duration_seconds{operation}), recorded once, when the recorder leaves scope.
//
// Made where a request enters the Service, which hands the operation's result to Finish. The
// status label is the outcome set last with Set ("range_not_satisfiable", "auth_error", or "error"
// for a request that answered itself yet failed), else "success" or "error" from the result; a
// scope that ends with neither counts as "error". The duration runs from construction to the end of
// the scope.
//
// Not thread-safe: one request's own. Never blocks.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kav::proxy {

class RequestRecorder {
 public:
  // `operation` must outlive the recorder (the operations are literals).
  explicit RequestRecorder(std::string_view operation);
  ~RequestRecorder();
  RequestRecorder(const RequestRecorder&) = delete;
  RequestRecorder& operator=(const RequestRecorder&) = delete;

  std::string_view Operation() const { return operation_; }

  // An outcome the result cannot tell; it overrides the result's.
  void Set(std::string_view outcome) { explicit_ = outcome; }

  // Takes the operation's result as its outcome (unless Set named one) and hands it back, so that
  // the caller can `return recorder.Finish(...)`.
  Result<void> Finish(Result<void> result);

 private:
  using Clock = std::chrono::steady_clock;

  const std::string_view operation_;
  const Clock::time_point start_ = Clock::now();
  std::optional<std::string_view> explicit_;
  std::optional<std::string_view> from_result_;
};

}  // namespace kav::proxy
