#include "quarn/storage/storage_metrics.h"

#include "quarn/common/metrics.h"

namespace quarn::storage {

OperationMetrics::OperationMetrics(std::string_view operation) : operation_(operation) {}

OperationMetrics::~OperationMetrics() {
  common::ObserveMs(
      common::Metrics().storage_operation_duration.WithLabelValues(operation_, storage_type_),
      std::chrono::steady_clock::now() - start_);
}

void OperationMetrics::Count(std::string_view status) const {
  common::Metrics()
      .storage_operations.WithLabelValues(operation_, storage_type_, status)
      .Increment();
}

void OperationMetrics::CountBytes(int64_t bytes) const {
  common::Metrics()
      .storage_bytes.WithLabelValues(operation_, storage_type_)
      .Increment(static_cast<double>(bytes));
  ObserveSize(bytes);
}

void OperationMetrics::ObserveSize(int64_t bytes) const {
  common::Metrics().object_size.WithLabelValues(operation_).Observe(static_cast<double>(bytes));
}

void OperationMetrics::CountError(std::string_view type) const {
  common::Metrics().errors.WithLabelValues(type, operation_).Increment();
}

}  // namespace quarn::storage
