#include "quarn/server/operations/outcome.h"

#include "quarn/common/metrics.h"

namespace quarn::server {

void RecordOutcome(std::string_view method, std::chrono::steady_clock::time_point start,
                   const kav::Error* err, std::optional<std::string_view> status) {
  common::CacheMetrics& m = common::Metrics();
  common::ObserveMs(m.rpc_duration.WithLabelValues(method),
                    std::chrono::steady_clock::now() - start);
  if (err != nullptr) m.errors.WithLabelValues("operations", method).Increment();
  m.rpc_requests.WithLabelValues(method, status.value_or(err != nullptr ? "error" : "success"))
      .Increment();
}

}  // namespace quarn::server
