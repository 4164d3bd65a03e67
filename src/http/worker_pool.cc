// One mutex guards the queue and the counts. Workers wait on `work`; the supervisor waits on
// `supervise` until a job is queued while no worker is free, then on the clock until that job has
// waited `grow_after`. Workers that end on their own (idle beyond the base count) file their
// thread for the supervisor to join, so a long-running pool collects no dead threads.
#include "http/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kav::http {

using Clock = std::chrono::steady_clock;

struct WorkerPool::State {
  explicit State(Options o) : options(o) {
    options.base_workers = std::max<size_t>(1, options.base_workers);
    options.max_workers = std::max(options.base_workers, options.max_workers);
  }

  Options options;
  mutable std::mutex mu;
  std::condition_variable work;
  std::condition_variable supervise;
  std::deque<std::pair<Clock::time_point, std::function<void()>>> queue;
  size_t workers = 0;  // alive
  size_t idle = 0;     // waiting for a job
  bool stopping = false;
  std::list<std::thread> threads;
  std::vector<std::list<std::thread>::iterator> ended;  // threads that returned, to join
  std::thread supervisor;

  // REQUIRES: mu held.
  void StartWorker() {
    ++workers;
    threads.emplace_front();
    auto self = threads.begin();
    *self = std::thread([this, self] { RunWorker(self); });
  }

  void RunWorker(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        bool woken = work.wait_for(lock, options.idle_for, [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woken && workers > options.base_workers) {
          --workers;
          ended.push_back(self);
          supervise.notify_one();
          return;
        }
      }
      if (queue.empty()) break;  // stopping, nothing left
      std::function<void()> job = std::move(queue.front().second);
      queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
    --workers;
  }

  void RunSupervisor() {
    std::unique_lock lock(mu);
    while (!stopping) {
      JoinEnded(lock);
      supervise.wait(lock, [&] { return stopping || !ended.empty() || (!queue.empty() && idle == 0); });
      if (stopping || queue.empty() || idle > 0) continue;
      const Clock::time_point due = queue.front().first + options.grow_after;
      if (Clock::now() < due) {
        supervise.wait_until(lock, due, [&] { return stopping; });
        continue;
      }
      if (workers < options.max_workers) {
        StartWorker();
      } else {
        // Every worker is busy and no more may start: wait for one to take the job.
        supervise.wait_for(lock, options.grow_after, [&] { return stopping; });
      }
    }
  }

  // REQUIRES: lock held; releases it while joining.
  void JoinEnded(std::unique_lock<std::mutex>& lock) {
    while (!ended.empty()) {
      auto it = ended.back();
      ended.pop_back();
      std::thread done = std::move(*it);
      threads.erase(it);
      lock.unlock();
      done.join();
      lock.lock();
    }
  }
};

WorkerPool::WorkerPool(Options options) : state_(std::make_unique<State>(options)) {
  std::lock_guard lock(state_->mu);
  for (size_t i = 0; i < state_->options.base_workers; ++i) state_->StartWorker();
  state_->supervisor = std::thread([s = state_.get()] { s->RunSupervisor(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> job) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.stopping) {
      s.queue.emplace_back(Clock::now(), std::move(job));
      if (s.idle > 0) {
        s.work.notify_one();
      } else {
        s.supervise.notify_one();
      }
      return;
    }
  }
  job();
}

void WorkerPool::Stop() {
  State& s = *state_;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.work.notify_all();
  s.supervise.notify_all();
  if (s.supervisor.joinable()) s.supervisor.join();
  {
    std::lock_guard lock(s.mu);
    threads.swap(s.threads);
    s.ended.clear();
  }
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

size_t WorkerPool::UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kav::http
