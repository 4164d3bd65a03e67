/*
 * Builds structured log records as one JSON object per line or as a one-line console text, and
 * hands each whole record to a sink or to standard error. detail::Write reads the current format,
 * stamps the current Unix second, builds the text with FormatRecord and passes it to Emit. Emit
 * holds g_sink_mu for the whole write, so records from concurrent threads come out one after
 * another. Field values are walked recursively: groups nest as JSON objects and lists become
 * arrays of strings. Console output quotes text that could break the line and reuses the JSON form
 * for every other kind.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/json_escape.h"
#include "base/quote.h"

namespace kav::log {

Value::Value(Group group) : v_(std::move(group)) {}

namespace detail {
// Stored as an int so that the inline Enabled check in the header can compare it with a cast level
// without taking a lock.
std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
}  // namespace detail

namespace {

std::atomic<Format> g_format{Format::kJson};
std::mutex g_sink_mu;
Sink g_sink;  // guarded by g_sink_mu; empty means standard error

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an int.
  return "info";
}

std::string_view ConsoleLevel(Level level) {
  switch (level) {
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
  }
  return "INF";
}

void AppendJson(std::string& out, const Value& value);

// Each field is written with a leading comma because level, time and message always come before
// the fields in a record; a group strips that first comma itself.
void AppendJsonFields(std::string& out, const Field* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    out += ",\"";
    AppendJsonEscaped(out, fields[i].key);
    out += "\":";
    AppendJson(out, fields[i].value);
  }
}

void AppendJson(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          // fmt prints the full range of either type, so uint64 max comes out as
          // 18446744073709551615 and int64 min with its sign.
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for these; a string keeps the record parseable.
          if (std::isnan(v)) {
            out += "\"NaN\"";
          } else if (std::isinf(v)) {
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          out += '"';
          AppendJsonEscaped(out, v);
          out += '"';
        } else if constexpr (std::is_same_v<T, Value::List>) {
          // Lists hold only strings, so each element is quoted and escaped: {"a","b\"c"} becomes
          // ["a","b\"c"].
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += '"';
            AppendJsonEscaped(out, v[i]);
            out += '"';
          }
          out += ']';
        } else {
          out += '{';
          // The fields are built into a scratch string so that the comma placed before the first
          // field can be dropped; an empty group leaves it empty and yields {}.
          std::string inner;
          AppendJsonFields(inner, v.data(), v.size());
          if (!inner.empty()) out.append(inner, 1);  // drop the leading comma
          out += '}';
        }
      },
      value.Get());
}

// A text is written bare while that is unambiguous, and quoted (Go %q) when it holds a blank, a
// quote, a backslash, a control or a non-ASCII byte: otherwise a value taken from a request or an
// error could break the one-line record or pass itself off as further fields.
bool NeedsConsoleQuoting(std::string_view text) {
  // The check catches the blank and every byte below it (tab, line feed, other controls), DEL, and
  // every byte with the high bit set, so any UTF-8 text is quoted too. An empty text has no bytes
  // and is written as nothing, which gives "key=".
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b >= 0x7F || c == '"' || c == '\\';
  });
}

void AppendConsoleText(std::string& out, std::string_view text) {
  if (NeedsConsoleQuoting(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

void AppendConsole(std::string& out, const Value& value) {
  // Only the two text kinds get console quoting; every other kind, lists and groups included, is
  // written in its JSON form, for example nodes=["a","b"].
  if (const auto* s = std::get_if<std::string_view>(&value.Get())) {
    AppendConsoleText(out, *s);
  } else if (const auto* s2 = std::get_if<std::string>(&value.Get())) {
    AppendConsoleText(out, *s2);
  } else {
    AppendJson(out, value);
  }
}

void WriteStderr(std::string_view record) {
  while (!record.empty()) {
    // write may take fewer bytes than asked, so the loop drops what was written and retries the
    // rest; an interrupt before any byte was written retries the same range.
    ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
}

// `last_words`: the process ends right after this record, so it also goes to standard error when a
// sink holds records (a sink that keeps them for later would lose it).
void Emit(std::string_view record, bool last_words = false) {
  // A sink that logs would try to take this lock again from the same thread.
  std::lock_guard lock(g_sink_mu);
  if (!g_sink) {
    WriteStderr(record);
    return;
  }
  g_sink(record);
  if (last_words) WriteStderr(record);
}

// Whole seconds only, because both the JSON time field and the console stamp carry no fraction.
int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void SetLevel(Level level) { detail::min_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(detail::min_level.load(std::memory_order_relaxed)); }
void SetFormat(Format format) { g_format.store(format, std::memory_order_relaxed); }

// The match is exact and case-sensitive, so "DEBUG", "warning" and "fatal" all give info.
Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Sink SetSink(Sink sink) {
  std::lock_guard lock(g_sink_mu);
  // The old sink is handed back so that the caller can put it back later, as the test fixture
  // does.
  Sink previous = std::move(g_sink);
  g_sink = std::move(sink);
  return previous;
}

std::string FormatRecord(Format format, Level level, int64_t unix_seconds, std::string_view message,
                         const Field* fields, size_t count) {
  std::string out;
  out.reserve(128);
  if (format == Format::kConsole) {
    // gmtime_r gives UTC to match the Z suffix, and it is reentrant across logging threads; the
    // stamp is 20 characters for a four-digit year.
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out += stamp;
    out += ' ';
    out += ConsoleLevel(level);
    out += ' ';
    // The message and the keys are written as they are; only field values get console quoting.
    out += message;
    for (size_t i = 0; i < count; ++i) {
      out += ' ';
      out += fields[i].key;
      out += '=';
      AppendConsole(out, fields[i].value);
    }
  } else {
    out += "{\"level\":\"";
    out += LevelName(level);
    // Time is written as a bare number, while the message is escaped inside quotes.
    fmt::format_to(std::back_inserter(out), "\",\"time\":{},\"message\":\"", unix_seconds);
    AppendJsonEscaped(out, message);
    out += '"';
    AppendJsonFields(out, fields, count);
    out += '}';
  }
  out += '\n';
  return out;
}

namespace detail {
void Write(Level level, std::string_view message, const Field* fields, size_t count) {
  // A fatal record sets last_words, so it also reaches standard error when a sink is set.
  Emit(FormatRecord(g_format.load(std::memory_order_relaxed), level, NowUnix(), message, fields, count),
       level == Level::kFatal);
}
}  // namespace detail

void Fatal(std::string_view message, Fields fields) {
  detail::Write(Level::kFatal, message, fields.begin(), fields.size());
  // _Exit runs no atexit handlers or static destructors; the record has already gone out through
  // write or the sink.
  std::_Exit(1);
}

}  // namespace kav::log
