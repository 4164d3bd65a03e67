/*
 * Owns the single process-wide registry and renders its families, after folding the per-thread
 * metrics, together with the process_* families.
 */
#include "base/metrics/registry.h"

#include <algorithm>
#include <memory>

#include <prometheus/text_serializer.h>

#include "base/metrics/per_thread.h"
#include "base/metrics/process_collector.h"

namespace kav::metrics {

prometheus::Registry& Registry() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  return *registry;
}

std::string RenderText() {
  static const ProcessCollector process;
  // Folding comes first, so that the Collect below already holds what per-thread metrics recorded.
  FoldPerThreadMetrics();
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  std::vector<prometheus::MetricFamily> own = process.Collect();
  families.insert(families.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
  // Drops families with no series, such as a labelled family before its first Add.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace kav::metrics
