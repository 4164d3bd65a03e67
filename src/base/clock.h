// Injectable time, so that TTLs, gates, back-offs and ages can be tested in milliseconds.
// Thread-safe. SystemClock() is the real clock; FakeClock moves only when a test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kav {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void SleepFor(std::chrono::nanoseconds d) const = 0;
};

// The wall clock. The returned reference lives for the whole process.
Clock& SystemClock();

// A clock for tests: Now() stays put until Advance() or Set(); SleepFor() returns when another
// thread has advanced the clock far enough.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() const override;
  void SleepFor(std::chrono::nanoseconds d) const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
};

// Seconds since the Unix epoch of a clock reading.
inline int64_t UnixSeconds(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace kav
