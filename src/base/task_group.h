// The one shape of background work. A component owns a TaskGroup, starts its tasks on it, and
// stops it in its own Stop/Close (groups in the reverse order of their start).
//
// Every task receives the group's Context, the one cancellation signal: Stop cancels it, which
// wakes every wait on it (Context::WaitFor, Channel and Event waits that take the context), then
// joins every task. A task returns soon after its context ends; SpawnPeriodic is the loop of a
// task that runs one function every period until then, so no task sleeps without a stop check.
//
// Bounded joins: Stop waits `join_budget` for the tasks to end. Past it, it logs a warning with
// the group's name and how many tasks still run, and keeps waiting (warning again after each
// further budget). It never detaches: a task that outlived Stop would go on using its owner's
// members after they were destroyed, so a stuck task is reported loudly instead of turned into a
// use-after-free.
//
// A task that ends is joined by the next Spawn or by Stop, so a long-lived group that starts a task
// per connection does not keep the threads of ended ones. A group that starts short tasks often (a
// fetch per cache miss) may keep a few threads of ended tasks waiting for the next Spawn instead
// (Options::idle_threads): a thread's start and end cost far more than the task hand-off (the stack's
// mapping, and on its release a TLB flush on every core that runs the process).
//
// Thread-safe: Spawn and Stop may be called from any thread; Stop is idempotent, and every call
// returns only once all tasks ended. Stop called from inside one of the group's own tasks (a task
// cannot join itself) cancels the group and returns at once; the owner's Stop or the destructor
// joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kav {

class TaskGroup {
 public:
  struct Options {
    // Names the group in the warning of an overdue join.
    std::string name = "task group";
    // The warning's message; the default says the tasks did not stop in time.
    std::string overdue_message = "background tasks did not stop in time";
    // How long Stop waits before each warning. Non-positive means the default.
    std::chrono::nanoseconds join_budget = std::chrono::seconds(5);
    // The group's context derives from it: ending it ends every task's context too.
    ContextPtr parent = Background();
    // How many threads of ended tasks wait for the next Spawn rather than end; each waits at most
    // `idle_timeout`. A task's captures are destroyed before its thread waits.
    int idle_threads = 0;
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  };

  TaskGroup() : TaskGroup(Options{}) {}
  explicit TaskGroup(Options options);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Starts `task` with the group's context on a waiting thread of the group, or on a new one. False
  // (and not started) once Stop began, or when the system refuses another thread.
  bool Spawn(std::function<void(const Context&)> task);

  // Runs `tick` every `period` (the first run one period after the start) until the group stops;
  // a stop wakes the wait at once, and a running tick finishes first. False when the group is
  // stopping or the period is not positive.
  bool SpawnPeriodic(std::chrono::nanoseconds period, std::function<void(const Context&)> tick);

  // The group's context, for work the owner runs on its own threads that must end with the group.
  const ContextPtr& Ctx() const { return ctx_; }

  // Tasks whose function has not returned yet.
  int Running() const;

  // Cancels the group's context and joins every task (see the header comment). Idempotent.
  void Stop();

  // Stop with a bound, for owners that must not wait on a stuck task: cancels the group's context
  // and waits at most `budget` for every task to end. True once they all ended (and were joined);
  // false while some still run (the owner must then keep what they use alive; a later Stop, or
  // the destructor, joins them). False at once from inside one of the group's own tasks.
  bool StopWithin(std::chrono::nanoseconds budget);

 private:
  using Task = std::function<void(const Context&)>;
  // Where a waiting thread is handed its next task.
  struct Handoff {
    std::condition_variable wake;
    Task task;  // guarded by mu_
  };

  // The loop of thread `id`: runs `task`, then the tasks handed to it while it waits, until the
  // group stops, enough threads wait already, or none came in idle_timeout.
  void RunThread(uint64_t id, Task task);
  void WaitForTasks();
  // Takes the threads of ended tasks out of threads_, for joining outside mu_.
  // REQUIRES: mu_ held.
  std::vector<std::jthread> TakeEnded();

  const Options options_;
  const ContextPtr ctx_;
  std::mutex stop_mu_;  // serialises the joins of concurrent Stops
  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool stopped_ = false;             // guarded by mu_
  int running_ = 0;                  // tasks whose function has not returned; guarded by mu_
  uint64_t next_id_ = 0;             // guarded by mu_
  std::vector<uint64_t> ended_ids_;  // threads that returned, not yet joined; guarded by mu_
  std::vector<Handoff*> idle_;       // threads waiting for a task; guarded by mu_
  std::map<uint64_t, std::jthread> threads_;  // guarded by mu_; last, joined before the rest goes
};

}  // namespace kav
