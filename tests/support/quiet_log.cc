// The records are held, not dropped, because a failure is often explained by a warning logged
// long before the assertion that failed; they are printed on standard error after stdout is
// flushed, so they follow gtest's own failure lines in the combined output ctest shows.
#include "support/quiet_log.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kav::testing {

namespace {

constexpr size_t kMaxHeldRecords = 10000;

class QuietLogListener final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    log::SetLevel(TestLogLevel());
    previous_sink_ = log::SetSink([this](std::string_view record) { Hold(record); });
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    log::SetLevel(TestLogLevel());  // a test before may have changed it
    std::lock_guard lock(mu_);
    records_.clear();
    dropped_ = 0;
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::deque<std::string> records;
    size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      records.swap(records_);
      std::swap(dropped, dropped_);
    }
    if (!info.result()->Failed() || records.empty()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "--- log records of %s.%s", info.test_suite_name(), info.name());
    if (dropped > 0) std::fprintf(stderr, " (the first %zu left out)", dropped);
    std::fprintf(stderr, " ---\n");
    for (const std::string& record : records) std::fwrite(record.data(), 1, record.size(), stderr);
    std::fprintf(stderr, "--- end of log records ---\n");
    std::fflush(stderr);
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    log::SetSink(std::move(previous_sink_));
  }

 private:
  void Hold(std::string_view record) {
    std::lock_guard lock(mu_);
    if (records_.size() == kMaxHeldRecords) {
      records_.pop_front();
      ++dropped_;
    }
    records_.emplace_back(record);
  }

  log::Sink previous_sink_;
  std::mutex mu_;
  std::deque<std::string> records_;  // of the running test, each ending in a line feed
  size_t dropped_ = 0;
};

}  // namespace

log::Level TestLogLevel() {
  const char* level = std::getenv("KAV_TEST_LOG_LEVEL");
  if (level == nullptr || *level == '\0') return log::Level::kWarn;
  return log::ParseLevel(level);
}

void InstallQuietLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The listener list takes ownership of a raw pointer.
    ::testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<QuietLogListener>().release());
  });
}

}  // namespace kav::testing
