/*
 * Records each cache operation's duration, its request count by outcome and its error count, and
 * counts streamed bytes by direction. Known methods, statuses and directions map to fixed indexes
 * into per-thread slots held in one process-wide Handles. Each Record call gets an index, possibly
 * none, and a lambda that selects the series from its family when no slot serves it. RecordOutcome
 * works out the status first, because the requests series is keyed by the method and status pair.
 */
#include "quarn/server/operations/outcome.h"

#include "quarn/common/metrics.h"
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

// The methods the operations record and the two statuses they derive; their series are resolved
// once per process. A method or status outside these is selected through its family each time.
constexpr LabelSet<6> kMethods({"Operations.Get", "Operations.Put", "Operations.Delete", "Operations.List",
                                "Operations.ListPage", "Operations.ListPageWithValues"});
constexpr LabelSet<2> kStatuses({"success", "error"});
constexpr LabelSet<2> kDirections({"download", "upload"});

// Per-thread stand-ins: every cache operation records here, from many threads at once.
struct Handles {
  PerThreadSlots<PerThreadHistogram, kMethods.size()> durations;
  PerThreadSlots<PerThreadCounter, kMethods.size()> errors;
  // Requests are indexed by method and status together: 6 methods × 2 statuses give 12 slots,
  // addressed through PairSlot.
  PerThreadSlots<PerThreadCounter, kMethods.size() * kStatuses.size()> requests;
  PerThreadSlots<PerThreadCounter, kDirections.size()> stream_bytes;
};

// constinit makes handles ready before any dynamic initialisation, so recording from a static
// constructor elsewhere finds it usable.
constinit Handles handles;

}  // namespace

void RecordOutcome(std::string_view method, std::chrono::steady_clock::time_point start,
                   const kav::Error* err, std::optional<std::string_view> status) {
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
  common::CacheMetrics& m = common::Metrics();
  // An explicit status wins even with an error set: a failure passed with "partial" counts a
  // request under partial and still adds one error.
  const std::string_view outcome = status.value_or(err != nullptr ? "error" : "success");
  // The selectors are lambdas, so a family lookup happens only when the call has no slot to use.
  auto duration = [&]() -> Histogram& { return m.rpc_duration.WithLabelValues(method); };
  auto error = [&]() -> Counter& { return m.errors.WithLabelValues("operations", method); };
  auto requests = [&]() -> Counter& { return m.rpc_requests.WithLabelValues(method, outcome); };

  const std::optional<size_t> method_index = kMethods.IndexOf(method);
  handles.durations.Record(
      method_index, duration, [&](auto& series) { common::ObserveMs(series, elapsed); }, m.rpc_duration.Buckets());
  if (err != nullptr) handles.errors.Record(method_index, error, [](auto& s) { s.Increment(); });
  // The requests lambda captures outcome, so a status outside success and error, such as
  // not_found, still reaches its own series.
  handles.requests.Record(PairSlot(method_index, kStatuses.IndexOf(outcome), kStatuses.size()), requests,
                          [](auto& s) { s.Increment(); });
}

void CountStreamBytes(std::string_view direction, size_t n) {
  // Zero-byte chunks return before any index lookup or series selection.
  if (n == 0) return;
  auto select = [&]() -> Counter& {
    return common::Metrics().stream_bytes_transferred.WithLabelValues(direction);
  };
  handles.stream_bytes.Record(kDirections.IndexOf(direction), select,
                              [&](auto& s) { s.Increment(static_cast<double>(n)); });
}

}  // namespace quarn::server
