/*
 * Records store operations on Prometheus families through per-thread slots. Each label value the
 * store uses is given a slot index by its position in the fixed lists below. A series under a
 * value outside those lists has no slot and is chosen through its family on each call. Count,
 * CountBytes, ObserveSize and CountError each pair the operation's index with one other label to
 * pick a slot. The destructor observes the duration.
 */
#include "quarn/storage/storage_metrics.h"

#include "quarn/common/metrics.h"
#include "quarn/common/series_slots.h"

namespace quarn::storage {

namespace {

using common::LabelSet;
using common::PairSlot;
using common::PerThreadSlots;
using kav::metrics::PerThreadCounter;
using kav::metrics::PerThreadHistogram;
using prometheus::Counter;
using prometheus::Histogram;

// The label values the store's operations use. The storage types come in both spellings because
// puts name them in lower case and reads by the record type's enum name.
constexpr LabelSet<5> kOperations({"get", "put", "delete", "list_paginated", "list_kv_paginated"});
// "unknown" must stay at position 0, because the constructor starts storage_type_index_ at 0 to
// match the initial storage_type_.
constexpr LabelSet<6> kStorageTypes({"unknown", "inline", "raw_file", "INLINE", "RAW_FILE", "SEGMENT"});
constexpr LabelSet<3> kStatuses({"success", "not_found", "error"});
constexpr LabelSet<5> kErrorTypes({"rocksdb", "io", "file", "RAW_FILE", "SEGMENT"});

// With 5 operations and 6 storage types this gives 30 slots, one per operation and storage type
// pair.
constexpr size_t kTyped = kOperations.size() * kStorageTypes.size();

// Every read and write records here: per-thread stand-ins, so that no two threads share a lock
// or a contended atomic for it.
struct Handles {
  // That is 30 typed slots times 3 statuses, or 90 counters.
  PerThreadSlots<PerThreadCounter, kTyped * kStatuses.size()> operations;
  PerThreadSlots<PerThreadHistogram, kTyped> durations;
  PerThreadSlots<PerThreadCounter, kTyped> bytes;
  PerThreadSlots<PerThreadHistogram, kOperations.size()> sizes;
  PerThreadSlots<PerThreadCounter, kOperations.size() * kErrorTypes.size()> errors;
};

// constinit makes this constant-initialised, so it does not depend on when other statics are
// initialised.
constinit Handles handles;

}  // namespace

OperationMetrics::OperationMetrics(std::string_view operation)
    : operation_(operation), operation_index_(kOperations.IndexOf(operation)), storage_type_index_(0) {}

// Running in the destructor means a duration is observed on every way out, early error returns
// included.
OperationMetrics::~OperationMetrics() {
  const auto& family = common::Metrics().storage_operation_duration;
  // The label values are read here, so the duration goes under the last storage type that was set.
  auto select = [&]() -> Histogram& { return family.WithLabelValues(operation_, storage_type_); };
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start_;
  handles.durations.Record(
      TypedSlot(), select, [&](auto& series) { common::ObserveMs(series, elapsed); }, family.Buckets());
}

void OperationMetrics::SetStorageType(std::string_view storage_type) {
  storage_type_ = storage_type;
  // The index is recomputed with the name, so slots chosen later follow the new type.
  storage_type_index_ = kStorageTypes.IndexOf(storage_type);
}

std::optional<size_t> OperationMetrics::TypedSlot() const {
  return PairSlot(operation_index_, storage_type_index_, kStorageTypes.size());
}

void OperationMetrics::Count(std::string_view status) const {
  auto select = [&]() -> Counter& {
    return common::Metrics().storage_operations.WithLabelValues(operation_, storage_type_, status);
  };
  // The status index is paired with the typed slot, so each operation, type and status triple has
  // its own counter.
  handles.operations.Record(PairSlot(TypedSlot(), kStatuses.IndexOf(status), kStatuses.size()), select,
                            [](auto& s) { s.Increment(); });
}

void OperationMetrics::CountBytes(int64_t bytes) const {
  auto select = [&]() -> Counter& {
    return common::Metrics().storage_bytes.WithLabelValues(operation_, storage_type_);
  };
  handles.bytes.Record(TypedSlot(), select, [&](auto& s) { s.Increment(static_cast<double>(bytes)); });
  // The byte count is also observed as the object size, so callers do not call ObserveSize as
  // well.
  ObserveSize(bytes);
}

void OperationMetrics::ObserveSize(int64_t bytes) const {
  const auto& family = common::Metrics().object_size;
  auto select = [&]() -> Histogram& { return family.WithLabelValues(operation_); };
  handles.sizes.Record(
      operation_index_, select, [&](auto& s) { s.Observe(static_cast<double>(bytes)); }, family.Buckets());
}

void OperationMetrics::CountError(std::string_view type) const {
  auto select = [&]() -> Counter& { return common::Metrics().errors.WithLabelValues(type, operation_); };
  // The error slot pairs the operation with the error type; the storage type plays no part.
  handles.errors.Record(PairSlot(operation_index_, kErrorTypes.IndexOf(type), kErrorTypes.size()), select,
                        [](auto& s) { s.Increment(); });
}

}  // namespace quarn::storage
