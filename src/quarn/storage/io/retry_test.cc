/*
 * Tests the retry policy with a recording sleeper and a scripted operation, so most cases never
 * wait for real. A table checks which errors are retried and what DoWithKey returns. Further tests
 * cover a negative retry count, the growth of the back-off, a context that is done before the
 * first attempt or reported done by the sleeper, and a real wait cut short by cancellation.
 * CalculateDelay is checked with both random and fixed draws.
 */
#include "quarn/storage/io/retry.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/storage/io/errors.h"

namespace quarn::storage::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records the waits it is asked for and never waits.
struct RecordingSleeper {
  std::vector<nanoseconds> waits;
  Sleeper AsSleeper() {
    // Captures this, so the sleeper must outlive every call of the returned function.
    return [this](const kav::Context&, nanoseconds d) {
      waits.push_back(d);
      return true;
    };
  }
};

// An operation that fails with the given errors in turn, then succeeds.
struct ScriptedOperation {
  std::vector<kav::Error> errors;
  int calls = 0;
  Operation AsOperation() {
    return [this]() -> kav::Result<void> {
      // calls counts every attempt, the first included; attempt i fails with errors[i] while one
      // exists.
      const int i = calls++;
      if (i < static_cast<int>(errors.size())) return std::unexpected(errors[i]);
      return {};
    };
  }
};

TEST(DoWithKey, WhichErrorsRetryAndWhatIsReturned) {
  const kav::Error cause("cause");
  const kav::Error plain("not a storage error");
  // The lock error is wrapped, so its retryability has to be found through the wrapping.
  const kav::Error wrapped_lock = kav::Wrap(NewLockError("Get", "k", cause), "wrapped");
  const kav::Error not_found = NewNotFoundError("Get", "k");
  const kav::Error io = NewIOError("Get", "k", cause);
  const kav::Error io_retryable = NewIORetryableError("Get", "k", cause);
  const kav::Error temporary = NewTemporaryError("Get", "k", cause);

  struct Case {
    const char* name;
    std::vector<kav::Error> errors;  // one per failing attempt; success after them
    int want_calls;
    std::optional<kav::Error> want_error;  // nothing: success
  };
  // Each case's errors fail attempts in order and the next attempt succeeds, unless an error is
  // non-retryable or the default six attempts run out.
  const Case cases[] = {
      {"success at once", {}, 1, std::nullopt},
      {"plain error is not retried", {plain}, 1, plain},
      {"not found is not retried", {not_found}, 1, not_found},
      {"I/O error without retry flag", {io}, 1, io},
      {"retryable then success", {temporary, io_retryable}, 3, std::nullopt},
      {"retryable found through a wrap", {wrapped_lock}, 2, std::nullopt},
      {"retryable then non-retryable", {temporary, not_found}, 2, not_found},
      {"retryable on all six attempts",
       {temporary, temporary, temporary, temporary, temporary, io_retryable},
       6,
       io_retryable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOperation op{c.errors};
    RecordingSleeper sleeper;
    auto ctx = kav::Background();
    auto result = DoWithKey(*ctx, DefaultConfig(), "Get", "k", op.AsOperation(), sleeper.AsSleeper());
    EXPECT_EQ(op.calls, c.want_calls);
    // Every attempt but the first follows exactly one sleep, whether the call ends in success, a
    // non-retryable error or exhaustion.
    EXPECT_EQ(sleeper.waits.size(), static_cast<size_t>(c.want_calls - 1));
    if (c.want_error) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().SameAs(*c.want_error)) << result.error().What();
    } else {
      EXPECT_TRUE(result) << result.error().What();
    }
  }
}

TEST(DoWithKey, NegativeRetryCountStillTriesOnce) {
  const kav::Error failure = NewTemporaryError("Get", "k", kav::Error("x"));
  ScriptedOperation op{{failure}};
  RecordingSleeper sleeper;
  Config cfg = DefaultConfig();
  // Clamped to zero, so the single attempt runs and its retryable error comes back without a
  // sleep.
  cfg.max_retries = -3;
  auto ctx = kav::Background();
  auto result = DoWithKey(*ctx, cfg, "Get", "k", op.AsOperation(), sleeper.AsSleeper());
  EXPECT_EQ(op.calls, 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(failure));
}

TEST(DoWithKey, BackOffDoublesWithinTheJitter) {
  ScriptedOperation op{std::vector<kav::Error>(6, NewTemporaryError("Put", "k", kav::Error("x")))};
  RecordingSleeper sleeper;
  auto ctx = kav::Background();
  ASSERT_FALSE(DoWithKey(*ctx, DefaultConfig(), "Put", "k", op.AsOperation(), sleeper.AsSleeper()));
  ASSERT_EQ(sleeper.waits.size(), 5u);
  // Each wait is twice the previous actual one, within +-10 %; the first doubles 100 ms.
  double previous = std::chrono::duration<double>(milliseconds(100)).count();
  for (nanoseconds wait : sleeper.waits) {
    const double got = std::chrono::duration<double>(wait).count();
    EXPECT_GE(got, 2 * previous * 0.9);
    EXPECT_LE(got, 2 * previous * 1.1);
    EXPECT_LT(wait, seconds(10));
    previous = got;
  }
}

