/*
 * Provides the wall clock as one process-wide static and a fake clock that moves only through
 * Advance or Set, each of which wakes all SleepFor waiters to recheck their target.
 */
#include "base/clock.h"

#include <thread>

namespace kav {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::SleepFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  const TimePoint until = now_ + std::chrono::duration_cast<Clock::TimePoint::duration>(d);
  // Each sleeper's target is fixed at call time; a Set to an earlier time wakes it but keeps it
  // waiting.
  cv_.wait(lock, [&] { return now_ >= until; });
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Clock::TimePoint::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::Set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

}  // namespace kav
