// Test helpers that read what the proxy reports: its log records and its metrics.
// For tests only (header-only, so it never enters the library). CapturedLog is thread-safe; the
// records of every thread of the process are captured while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/metrics/registry.h"

namespace kav::proxy::testing {

// Captures every log record, debug level included, as parsed JSON, from construction until
// destruction, which restores the previous sink and level.
class CapturedLog {
 public:
  CapturedLog() : previous_level_(log::GetLevel()) {
    log::SetLevel(log::Level::kDebug);
    log::SetFormat(log::Format::kJson);
    previous_sink_ = log::SetSink([this](std::string_view record) {
      std::lock_guard lock(mu_);
      records_.push_back(nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false));
    });
  }
  ~CapturedLog() {
    log::SetSink(previous_sink_);
    log::SetLevel(previous_level_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The records whose message is `message`, in the order they were written.
  std::vector<nlohmann::json> WithMessage(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& record : records_) {
      if (record.is_object() && record.value("message", "") == message) out.push_back(record);
    }
    return out;
  }

 private:
  log::Level previous_level_;
  log::Sink previous_sink_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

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