TEST(DoWithKey, ContextDoneBeforeTheFirstAttempt) {
  auto ctx = kav::WithCancel(kav::Background());
  // Cancelled up front, so the check ahead of the first attempt ends the call.
  ctx->Cancel();
  int calls = 0;
  auto result = Do(*ctx, DefaultConfig(), "List", [&]() -> kav::Result<void> {
    ++calls;
    return {};
  });
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(GetType(result.error()), ErrorType::kTypeTimeout);
  // Do passes an empty key, so the message holds only the operation name.
  EXPECT_EQ(result.error().What(), "List: operation timed out");

  result = DoWithKey(*ctx, DefaultConfig(), "Get", "a/b", [&]() -> kav::Result<void> { return {}; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().What(), "Get a/b: operation timed out");
  // The timeout error itself reports as retryable.
  EXPECT_TRUE(IsRetryable(result.error()));
}

TEST(DoWithKey, SleeperReportingTheEndGivesTimeout) {
  auto ctx = kav::Background();
  int calls = 0;
  auto result = DoWithKey(
      *ctx, DefaultConfig(), "Get", "k",
      [&]() -> kav::Result<void> {
        ++calls;
        return std::unexpected(NewTemporaryError("Get", "k", kav::Error("busy")));
      },
      [](const kav::Context&, nanoseconds) { return false; });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(GetType(result.error()), ErrorType::kTypeTimeout);
}

// A cancellation during a real back-off wait ends it at once: the wait here is an hour, and the
// test allows 30 seconds for the call to return.
TEST(DoWithKey, CancellationDuringTheWaitEndsItPromptly) {
  auto ctx = kav::WithCancel(kav::Background());
  Config cfg = DefaultConfig();
  // With an hour-long first wait, only the cancellation can end the call within 30 s. No sleeper
  // is passed, so the real SleepUnlessDone waits.
  cfg.initial_delay = std::chrono::hours(1);
  cfg.max_delay = std::chrono::hours(2);
  std::promise<void> first_call;
  int calls = 0;
  auto done = std::async(std::launch::async, [&] {
    return DoWithKey(*ctx, cfg, "Get", "k", [&]() -> kav::Result<void> {
      // Set on the first call only, since a second set_value on a promise throws.
      if (calls++ == 0) first_call.set_value();
      return std::unexpected(NewTemporaryError("Get", "k", kav::Error("busy")));
    });
  });
  // Cancelling after the first attempt has started puts the cancellation in the back-off or the
  // check before the wait, never ahead of the first call.
  first_call.get_future().wait();
  ctx->Cancel();
  ASSERT_EQ(done.wait_for(seconds(30)), std::future_status::ready)
      << "DoWithKey kept waiting after its context was cancelled";
  auto result = done.get();
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(GetType(result.error()), ErrorType::kTypeTimeout);
  EXPECT_EQ(result.error().What(), "Get k: operation timed out");
}

TEST(CalculateDelay, Steps) {
  EXPECT_EQ(CalculateDelay(milliseconds(100), seconds(10), 2.0, 0), milliseconds(200));
  EXPECT_EQ(CalculateDelay(seconds(8), seconds(10), 2.0, 0), seconds(10));  // capped
  for (int i = 0; i < 100; ++i) {
    // 8 s doubles to 16 s, is capped at 10 s, then moves by at most 1 s either way.
    const nanoseconds d = CalculateDelay(seconds(8), seconds(10), 2.0, 0.1);
    EXPECT_GE(d, seconds(9));
    EXPECT_LE(d, seconds(11));
  }
  // The draws decide the direction; the cap comes before the jitter.
  EXPECT_EQ(CalculateDelayWith(seconds(8), seconds(10), 2.0, 0.1, 0.5, 0), milliseconds(10500));
  EXPECT_EQ(CalculateDelayWith(seconds(8), seconds(10), 2.0, 0.1, 0.5, 1), milliseconds(9500));
  // A fraction of 0 gives no jitter, so the coin changes nothing.
  EXPECT_EQ(CalculateDelayWith(milliseconds(100), seconds(10), 2.0, 0.1, 0.0, 1), milliseconds(200));
  // A jitter larger than the delay would make it negative: it becomes 1 ms.
  EXPECT_EQ(CalculateDelayWith(milliseconds(100), seconds(10), 2.0, 3.0, 0.9, 1), milliseconds(1));
  // A product past the range of the nanosecond count is capped, not wrapped.
  EXPECT_EQ(CalculateDelay(nanoseconds(INT64_MAX / 2), seconds(10), 4.0, 0), seconds(10));
}

}  // namespace
}  // namespace quarn::storage::retry
