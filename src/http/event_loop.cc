// Every worker waits in epoll_wait on the one set, for one event at a time; the kernel wakes one
// waiter per event. The stop is an eventfd in the set, level-triggered, so every worker sees it.
// Busy marks are atomics (no lock per event); the mutex guards the thread list and the counts.
// The supervisor looks every `grow_after` while any worker is busy and sleeps once all have been
// idle for a while; the first worker to get busy then wakes it.
#include "http/event_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kav::http {

namespace {

using Clock = std::chrono::steady_clock;

// Looks at an all-idle set before the supervisor sleeps until a worker gets busy.
constexpr int kQuietLooksBeforeSleep = 50;
// A busy worker counts as running when its thread used at least this share of the time since the
// supervisor last looked.
constexpr double kRunningShare = 0.25;

int64_t CpuNanos(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct EventLoops::State {
  struct Worker {
    std::thread thread;
    std::optional<clockid_t> cpu_clock;  // set by the thread itself, under mu
    std::atomic<bool> busy{false};
    int64_t last_cpu = -1;  // the supervisor's: CPU time at its last look while busy
  };
  using WorkerIt = std::list<Worker>::iterator;

  explicit State(Options o) : options(o) {
    options.base_threads = std::max<size_t>(1, options.base_threads);
    options.max_threads = std::max(options.base_threads, options.max_threads);
  }
  ~State() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  Options options;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> busy{0};
  std::atomic<bool> supervisor_sleeping{false};

  mutable std::mutex mu;
  std::condition_variable supervise;
  std::list<Worker> workers;
  size_t alive = 0;
  std::vector<WorkerIt> ended;  // threads that returned on their own, to join
  std::thread supervisor;
  Clock::time_point last_look = Clock::now();

  // REQUIRES: mu held.
  void StartWorker() {
    ++alive;
    workers.emplace_front();
    WorkerIt self = workers.begin();
    self->thread = std::thread([this, self] { RunWorker(self); });
  }

  void RunWorker(WorkerIt self) {
    {
      std::lock_guard lock(mu);
      clockid_t clock;
      if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) self->cpu_clock = clock;
    }
    const int idle_ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_for).count()));
    epoll_event event{};
    while (!stopping.load(std::memory_order_relaxed)) {
      int n = ::epoll_wait(epoll_fd, &event, 1, idle_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::Error("http: event loop failed", {{"error", Error::FromErrno(errno, "epoll_wait")}});
        break;
      }
      if (n == 0) {
        std::lock_guard lock(mu);
        if (alive > options.base_threads && !stopping.load()) {
          --alive;
          ended.push_back(self);
          supervise.notify_one();
          return;
        }
        continue;
      }
      auto* target = static_cast<Pollable*>(event.data.ptr);
      if (target == nullptr) break;  // the stop
      self->busy.store(true, std::memory_order_relaxed);
      busy.fetch_add(1, std::memory_order_relaxed);
      if (supervisor_sleeping.load(std::memory_order_relaxed)) WakeSupervisor();
      (void)target->handoff_.load(std::memory_order_acquire);
      target->OnReady(event.events);
      busy.fetch_sub(1, std::memory_order_relaxed);
      self->busy.store(false, std::memory_order_relaxed);
    }
    std::lock_guard lock(mu);
    --alive;
  }

  void WakeSupervisor() {
    {
      std::lock_guard lock(mu);
      supervisor_sleeping.store(false);
    }
    supervise.notify_one();
  }

  // Busy workers whose threads used the CPU since the last look. A worker seen busy for the
  // first time counts as running. REQUIRES: mu held.
  size_t RunningWorkers() {
    const Clock::time_point now = Clock::now();
    const double interval = std::chrono::duration<double, std::nano>(now - last_look).count();
    last_look = now;
    size_t running = 0;
    for (Worker& w : workers) {
      if (!w.busy.load(std::memory_order_relaxed) || !w.cpu_clock) {
        w.last_cpu = -1;
        continue;
      }
      const int64_t cpu = CpuNanos(*w.cpu_clock);
      if (w.last_cpu < 0 || static_cast<double>(cpu - w.last_cpu) >= kRunningShare * interval) ++running;
      w.last_cpu = cpu;
    }
    return running;
  }

  void RunSupervisor() {
    std::unique_lock lock(mu);
    int quiet_looks = 0;
    while (!stopping.load()) {
      JoinEnded(lock);
      const size_t busy_now = busy.load(std::memory_order_relaxed);
      if (busy_now == 0) {
        if (++quiet_looks < kQuietLooksBeforeSleep) {
          supervise.wait_for(lock, options.grow_after);
        } else {
          supervisor_sleeping.store(true);
          supervise.wait(lock, [&] { return stopping.load() || !supervisor_sleeping.load() || !ended.empty(); });
          supervisor_sleeping.store(false);
          quiet_looks = 0;
          last_look = Clock::now();
        }
        continue;
      }
      quiet_looks = 0;
      // Every worker busy, and fewer of them than the base count on the CPU: the others are
      // blocked, and one more may run.
      const size_t running = RunningWorkers();
      if (busy_now >= alive && running < options.base_threads && alive < options.max_threads) StartWorker();
      supervise.wait_for(lock, options.grow_after);
    }
  }

  // REQUIRES: lock held; releases it while joining.
  void JoinEnded(std::unique_lock<std::mutex>& lock) {
    while (!ended.empty()) {
      WorkerIt it = ended.back();
      ended.pop_back();
      std::thread done = std::move(it->thread);
      workers.erase(it);
      lock.unlock();
      done.join();
      lock.lock();
    }
  }
};

Result<std::unique_ptr<EventLoops>> EventLoops::Start(Options options) {
  auto state = std::make_unique<State>(options);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll_fd < 0) return Fail(Error::FromErrno(errno, "epoll_create1"));
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every worker sees the stop
  ev.data.ptr = nullptr;
  if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->wake_fd, &ev) != 0) {
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  std::unique_ptr<EventLoops> loops(new EventLoops(std::move(state)));
  State& s = *loops->state_;
  std::lock_guard lock(s.mu);
  for (size_t i = 0; i < s.options.base_threads; ++i) s.StartWorker();
  s.supervisor = std::thread([&s] { s.RunSupervisor(); });
  return loops;
}

EventLoops::EventLoops(std::unique_ptr<State> state) : state_(std::move(state)) {}

EventLoops::~EventLoops() { Stop(); }

Result<void> EventLoops::Arm(int fd, Pollable* target, uint32_t events, bool first) {
  target->handoff_.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT | EPOLLRDHUP;
  ev.data.ptr = target;
  // The raw system call rather than the libc wrapper: a thread sanitizer treats the descriptor
  // as memory that epoll_ctl reads, and cannot know that the kernel orders this call before the
  // event that hands the object (which may close the socket) to a worker. The memory that
  // matters is ordered by `handoff_` above.
  if (::syscall(SYS_epoll_ctl, state_->epoll_fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  return {};
}

void EventLoops::Stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  uint64_t one = 1;
  (void)::write(s.wake_fd, &one, sizeof one);
  {
    std::lock_guard lock(s.mu);
    s.supervisor_sleeping.store(false);
  }
  s.supervise.notify_all();
  if (s.supervisor.joinable()) s.supervisor.join();
  std::list<State::Worker> workers;
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
    s.ended.clear();
  }
  for (State::Worker& w : workers) w.thread.join();
}

size_t EventLoops::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

size_t EventLoops::UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kav::http
