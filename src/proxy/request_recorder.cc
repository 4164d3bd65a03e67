/*
 * Records one request's count and duration when the recorder is destroyed, under the outcome Set
 * named, else the one Finish took from the result, else "error".
 */
#include "proxy/request_recorder.h"

#include "metrics/gateway_metrics.h"

namespace kav::proxy {

RequestRecorder::RequestRecorder(std::string_view operation) : operation_(operation) {}

RequestRecorder::~RequestRecorder() {
  const std::string_view status = explicit_.value_or(from_result_.value_or("error"));
  metrics::RecordRequest(operation_, status,
                         std::chrono::duration<double>(Clock::now() - start_).count());
}

Result<void> RequestRecorder::Finish(Result<void> result) {
  from_result_ = result ? "success" : "error";
  return result;
}

}  // namespace kav::proxy
