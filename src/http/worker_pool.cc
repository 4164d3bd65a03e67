// One mutex guards the queue and the counts. Workers wait on `work`; the supervisor looks at the
// oldest queued job every `grow_after` and adds a worker when it has waited that long while fewer
// busy workers than the base count used the CPU (measured on each thread's CPU clock). Workers
// that end on their own (idle beyond the base count) file their thread for the supervisor to
// join, so a long-running pool collects no dead threads.
#include "http/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kav::http {

using Clock = std::chrono::steady_clock;

// Checks of an empty queue before the supervisor sleeps until work comes.
constexpr int kQuietChecksBeforeSleep = 50;

// A worker counts as running when its thread used at least this share of the time since the
// supervisor last looked.
constexpr double kRunningShare = 0.25;

int64_t CpuNanos(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct WorkerPool::State {
  explicit State(Options o) : options(o) {
    options.base_workers = std::max<size_t>(1, options.base_workers);
    options.max_workers = std::max(options.base_workers, options.max_workers);
  }

  struct Worker {
    std::thread thread;
    std::optional<clockid_t> cpu_clock;  // the thread's CPU-time clock, once it has started
    bool busy = false;
    int64_t last_cpu = -1;  // CPU time at the supervisor's last look while busy
  };
  using WorkerIt = std::list<Worker>::iterator;

  Options options;
  mutable std::mutex mu;
  std::condition_variable work;
  std::condition_variable supervise;
  std::deque<std::pair<Clock::time_point, std::function<void()>>> queue;
  size_t workers = 0;  // alive
  size_t busy = 0;     // running a job
  bool stopping = false;
  bool sleeping = false;  // the supervisor waits for a Submit to wake it
  std::list<Worker> threads;
  std::vector<WorkerIt> ended;  // threads that returned, to join
  std::thread supervisor;
  Clock::time_point last_look;

  // REQUIRES: mu held.
  void StartWorker() {
    ++workers;
    threads.emplace_front();
    WorkerIt self = threads.begin();
    self->thread = std::thread([this, self] { RunWorker(self); });
  }

  void RunWorker(WorkerIt self) {
    std::unique_lock lock(mu);
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) self->cpu_clock = clock;
    for (;;) {
      while (queue.empty() && !stopping) {
        bool woken = work.wait_for(lock, options.idle_for, [&] { return !queue.empty() || stopping; });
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
      self->busy = true;
      self->last_cpu = -1;
      ++busy;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
      self->busy = false;
      --busy;
    }
    --workers;
  }

  // Busy workers whose threads used the CPU since the last look: the others wait on I/O or a
  // lock. A worker seen busy for the first time counts as running. REQUIRES: mu held.
  size_t RunningWorkers() {
    const Clock::time_point now = Clock::now();
    const double interval = std::chrono::duration<double, std::nano>(now - last_look).count();
    last_look = now;
    size_t running = 0;
    for (Worker& w : threads) {
      if (!w.busy || !w.cpu_clock) continue;
      const int64_t cpu = CpuNanos(*w.cpu_clock);
      if (w.last_cpu < 0 || static_cast<double>(cpu - w.last_cpu) >= kRunningShare * interval) ++running;
      w.last_cpu = cpu;
    }
    return running;
  }

  // Checks every `grow_after` while jobs come; after a while without any it sleeps until a
  // Submit wakes it, so an idle pool costs no wake-ups and a busy one no notifications.
  void RunSupervisor() {
    std::unique_lock lock(mu);
    int quiet_checks = 0;
    while (!stopping) {
      JoinEnded(lock);
      if (queue.empty()) {
        if (++quiet_checks < kQuietChecksBeforeSleep) {
          supervise.wait_for(lock, options.grow_after);
        } else {
          sleeping = true;
          supervise.wait(lock, [&] { return stopping || !sleeping || !ended.empty(); });
          sleeping = false;
          quiet_checks = 0;
        }
        continue;
      }
      quiet_checks = 0;
      // A job that waited this long while every worker is busy, and fewer of them use the CPU
      // than the pool's base count: the others are blocked, and one more may run.
      const bool waited = Clock::now() >= queue.front().first + options.grow_after;
      const size_t running = RunningWorkers();
      if (waited && busy == workers && running < options.base_workers && workers < options.max_workers) {
        StartWorker();
      }
      supervise.wait_for(lock, options.grow_after);
    }
  }

  // REQUIRES: lock held; releases it while joining.
  void JoinEnded(std::unique_lock<std::mutex>& lock) {
    while (!ended.empty()) {
      WorkerIt it = ended.back();
      ended.pop_back();
      std::thread done = std::move(it->thread);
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
      s.work.notify_one();
      if (s.sleeping) {
        s.sleeping = false;
        s.supervise.notify_one();
      }
      return;
    }
  }
  job();
}

void WorkerPool::Stop() {
  State& s = *state_;
  std::list<State::Worker> threads;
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
  for (State::Worker& w : threads) w.thread.join();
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
