/*
 * Computes back-off delays and runs an operation under the retry policy. DoWithKey calls the
 * operation and classifies each failure with IsRetryable. Between attempts it asks CalculateDelay
 * for the next wait and hands that wait to the injected Sleeper. CalculateDelay only draws the
 * random fraction and direction, and CalculateDelayWith does the arithmetic, so tests can fix the
 * draws.
 */
#include "quarn/storage/io/retry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "base/duration.h"
#include "base/log.h"
#include "quarn/storage/io/errors.h"

namespace quarn::storage::retry {
namespace {

using std::chrono::nanoseconds;

// One generator per thread, seeded once, so concurrent retries share no state and need no lock.
std::mt19937_64& RandomSource() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

Config DefaultConfig() {
  return Config{
      .initial_delay = std::chrono::milliseconds(100),
      .max_delay = std::chrono::seconds(10),
      .max_retries = 5,
      .multiplier = 2.0,
      .jitter_factor = 0.1,
  };
}

// WaitFor's result is inverted to fit the Sleeper contract, where true means the whole delay
// passed.
bool SleepUnlessDone(const kav::Context& ctx, nanoseconds delay) { return !ctx.WaitFor(delay); }

nanoseconds CalculateDelayWith(nanoseconds current, nanoseconds max_delay, double multiplier,
                               double jitter_factor, double fraction, int coin) {
  // Compare in floating point before converting back: a huge product must not overflow int64.
  const double product = static_cast<double>(current.count()) * multiplier;
  // Example: 8 s times 2.0 is 16 s, at or past a 10 s cap, so next is 10 s; 100 ms gives 200 ms,
  // below it.
  int64_t next = product >= static_cast<double>(max_delay.count())
                     ? max_delay.count()
                     : static_cast<int64_t>(std::trunc(product));
  if (jitter_factor > 0) {
    // Example: 10 s, factor 0.1 and fraction 0.5 give 0.5 s of jitter, so coin 0 yields 10.5 s and
    // coin 1 yields 9.5 s.
    const auto jitter =
        static_cast<int64_t>(std::trunc(jitter_factor * fraction * static_cast<double>(next)));
    next = coin == 0 ? next + jitter : next - jitter;
    // Only subtracted jitter larger than the delay goes negative: 200 ms with factor 3.0 and
    // fraction 0.9 loses 540 ms and becomes 1 ms.
    if (next < 0) next = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
  }
  return nanoseconds(next);
}

nanoseconds CalculateDelay(nanoseconds current, nanoseconds max_delay, double multiplier,
                           double jitter_factor) {
  if (jitter_factor <= 0) {
    return CalculateDelayWith(current, max_delay, multiplier, jitter_factor, 0, 0);
  }
  std::mt19937_64& source = RandomSource();
  const double fraction = std::uniform_real_distribution<double>(0.0, 1.0)(source);
  const int coin = std::uniform_int_distribution<int>(0, 1)(source);
  return CalculateDelayWith(current, max_delay, multiplier, jitter_factor, fraction, coin);
}

kav::Result<void> DoWithKey(const kav::Context& ctx, const Config& cfg, std::string_view op,
                            std::string_view key, const Operation& fn, const Sleeper& sleep) {
  nanoseconds delay = cfg.initial_delay;
  std::optional<kav::Error> last_error;
  // A negative retry count still makes the one attempt: success is never reported untried.
  const int max_retries = std::max(cfg.max_retries, 0);
  // With five retries, attempts 0 through 5 run: six calls and at most five sleeps.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    // Checked before every attempt, the first included, so a context already done never calls fn.
    if (ctx.Done()) return std::unexpected(NewTimeoutError(op, key));

    kav::Result<void> result = fn();
    if (result) {
      if (attempt > 0) {
        kav::log::Debug("retry: operation succeeded",
                        {{"op", op}, {"key", key}, {"attempts", attempt + 1}});
      }
      return {};
    }
    last_error = result.error();
    if (!IsRetryable(*last_error)) {
      kav::log::Debug("retry: non-retryable error",
                      {{"op", op}, {"key", key}, {"error", *last_error}});
      return result;
    }
    // The last attempt ends without a sleep, since no call would follow it.
    if (attempt == max_retries) {
      kav::log::Warn("retry: max retries exhausted",
                     {{"op", op}, {"key", key}, {"attempts", attempt + 1}, {"error", *last_error}});
      break;
    }
    const nanoseconds next =
        CalculateDelay(delay, cfg.max_delay, cfg.multiplier, cfg.jitter_factor);
    kav::log::Debug("retry: retryable error, backing off", {{"op", op},
                                                            {"key", key},
                                                            {"attempt", attempt + 1},
                                                            {"delay", kav::FormatDuration(next)},
                                                            {"error", *last_error}});
    if (!sleep(ctx, next)) return std::unexpected(NewTimeoutError(op, key));
    // The next step multiplies this jittered value, so jitter compounds across attempts.
    delay = next;
  }
  // Reached only through the break above, after a retryable failure set last_error.
  return std::unexpected(*last_error);
}

kav::Result<void> Do(const kav::Context& ctx, const Config& cfg, std::string_view op,
                     const Operation& fn, const Sleeper& sleep) {
  return DoWithKey(ctx, cfg, op, {}, fn, sleep);
}

}  // namespace quarn::storage::retry
