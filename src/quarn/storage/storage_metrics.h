// Records one operation of the store on the quarn_storage_* metrics: its outcome, its bytes, and
// (when the recorder goes out of scope, so on every way out) its duration.
//
// The storage_type label starts as "unknown" and is set once the record's type is known. One
// recorder per operation, used by the thread that runs the operation. The series of the label
// values the store uses are resolved once per process and then only incremented; any other value
// is selected through its family on each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::storage {

class OperationMetrics {
 public:
  explicit OperationMetrics(std::string_view operation);
  OperationMetrics(const OperationMetrics&) = delete;
  OperationMetrics& operator=(const OperationMetrics&) = delete;
  ~OperationMetrics();  // observes the duration

  void SetStorageType(std::string_view storage_type);
  // quarn_storage_operations_total {operation, storage_type, status}.
  void Count(std::string_view status) const;
  // quarn_storage_bytes_total {operation, storage_type} and quarn_object_size_bytes {operation}.
  void CountBytes(int64_t bytes) const;
  // quarn_object_size_bytes {operation} alone.
  void ObserveSize(int64_t bytes) const;
  // quarn_errors_total {type, operation}.
  void CountError(std::string_view type) const;

 private:
  // The slot of this operation under its current storage type; nothing when either label is
  // outside the known lists.
  std::optional<size_t> TypedSlot() const;

  const std::string operation_;
  std::string storage_type_ = "unknown";
  const std::optional<size_t> operation_index_;
  std::optional<size_t> storage_type_index_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace quarn::storage
