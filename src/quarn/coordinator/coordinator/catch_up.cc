/*
 * Runs the pulse that tells whether this node was away. Start stamps a first pulse and schedules
 * Pulse every kPulseInterval. Pulse compares the ticks since the last pulse with late_after_, and
 * when that is exceeded it sets catching_up_, calls ask_ under a kCatchUpWait bound, then clears
 * the flag. Current reads both atomics without a lock.
 */
#include "quarn/coordinator/coordinator/catch_up.h"

#include <utility>

#include "base/log.h"
#include "quarn/coordinator/router/bounded_context.h"

namespace quarn::coordinator {

namespace {

// Turns a span of clock ticks into whole milliseconds for the log fields.
int64_t Milliseconds(kav::Clock::TimePoint::rep ticks) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kav::Clock::TimePoint::duration(ticks)).count();
}

}  // namespace

CatchUp::CatchUp(const kav::Clock& clock, std::chrono::nanoseconds late_after, Ask ask)
    : clock_(clock),
      late_after_(std::chrono::duration_cast<kav::Clock::TimePoint::duration>(late_after).count()),
      ask_(std::move(ask)) {}

void CatchUp::Start() {
  last_pulse_.store(Ticks(), std::memory_order_release);
  tasks_.SpawnPeriodic(kPulseInterval, [this](const kav::Context& ctx) { Pulse(ctx); });
}

bool CatchUp::Current() const {
  const kav::Clock::TimePoint::rep last = last_pulse_.load(std::memory_order_acquire);
  // 0 is the value before Start, when nothing can show an absence yet.
  if (last == 0) return true;
  if (catching_up_.load(std::memory_order_acquire)) return false;
  // With late_after 1 s, a read 900 ms after the last pulse is current; one 14 s after is not,
  // even before Pulse noticed.
  return Ticks() - last <= late_after_;
}

void CatchUp::Pulse(const kav::Context& ctx) {
  const kav::Clock::TimePoint::rep now = Ticks();
  const kav::Clock::TimePoint::rep away = now - last_pulse_.load(std::memory_order_relaxed);
  if (away <= late_after_) {
    last_pulse_.store(now, std::memory_order_release);
    return;
  }
  catching_up_.store(true, std::memory_order_release);
  last_pulse_.store(now, std::memory_order_release);
  kav::log::Warn("This node was away (stopped or starved): it serves no cached copy until the others "
                 "delivered what they kept for it",
                 {{"away_ms", Milliseconds(away)}});
  ask_(*router::WithBound(ctx, kCatchUpWait));
  // Stamped again after the asking: with a 2 s wait and a 1 s bound, the next pulse would
  // otherwise take the wait for another absence and ask again.
  last_pulse_.store(Ticks(), std::memory_order_release);
  catching_up_.store(false, std::memory_order_release);
  kav::log::Info("This node serves its cache again after it was away",
                 {{"waited_ms", Milliseconds(Ticks() - now)}});
}

}  // namespace quarn::coordinator
