// Captures the process's log records for the life of a test, so a test can check what was logged
// (message, level, fields) rather than only what was answered.
// Thread-safe: records written by every thread of the process are captured, and the queries may
// run while other threads still log. Nothing blocks beyond the logger's own lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace kav::testing {

// From construction until destruction every record goes here instead of standard error, at the
// debug level and in the JSON layout; records also pass on to the sink that was set before (the
// quiet-log listener of the test binary, which prints them if the test fails). Destruction
// restores the previous sink and level (the layout stays JSON, the process default). One at a
// time: captures do not nest.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record in the order written, one JSON object each, without its line feed.
  std::vector<std::string> Records() const;
  // Every record, one per line: for substring checks and failure messages.
  std::string All() const;
  // True when some record contains `text`.
  bool Contains(std::string_view text) const;
  // The parsed records whose message is `message`, in the order written. The message is the
  // record's own (its first "message" key), also when a field of the same name follows it.
  std::vector<nlohmann::json> WithMessage(std::string_view message) const;

 private:
  log::Level previous_level_;
  mutable std::mutex mu_;
  log::Sink previous_sink_;  // guarded by mu_ while the capture's sink is installed
  std::vector<std::string> records_;
};

}  // namespace kav::testing
