#include "base/task_group.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/duration.h"
#include "base/log.h"

namespace kav {

namespace {

// The group whose task runs on this thread, so that Stop can tell a call from inside a task.
thread_local const TaskGroup* current_group = nullptr;

}  // namespace

TaskGroup::TaskGroup(Options options)
    : options_(std::move(options)),
      ctx_(WithCancel(options_.parent ? options_.parent : Background())) {}

bool TaskGroup::Spawn(std::function<void(const Context&)> task) {
  std::vector<std::jthread> ended;  // joined after the lock is released
  std::lock_guard lock(mu_);
  ended = TakeEnded();
  if (stopped_) return false;
  if (!idle_.empty()) {
    Handoff* waiting = idle_.back();
    idle_.pop_back();
    waiting->task = std::move(task);
    ++running_;
    waiting->wake.notify_one();
    return true;
  }
  const uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::jthread([this, id, task = std::move(task)]() mutable {
                       RunThread(id, std::move(task));
                     }));
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the caller decides what to do without its task
  }
  ++running_;
  return true;
}

void TaskGroup::RunThread(uint64_t id, Task task) {
  current_group = this;
  Handoff handoff;
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    task(*ctx_);
    task = nullptr;  // its captures go before the task counts as ended
    lock.lock();
    --running_;
    ended_.notify_all();
    if (stopped_ || static_cast<int>(idle_.size()) >= options_.idle_threads) break;
    idle_.push_back(&handoff);
    const bool handed = handoff.wake.wait_for(lock, options_.idle_timeout,
                                              [&] { return handoff.task != nullptr || stopped_; });
    if (!handed || handoff.task == nullptr) {
      // Timed out, or the group stops: Spawn can no longer pick this thread.
      std::erase(idle_, &handoff);
      break;
    }
    task = std::move(handoff.task);  // Spawn took it out of idle_ and counted it running
    handoff.task = nullptr;
    lock.unlock();
  }
  ended_ids_.push_back(id);  // under mu_: every way out of the loop holds it
  ended_.notify_all();
}

bool TaskGroup::SpawnPeriodic(std::chrono::nanoseconds period,
                              std::function<void(const Context&)> tick) {
  if (period <= std::chrono::nanoseconds::zero()) return false;
  return Spawn([period, tick = std::move(tick)](const Context& ctx) {
    while (!ctx.WaitFor(period)) tick(ctx);
  });
}

std::vector<std::jthread> TaskGroup::TakeEnded() {
  std::vector<std::jthread> ended;
  for (uint64_t id : ended_ids_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;  // already taken by a Stop
    ended.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_ids_.clear();
  return ended;
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::Stop() {
  ctx_->Cancel();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Handoff* waiting : idle_) waiting->wake.notify_one();
  }
  if (current_group == this) return;
  std::lock_guard stop_lock(stop_mu_);
  std::map<uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  WaitForTasks();
  // Every function returned: the threads end at once (the map's destructor would join them too).
  for (auto& [id, t] : threads) t.join();
}

bool TaskGroup::StopWithin(std::chrono::nanoseconds budget) {
  ctx_->Cancel();
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (Handoff* waiting : idle_) waiting->wake.notify_one();
    if (current_group == this) return false;
    if (!ended_.wait_for(lock, budget, [this] { return running_ == 0; })) return false;
  }
  Stop();  // every function returned: the joins end at once
  return true;
}

void TaskGroup::WaitForTasks() {
  const std::chrono::nanoseconds budget = options_.join_budget > std::chrono::nanoseconds::zero()
                                              ? options_.join_budget
                                              : Options{}.join_budget;
  std::chrono::nanoseconds waited{0};
  std::unique_lock lock(mu_);
  while (!ended_.wait_for(lock, budget, [this] { return running_ == 0; })) {
    waited += budget;
    const int running = running_;
    lock.unlock();
    log::Warn(options_.overdue_message,
              {{"group", options_.name}, {"running", running}, {"waited", FormatDuration(waited)}});
    lock.lock();
  }
}

}  // namespace kav
