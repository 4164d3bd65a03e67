// Whether this node was away, and what it does before it serves its store again.
//
// A node stopped (SIGSTOP, a paused VM) or starved past the call bound answers nothing meanwhile,
// and the other nodes keep the invalidations they could not deliver to it. When it goes on, its
// store may still hold what those remove, and a read through any node may reach it before they are
// delivered. So the node keeps a pulse (a tick every kPulseInterval); a pulse that comes later than
// `late_after` means the node was away, and it then asks the others to deliver what they kept for
// it (`ask`), and is not current until they answered or kCatchUpWait passed. A read that comes
// before the late pulse was even noticed finds the pulse stale, so it is not current either.
//
// Thread-safe: Current() from any thread, without a lock; Start and Stop by one owner. One task
// (the pulse, and the asking) runs between Start and Stop; Stop ends the asking and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"

namespace quarn::coordinator {

class CatchUp {
 public:
  // Asks every other node to deliver what it keeps for this node; returns once all answered or
  // `ctx` ended.
  using Ask = std::function<void(const kav::Context& ctx)>;

  static constexpr std::chrono::milliseconds kPulseInterval{100};
  static constexpr std::chrono::milliseconds kCatchUpWait{2000};

  CatchUp(const kav::Clock& clock, std::chrono::nanoseconds late_after, Ask ask);
  ~CatchUp() { Stop(); }
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  void Start();
  void Stop() { tasks_.Stop(); }

  // False from the moment the pulse is late until the others answered (or the wait passed); true
  // before Start.
  bool Current() const;

 private:
  void Pulse(const kav::Context& ctx);
  kav::Clock::TimePoint::rep Ticks() const { return clock_.Now().time_since_epoch().count(); }

  const kav::Clock& clock_;
  const kav::Clock::TimePoint::rep late_after_;  // in the clock's ticks
  const Ask ask_;
  // The last pulse (the clock's ticks; 0 before Start). Stored after `catching_up_` when a catch-up
  // begins and before it when one ends, so a reader that sees a fresh pulse sees the catch-up too.
  std::atomic<kav::Clock::TimePoint::rep> last_pulse_{0};
  std::atomic<bool> catching_up_{false};
  // Last member: its task stops before the rest goes.
  kav::TaskGroup tasks_{kav::TaskGroup::Options{.name = "catch-up"}};
};

}  // namespace quarn::coordinator
