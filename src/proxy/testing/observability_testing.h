// Test helper that reads what the proxy reports in its metrics (its log records are read with
// kav::testing::LogCapture). For tests only: header-only, so it never enters the library.
#pragma once

#include <string>
#include <string_view>

#include "base/metrics/registry.h"

namespace kav::proxy::testing {

// The value of one series in the metrics exposition, such as
// `kav_bytes_transferred_total{direction="in"}`, or 0 when it is not there yet.
inline double MetricValue(std::string_view series) {
  const std::string text = metrics::RenderText();
  const std::string line_start = std::string(series) + " ";
  for (size_t at = text.find(line_start); at != std::string::npos;
       at = text.find(line_start, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + line_start.size()));
  }
  return 0;
}

}  // namespace kav::proxy::testing
