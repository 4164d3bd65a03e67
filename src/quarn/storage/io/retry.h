// The retry policy for local storage operations: exponential back-off with jitter, only for errors
// whose StorageError says they are retryable, cut short by the caller's Context.
//
//   auto status = retry::DoWithKey(ctx, retry::DefaultConfig(), "Get", key, [&]() -> kav::Result<void> {
//     KAV_ASSIGN_OR_RETURN(value, storage.Get(key));   // outputs are captured by the lambda
//     return {};
//   });
//
// DoWithKey runs on the caller's thread and blocks between attempts (in the Sleeper, which ends early
// when the context ends); it starts no thread. Thread-safe: the only shared state is the jitter's
// random source, which is per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quarn::storage::retry {

struct Config {
  std::chrono::nanoseconds initial_delay{0};
  std::chrono::nanoseconds max_delay{0};
  int max_retries = 0;  // retries after the first attempt
  double multiplier = 0;
  double jitter_factor = 0;
};

// {100 ms, 10 s, 5 retries, x2.0, jitter 0.1}: the configuration every caller uses.
Config DefaultConfig();

// One attempt; success or the error that decides whether to retry.
using Operation = std::function<kav::Result<void>()>;

// Waits `delay`, or less when `ctx` ends first; returns false when the context ended. Injected by
// tests so they never wait for real.
using Sleeper = std::function<bool(const kav::Context& ctx, std::chrono::nanoseconds delay)>;

// The real wait: on the context itself, so a cancellation wakes it at once.
bool SleepUnlessDone(const kav::Context& ctx, std::chrono::nanoseconds delay);

// Calls fn at most max_retries + 1 times. Returns success, the first non-retryable error unchanged,
// the last attempt's own error once retries are exhausted, or a timeout StorageError (op, key) when
// the context is done before an attempt or ends during a wait. op and key only label logs and that
// error.
kav::Result<void> DoWithKey(const kav::Context& ctx, const Config& cfg, std::string_view op,
                            std::string_view key, const Operation& fn,
                            const Sleeper& sleep = SleepUnlessDone);

// DoWithKey with an empty key.
kav::Result<void> Do(const kav::Context& ctx, const Config& cfg, std::string_view op,
                     const Operation& fn, const Sleeper& sleep = SleepUnlessDone);

// The back-off step: current x multiplier, capped at max_delay, then moved by up to
// jitter_factor x itself in either direction (so a result may exceed max_delay by that much).
std::chrono::nanoseconds CalculateDelay(std::chrono::nanoseconds current,
                                        std::chrono::nanoseconds max_delay, double multiplier,
                                        double jitter_factor);

// The same step with the random draws given: `fraction` in [0, 1), `coin` 0 adds the jitter and 1
// subtracts it.
std::chrono::nanoseconds CalculateDelayWith(std::chrono::nanoseconds current,
                                            std::chrono::nanoseconds max_delay, double multiplier,
                                            double jitter_factor, double fraction, int coin);

}  // namespace quarn::storage::retry
