// The process-wide structured logger.
//
// log::Info("message", {{"key", value}, ...}) writes one record: by default one JSON object per line
// on standard error ({"level":"info","time":1765712000,"message":"...","key":"value"}), or a
// console line (texts other than plain ASCII without blanks quoted: a record is one line). The level
// check comes first, so a record below the minimum level costs one branch. Thread-safe; records are
// written whole, one write per record. Never pass a secret, a signature or an Authorization value.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kav::log {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };
enum class Format { kJson, kConsole };

struct Field;

// A field's value. Texts given as string_view are borrowed for the duration of the call.
class Value {
 public:
  using Group = std::vector<Field>;
  using List = std::vector<std::string>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  // The whole chain, hidden causes included: a log keeps the errno and path that a reply's fixed
  // text leaves out.
  Value(const ::kav::Error& e) : v_(e.Detail()) {}
  Value(List list) : v_(std::move(list)) {}
  Value(Group group);

  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string_view,
                               std::string, List, Group>;
  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

struct Field {
  std::string key;
  Value value;
};

using Fields = std::initializer_list<Field>;

// Minimum level and format of the process. Defaults: info, JSON.
void SetLevel(Level level);
Level GetLevel();
void SetFormat(Format format);
// "debug", "warn" and "error" name their levels; any other text means info.
Level ParseLevel(std::string_view text);

// Replaces where whole records (each ending in a line feed) go; an empty function restores
// standard error. Returns the previous sink. For tests that read the log and for embedding. The
// sink runs under the logger's lock, one record at a time: it must not log itself.
using Sink = std::function<void(std::string_view record)>;
Sink SetSink(Sink sink);

namespace detail {
extern std::atomic<int> min_level;
void Write(Level level, std::string_view message, const Field* fields, size_t count);
}  // namespace detail

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= detail::min_level.load(std::memory_order_relaxed);
}

inline void Log(Level level, std::string_view message, Fields fields = {}) {
  if (!Enabled(level)) return;
  detail::Write(level, message, fields.begin(), fields.size());
}
inline void Debug(std::string_view message, Fields fields = {}) { Log(Level::kDebug, message, fields); }
inline void Info(std::string_view message, Fields fields = {}) { Log(Level::kInfo, message, fields); }
inline void Warn(std::string_view message, Fields fields = {}) { Log(Level::kWarn, message, fields); }
inline void Error(std::string_view message, Fields fields = {}) { Log(Level::kError, message, fields); }
// Writes the record whatever the level (to standard error as well when a sink is set), then ends
// the process with status 1 at once (no destructors, no closing steps).
[[noreturn]] void Fatal(std::string_view message, Fields fields = {});

// A record's text, as it would be written; exposed for the writer's tests.
std::string FormatRecord(Format format, Level level, int64_t unix_seconds, std::string_view message,
                         const Field* fields, size_t count);

}  // namespace kav::log
