#include "support/log_capture.h"

namespace kav::testing {

namespace {

// The record's own message: the value of the first "message" key. A record is a JSON object whose
// first keys are "level", "time" and "message" in that order, so the first occurrence of the key
// is the record's; a field named "message" comes later and would win in a parsed object.
std::string RecordMessage(std::string_view record) {
  constexpr std::string_view kKey = "\"message\":\"";
  size_t start = record.find(kKey);
  if (start == std::string_view::npos) return {};
  start += kKey.size() - 1;  // at the opening quote
  size_t end = start + 1;
  while (end < record.size() && record[end] != '"') end += record[end] == '\\' ? 2 : 1;
  if (end >= record.size()) return {};
  nlohmann::json text = nlohmann::json::parse(record.substr(start, end - start + 1), nullptr, false);
  return text.is_string() ? text.get<std::string>() : std::string();
}

}  // namespace

LogCapture::LogCapture() : previous_level_(log::GetLevel()) {
  log::SetLevel(log::Level::kDebug);
  log::SetFormat(log::Format::kJson);
  log::Sink previous = log::SetSink([this](std::string_view record) {
    std::lock_guard lock(mu_);
    if (previous_sink_) previous_sink_(record);
    if (record.ends_with('\n')) record.remove_suffix(1);
    records_.emplace_back(record);
  });
  // Not under the logger's lock (records take that lock before mu_): a record that arrives first
  // is captured but not passed on.
  std::lock_guard lock(mu_);
  previous_sink_ = std::move(previous);
}

LogCapture::~LogCapture() {
  log::SetSink(previous_sink_);
  log::SetLevel(previous_level_);
}

std::vector<std::string> LogCapture::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string LogCapture::All() const {
  std::string all;
  for (const std::string& record : Records()) {
    all += record;
    all += '\n';
  }
  return all;
}

bool LogCapture::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const std::string& record : records_) {
    if (record.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<nlohmann::json> LogCapture::WithMessage(std::string_view message) const {
  std::vector<nlohmann::json> out;
  for (const std::string& record : Records()) {
    if (RecordMessage(record) != message) continue;
    out.push_back(nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false));
  }
  return out;
}

}  // namespace kav::testing
