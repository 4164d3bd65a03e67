#include "quarn/server/service/rpc_outcome.h"

#include <optional>

#include "quarn/common/series_slots.h"

namespace quarn::server {
namespace {

using common::LabelSet;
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
  PerThreadSlots<PerThreadCounter, kMethods.size() * kStatuses.size()> requests;
  PerThreadSlots<PerThreadCounter, kMethods.size()> errors;
  PerThreadSlots<PerThreadHistogram, kMethods.size()> durations;
};

constinit Handles handles;

}  // namespace

void CountOutcome(std::string_view method, std::string_view status) {
  common::CacheMetrics& m = common::Metrics();
  auto requests = [&]() -> Counter& { return m.rpc_requests.WithLabelValues(method, status); };
  auto errors = [&]() -> Counter& { return m.errors.WithLabelValues("grpc", method); };
  const std::optional<size_t> method_index = kMethods.IndexOf(method);
  const std::optional<size_t> status_index = kStatuses.IndexOf(status);
  if (method_index && status_index) {
    handles.requests.Get(*method_index * kStatuses.size() + *status_index, requests).Increment();
  } else {
    requests().Increment();
  }
  if (status != "error") return;
  if (method_index) {
    handles.errors.Get(*method_index, errors).Increment();
  } else {
    errors().Increment();
  }
}

CallTimer::~CallTimer() {
  const auto& family = common::Metrics().rpc_duration;
  auto select = [&]() -> Histogram& { return family.WithLabelValues(method_); };
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start_;
  if (const std::optional<size_t> index = kMethods.IndexOf(method_)) {
    common::ObserveMs(handles.durations.Get(*index, select, family.Buckets()), elapsed);
  } else {
    common::ObserveMs(select(), elapsed);
  }
}

}  // namespace quarn::server
