/*
 * Tests the log writer in two layers. FormatRecord is checked byte for byte, with a fixed
 * timestamp, in both formats. The public calls are checked through CapturedLog, which installs a
 * collecting sink and afterwards restores the level, the sink and the default format. The format
 * tests cover each value kind, escaping, UTF-8 handling and the console quoting that keeps a
 * record on one line. The logger tests cover level filtering, whole records under concurrent
 * threads, and Fatal's record and exit status in a death test.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kav::log {
namespace {

constexpr int64_t kTime = 1765712000;  // 2025-12-14T11:33:20Z

// Both helpers pass the initializer list's contiguous storage as the pointer and count that
// FormatRecord takes.
std::string Json(Level level, std::string_view message, Fields fields = {}) {
  return FormatRecord(Format::kJson, level, kTime, message, fields.begin(), fields.size());
}

std::string Console(Level level, std::string_view message, Fields fields = {}) {
  return FormatRecord(Format::kConsole, level, kTime, message, fields.begin(), fields.size());
}

TEST(LogFormat, JsonLayout) {
  // Fields follow level, time and message in the order given; the number 8080 is written bare and
  // texts are quoted.
  EXPECT_EQ(Json(Level::kInfo, "KAV is ready", {{"addr", "0.0.0.0"}, {"port", 8080}, {"protocol", "HTTP"}}),
            R"({"level":"info","time":1765712000,"message":"KAV is ready","addr":"0.0.0.0","port":8080,"protocol":"HTTP"})"
            "\n");
  EXPECT_EQ(Json(Level::kDebug, "x"), "{\"level\":\"debug\",\"time\":1765712000,\"message\":\"x\"}\n");
  EXPECT_EQ(Json(Level::kWarn, "x"), "{\"level\":\"warn\",\"time\":1765712000,\"message\":\"x\"}\n");
  EXPECT_EQ(Json(Level::kError, "x"), "{\"level\":\"error\",\"time\":1765712000,\"message\":\"x\"}\n");
  EXPECT_EQ(Json(Level::kFatal, "x"), "{\"level\":\"fatal\",\"time\":1765712000,\"message\":\"x\"}\n");
}

TEST(LogFormat, JsonValuesOfEveryKind) {
  const std::string owned = "owned text";
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  // Each case is wrapped in a single field named k, so want is exactly the text after "k":. The
  // borrowed case holds a view of owned, which outlives the loop. The error case expects the wrap
  // context and the cause to be joined by ": ".
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"int", -42, "-42"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"double", 0.25, "0.25"},
      {"nan", std::nan(""), "\"NaN\""},
      {"inf", std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {"-inf", -std::numeric_limits<double>::infinity(), "\"-Inf\""},
      {"borrowed", owned, "\"owned text\""},
      {"moved", std::string("temp"), "\"temp\""},
      {"error", Wrap(::kav::Error("boom"), "failed to x"), "\"failed to x: boom\""},
      {"list", Value::List{"a", "b\"c"}, R"(["a","b\"c"])"},
      {"empty list", Value::List{}, "[]"},
      {"group", Value::Group{{"n", 1}, {"s", "v"}}, R"({"n":1,"s":"v"})"},
      {"empty group", Value::Group{}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the borrowed case, the Value copied into the field still views owned.
    const Field field{"k", c.value};
    EXPECT_EQ(FormatRecord(Format::kJson, Level::kInfo, kTime, "m", &field, 1),
              "{\"level\":\"info\",\"time\":1765712000,\"message\":\"m\",\"k\":" + c.want + "}\n");
  }
}

TEST(LogFormat, JsonEscapesMessagesKeysAndValues) {
  EXPECT_EQ(Json(Level::kInfo, "a \"quoted\"\nline\\", {{"we\"ird", "tab\there\x01"}}),
            "{\"level\":\"info\",\"time\":1765712000,\"message\":\"a \\\"quoted\\\"\\nline\\\\\","
            "\"we\\\"ird\":\"tab\\there\\u0001\"}\n");
  // Invalid UTF-8 becomes U+FFFD so that the record stays valid JSON; valid UTF-8 stays.
  EXPECT_EQ(Json(Level::kInfo, "k\xff\xc3\xa9"),
            "{\"level\":\"info\",\"time\":1765712000,\"message\":\"k\xEF\xBF\xBD\xc3\xa9\"}\n");
}

TEST(LogFormat, ConsoleLayout) {
  EXPECT_EQ(Console(Level::kInfo, "Starting KAV (Varnel)", {{"port", 8080}, {"mode", "simple"}}),
            "2025-12-14T11:33:20Z INF Starting KAV (Varnel) port=8080 mode=simple\n");
  EXPECT_EQ(Console(Level::kDebug, "m"), "2025-12-14T11:33:20Z DBG m\n");
  EXPECT_EQ(Console(Level::kWarn, "m", {{"ok", false}}), "2025-12-14T11:33:20Z WRN m ok=false\n");
  const ::kav::Error enospc = ::kav::Error::FromErrno(ENOSPC, "write /d/f");
  const ::kav::Error hidden = ::kav::Error::WithPayload("storage I/O error", 1, &enospc,
                                                        ::kav::Error::CauseText::kHidden);
  // The cause is marked hidden, yet a logged Error carries its full detail, so the errno text
  // appears; it is quoted because it holds blanks.
  EXPECT_EQ(Console(Level::kError, "m", {{"error", hidden}}),
            "2025-12-14T11:33:20Z ERR m "
            "error=\"storage I/O error: write /d/f: No space left on device\"\n")
      << "a log record keeps the cause that the error's reply text hides";
  EXPECT_EQ(Console(Level::kError, "m", {{"error", ::kav::Error("disk full")}}),
            "2025-12-14T11:33:20Z ERR m error=\"disk full\"\n");
  // A list is not text, so the console line falls back to its JSON form.
  EXPECT_EQ(Console(Level::kFatal, "m", {{"nodes", Value::List{"a", "b"}}}),
            "2025-12-14T11:33:20Z FTL m nodes=[\"a\",\"b\"]\n");
}

TEST(LogFormat, ConsoleQuotesTextsThatCouldBreakTheRecord) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // Each want sits between "path=" and " next=1", so a value that failed to stay one token would
  // shift the following field. The empty case stays bare and empty.
  const Case cases[] = {
      {"plain", "/bucket/key.txt", "/bucket/key.txt"},
      {"empty", "", ""},
      {"blank", "a b", "\"a b\""},
      // A request path must not start a second record or pose as more fields.
      {"line feed", "/a\n2025-12-14T11:33:20Z FTL forged", "\"/a\\n2025-12-14T11:33:20Z FTL forged\""},
      {"fake field", "x user=admin", "\"x user=admin\""},
      {"quote and backslash", "say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"control byte", "a\x01", "\"a\\x01\""},
      {"non-ASCII", "b\xc3\xbc" "ch", "\"b\xc3\xbc" "ch\""},
      {"invalid UTF-8", "k\xff", "\"k\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = Console(Level::kInfo, "m", {{"path", c.value}, {"next", 1}});
    EXPECT_EQ(record, "2025-12-14T11:33:20Z INF m path=" + c.want + " next=1\n");
    // The record's only line feed must be its last byte, so the line feed case has to come out as
    // a backslash and an n.
    EXPECT_EQ(record.find('\n'), record.size() - 1);
  }
}

TEST(LogLevel, ParseLevel) {
  struct Case {
    std::string_view text;
    Level want;
  };
  // Only the exact lowercase names debug, info, warn and error are recognised; everything else
  // falls back to info.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},  {"warn", Level::kWarn},
      {"error", Level::kError}, {"trace", Level::kInfo}, {"", Level::kInfo},
      {"DEBUG", Level::kInfo},  {"fatal", Level::kInfo}, {"warning", Level::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

// Captures what the logger writes while it lives, and restores the level and the sink after.
class CapturedLog {
 public:
  // The sink captures this; the mutex member makes the class immovable, so the pointer stays valid
  // until the destructor puts the previous sink back.
  CapturedLog() : level_(GetLevel()) {
    previous_ = SetSink([this](std::string_view record) {
      // The logger already calls the sink one record at a time; mu_ also guards against Records()
      // running on the test thread.
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    });
  }
  ~CapturedLog() {
    SetSink(std::move(previous_));
    SetLevel(level_);
    // The format is not saved, only reset to the JSON default.
    SetFormat(Format::kJson);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    // Returns a copy so the caller reads it without holding mu_.
    return records_;
  }

 private:
  Level level_;
  Sink previous_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST(Logger, RecordsBelowTheLevelAreDropped) {
  CapturedLog captured;
  SetLevel(Level::kWarn);
  EXPECT_FALSE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kWarn));
  Debug("d");
  Info("i");
  // Debug and Info fall below warn and never reach the sink, so exactly two records arrive.
  Warn("w", {{"n", 1}});
  Error("e");
  const std::vector<std::string> records = captured.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(records[0].find("\"message\":\"w\",\"n\":1}"), std::string::npos);
  EXPECT_NE(records[1].find("\"level\":\"error\""), std::string::npos);

  // Level and format changes take effect from the next call onward.
  SetLevel(Level::kDebug);
  SetFormat(Format::kConsole);
  Debug("now visible");
  ASSERT_EQ(captured.Records().size(), 3u);
  EXPECT_NE(captured.Records()[2].find(" DBG now visible\n"), std::string::npos);
}

TEST(Logger, ConcurrentRecordsAreWrittenWhole) {
  CapturedLog captured;
  SetLevel(Level::kInfo);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // The jthreads join when the block ends, so every record has been captured before Records is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  const std::vector<std::string> records = captured.Records();
  // 4 threads × 200 calls = 800 records.
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& r : records) {
    // A record that was split or interleaved with another would fail these start and end checks.
    ASSERT_EQ(r.front(), '{');
    ASSERT_EQ(r.substr(r.size() - 2), "}\n");
  }
}

TEST(LoggerDeathTest, FatalWritesItsRecordAndExitsWithStatusOne) {
  // The threadsafe style runs the death test in a freshly started child, which matters because
  // earlier tests started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No sink is set in the child, so the fatal record goes straight to standard error, where
  // EXPECT_EXIT matches the regex, even though the level is error.
  EXPECT_EXIT(
      {
        SetLevel(Level::kError);  // a fatal record is written whatever the level
        Fatal("Failed to load configuration", {{"path", "/etc/kav.yaml"}});
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","time":[0-9]+,"message":"Failed to load configuration","path":"/etc/kav.yaml"\})");
}

}  // namespace
}  // namespace kav::log
