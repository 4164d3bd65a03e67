#include "base/task_group.h"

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
  return Start([this, task = std::move(task)](std::stop_token) { task(*ctx_); });
}

bool TaskGroup::SpawnPeriodic(std::chrono::nanoseconds period,
                              std::function<void(const Context&)> tick) {
  if (period <= std::chrono::nanoseconds::zero()) return false;
  return Spawn([period, tick = std::move(tick)](const Context& ctx) {
    while (!ctx.WaitFor(period)) tick(ctx);
  });
}

bool TaskGroup::Spawn(std::function<void(std::stop_token)> task) { return Start(std::move(task)); }

bool TaskGroup::Start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++running_;
  threads_.emplace_back([this, body = std::move(body)](std::stop_token stop) {
    current_group = this;
    body(std::move(stop));
    std::lock_guard ended_lock(mu_);
    --running_;
    ended_.notify_all();
  });
  return true;
}

void TaskGroup::Stop() {
  ctx_->Cancel();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (current_group == this) return;
  std::lock_guard stop_lock(stop_mu_);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::jthread& t : threads) t.request_stop();
  WaitForTasks();
  for (std::jthread& t : threads) t.join();  // every function returned: these end at once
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
