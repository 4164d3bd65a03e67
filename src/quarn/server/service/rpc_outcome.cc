/*
 * Records handler metrics through fixed per-thread slots chosen by the method's and status's
 * positions in the label sets below; each Record call also receives a selector for the labelled
 * series.
 */
#include "quarn/server/service/rpc_outcome.h"

#include <optional>

#include "quarn/common/series_slots.h"

namespace quarn::server {
namespace {

using common::LabelSet;
using common::PairSlot;
using common::PerThreadSlots;
using kav::metrics::PerThreadCounter;
using kav::metrics::PerThreadHistogram;
using prometheus::Counter;
using prometheus::Histogram;

// The methods a remote get, put or delete calls, and the statuses they end with; their series are
// made once per process. Others (listings, topology, relay statuses) are selected each time.
constexpr LabelSet<4> kMethods({"Get", "Put", "Delete", "PutObject"});
constexpr LabelSet<4> kStatuses({"success", "error", "not_found", "invalid"});

struct Handles {
  // One request slot for each method-status pair (16 in all), and one error slot and one duration
  // slot for each method.
  PerThreadSlots<PerThreadCounter, kMethods.size() * kStatuses.size()> requests;
  PerThreadSlots<PerThreadCounter, kMethods.size()> errors;
  PerThreadSlots<PerThreadHistogram, kMethods.size()> durations;
};

// constinit makes this constant-initialized, so a handler on any thread can record without
// depending on the order of static initialization.
constinit Handles handles;

}  // namespace

void CountOutcome(std::string_view method, std::string_view status) {
  common::CacheMetrics& m = common::Metrics();
  auto requests = [&]() -> Counter& { return m.rpc_requests.WithLabelValues(method, status); };
  auto errors = [&]() -> Counter& { return m.errors.WithLabelValues("grpc", method); };
  const std::optional<size_t> method_index = kMethods.IndexOf(method);
  handles.requests.Record(PairSlot(method_index, kStatuses.IndexOf(status), kStatuses.size()), requests,
                          [](auto& s) { s.Increment(); });
  // Only the "error" status also counts quarn_errors_total, labelled "grpc" with the method.
  if (status == "error") handles.errors.Record(method_index, errors, [](auto& s) { s.Increment(); });
}

CallTimer::~CallTimer() {
  const auto& family = common::Metrics().rpc_duration;
  auto select = [&]() -> Histogram& { return family.WithLabelValues(method_); };
  // The steady clock keeps the duration unaffected by changes to the wall clock.
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start_;
  handles.durations.Record(
      kMethods.IndexOf(method_), select, [&](auto& series) { common::ObserveMs(series, elapsed); },
      family.Buckets());
}

}  // namespace quarn::server
