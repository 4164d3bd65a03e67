// Every worker waits in epoll_wait on the one set, for one event at a time; the kernel wakes one
// waiter per event. The stop is an eventfd in the set, level-triggered, so every worker sees it.
// Busy marks are atomics of each worker's own (no lock or shared counter per event); the mutex
// guards the worker list and the counts.
// Workers and the supervisor are tasks of one TaskGroup; its context is the stop, and ending it
// writes the eventfd and wakes the supervisor. A worker that ends on its own is joined by the
// group (at the next start of a worker, or at the stop).
// The supervisor looks every `grow_after` while any worker is busy (less often while the busy ones
// are all awake, see kMaxLookBackoff) and sleeps once all have been
// idle for a while; the first worker to get busy then wakes it. A worker that says it blocks
// (BlockingWait) finds its loops through a thread-local set as it starts, and starts the next
// worker itself when none is idle, without waiting for a look.
//
// Gates: an event carries the index of its object's gate and the generation the gate had when the
// object got it, never a pointer, so that an event the kernel handed out before the object was
// forgotten finds a newer generation and is dropped rather than touching freed memory. A gate's
// word holds the generation (high half) and the steps wanted (low half): the worker that raises it
// from 0 runs the step, later events raise it further, and the runner lowers it back to 0 only when
// no event came during the step, or runs the step again. Gates live in chunks that are never freed
// while the loops live, so a late event can always read its gate.
#include "http/event_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/unique_fd.h"
#include "http/transport.h"

namespace kav::http {

namespace {

using Clock = std::chrono::steady_clock;

// Looks at an all-idle set before the supervisor sleeps until a worker gets busy.
constexpr int kQuietLooksBeforeSleep = 50;
// A busy worker counts as blocked when its thread was awake (on a CPU, or runnable and waiting for
// one) for less than this share of the time since the supervisor last looked.
constexpr double kAwakeShare = 0.25;
// Workers the supervisor looks at per `grow_after`; a larger set is looked at less often.
constexpr size_t kWorkersPerLook = 64;
// While its looks find every busy worker awake, the supervisor looks half as often each time, down
// to once per this many `grow_after`: under steady CPU-bound load (cache hits) every look would
// otherwise wake a thread on a core the workers need and read the kernel's files of each one. A
// busy worker seen asleep brings it back to every `grow_after` at once.
constexpr int kMaxLookBackoff = 8;

constexpr uint64_t kStopToken = ~uint64_t{0};
constexpr uint64_t kStepsMask = 0xffff'ffff;
constexpr size_t kGatesPerChunk = 1024;
constexpr size_t kGateChunks = 4096;  // four million objects armed at once

uint64_t Token(uint32_t generation, uint32_t index) { return (uint64_t{generation} << 32) | index; }

// What the supervisor can tell of a worker's thread from the kernel: whether it sleeps now (in a
// blocking call, on a lock, in I/O) rather than running or waiting for a CPU, and how long it has
// been awake (on a CPU or runnable), from its per-thread scheduler statistics. A thread that
// waits for a CPU on a crowded host is awake, so a starved set is not mistaken for a blocked one.
// Where the statistics are missing its CPU clock stands in (a starved thread then reads as
// asleep). Made on the thread itself; read from any thread.
class ThreadActivity {
 public:
  static ThreadActivity OfThisThread() {
    ThreadActivity activity;
    const std::string dir = "/proc/self/task/" + std::to_string(::gettid());
    activity.stat_ = UniqueFd(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    activity.schedstat_ = UniqueFd(::open((dir + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC));
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) activity.cpu_clock_ = clock;
    return activity;
  }

  // Whether the thread sleeps at this moment; nothing when unknown.
  std::optional<bool> Asleep() const {
    // "<tid> (<name>) <state> ...": the name may hold anything, the state follows its last ')'.
    char text[512];
    const ssize_t n = stat_ ? ::pread(stat_.Get(), text, sizeof text, 0) : -1;
    if (n <= 0) return std::nullopt;
    const std::string_view line(text, static_cast<size_t>(n));
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
    const char state = line[close + 2];
    return state == 'S' || state == 'D';
  }

  // Nanoseconds awake since the thread started; -1 when unknown.
  int64_t AwakeNanos() const {
    // "<ns on a CPU> <ns runnable, waiting for one> <timeslices>\n"
    char text[96];
    const ssize_t n = schedstat_ ? ::pread(schedstat_.Get(), text, sizeof text - 1, 0) : -1;
    if (n > 0) {
      text[n] = '\0';
      char* end = nullptr;
      const unsigned long long on_cpu = std::strtoull(text, &end, 10);
      const unsigned long long waiting = std::strtoull(end, &end, 10);
      return static_cast<int64_t>(on_cpu + waiting);
    }
    timespec ts{};
    if (!cpu_clock_ || ::clock_gettime(*cpu_clock_, &ts) != 0) return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

 private:
  UniqueFd stat_;
  UniqueFd schedstat_;
  std::optional<clockid_t> cpu_clock_;
};

}  // namespace

// Where the events of one armed object meet (see the top of the file).
struct Gate {
  std::atomic<uint64_t> word{0};  // generation << 32 | steps wanted
  std::atomic<Pollable*> target{nullptr};
  std::atomic<uint32_t> missed{0};  // events that came while a step ran
};

struct EventLoops::State {
  // On a line of its own: its busy mark is written twice per event.
  struct alignas(64) Worker {
    std::optional<ThreadActivity> activity;  // set by the thread itself, under mu
    std::atomic<bool> busy{false};
    int64_t last_awake = -1;  // the supervisor's: time awake at its last look, while busy and asleep
  };
  using WorkerIt = std::list<Worker>::iterator;

  explicit State(Options o) : options(o) {
    options.base_threads = std::max<size_t>(1, options.base_threads);
    options.max_threads = std::max(options.base_threads, options.max_threads);
  }
  ~State() {
    tasks.Stop();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The loops whose worker runs on this thread; null on any other thread.
  static thread_local State* current;
  // The object whose step this worker runs now; null between steps.
  static thread_local Pollable* current_step;

  Options options;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<size_t> blocked_waits{0};  // workers inside a BlockingWait
  std::atomic<bool> supervisor_sleeping{false};

  mutable std::mutex mu;
  std::condition_variable supervise;
  std::list<Worker> workers;  // one per running worker task
  size_t alive = 0;
  Clock::time_point last_look = Clock::now();
  // Workers asked to end after their current step: more are alive than the set needed lately.
  // Written under mu, read without it as a hint.
  std::atomic<size_t> retire{0};
  // The supervisor's: the most workers seen blocked at one look since `window_start`.
  size_t peak_blocked = 0;
  Clock::time_point window_start = Clock::now();

  std::mutex gates_mu;  // guards the two below; taken when an object is first armed or forgotten
  std::vector<uint32_t> free_gates;
  uint32_t next_gate = 0;
  std::vector<std::unique_ptr<Gate[]>> gate_storage;
  std::array<std::atomic<Gate*>, kGateChunks> gate_chunks{};  // written under gates_mu, read without

  TaskGroup tasks{TaskOptions()};
  ContextRegistration on_stop;  // after `tasks`: unregistered before the group's context goes

  static TaskGroup::Options TaskOptions() {
    TaskGroup::Options options;
    options.name = "http event loops";
    return options;
  }

  // Wakes every worker (the eventfd stays readable) and the supervisor.
  void WakeAllForStop() {
    uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof one);
    {
      std::lock_guard lock(mu);
      supervisor_sleeping.store(false);
    }
    supervise.notify_all();
  }

  // False when no thread could be had, or the loops are stopping. REQUIRES: mu held.
  bool StartWorker() {
    ++alive;
    workers.emplace_front();
    WorkerIt self = workers.begin();
    if (tasks.Spawn([this, self](const Context& ctx) { RunWorker(ctx, self); })) return true;
    --alive;
    workers.erase(self);
    return false;
  }

  Gate& GateAt(uint32_t index) const {
    return gate_chunks[index / kGatesPerChunk].load(std::memory_order_acquire)[index % kGatesPerChunk];
  }

  // A free gate for `target`; the token of its events, or nothing when no gate is left. Once it
  // returns, a worker may run `target` as soon as the kernel has its socket.
  std::optional<uint64_t> TakeGate(Pollable* target) {
    std::lock_guard lock(gates_mu);
    uint32_t index;
    if (!free_gates.empty()) {
      index = free_gates.back();
      free_gates.pop_back();
    } else {
      if (next_gate >= kGatesPerChunk * kGateChunks) return std::nullopt;
      index = next_gate++;
      if (index % kGatesPerChunk == 0) {
        gate_storage.push_back(std::make_unique<Gate[]>(kGatesPerChunk));
        gate_chunks[index / kGatesPerChunk].store(gate_storage.back().get(), std::memory_order_release);
      }
    }
    Gate& gate = GateAt(index);
    gate.target.store(target, std::memory_order_relaxed);
    gate.missed.store(0, std::memory_order_relaxed);
    const uint64_t word = gate.word.load(std::memory_order_relaxed);
    target->gate_ = index + 1;
    target->generation_ = static_cast<uint32_t>(word >> 32);
    // Publishes the target (and what its arming thread wrote before) to the first worker.
    gate.word.store(word & ~kStepsMask, std::memory_order_release);
    return Token(static_cast<uint32_t>(word >> 32), index);
  }

  // Runs the step of the object behind `token`, again as long as events come for it meanwhile;
  // nothing when another worker runs it (it will run once more) or the object was forgotten.
  void RunSteps(uint64_t token, uint32_t events) {
    const uint32_t index = static_cast<uint32_t>(token & kStepsMask);
    const uint64_t generation = token >> 32;
    Gate& gate = GateAt(index);
    uint64_t word = gate.word.load(std::memory_order_acquire);
    do {
      if ((word >> 32) != generation) return;  // forgotten since
      if ((word & kStepsMask) != 0) gate.missed.fetch_or(events, std::memory_order_relaxed);
    } while (!gate.word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    if ((word & kStepsMask) != 0) return;  // its runner sees the raised count
    Pollable* target = gate.target.load(std::memory_order_relaxed);
    uint64_t held = 1;
    for (;;) {
      // The peer's end of stream comes as the same edge as its last bytes, and a read returns those
      // bytes without it: nothing would announce it again. The next arming asks the kernel afresh.
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) target->armed_events_ = 0;
      current_step = target;
      target->OnReady(events);
      current_step = nullptr;
      uint64_t expected = (generation << 32) | held;
      if (gate.word.compare_exchange_strong(expected, generation << 32, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        return;
      }
      if ((expected >> 32) != generation) return;  // the step ended the object
      held = expected & kStepsMask;
      events = gate.missed.exchange(0, std::memory_order_relaxed) | events;
    }
  }

  void RunWorker(const Context& ctx, WorkerIt self) {
    current = this;
    KeepSigpipeBlockedOnThisThread();
    {
      ThreadActivity activity = ThreadActivity::OfThisThread();
      std::lock_guard lock(mu);
      self->activity = std::move(activity);
    }
    const int idle_ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_for).count()));
    epoll_event event{};
    while (!ctx.Done()) {
      int n = ::epoll_wait(epoll_fd, &event, 1, idle_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::Error("http: event loop failed", {{"error", Error::FromErrno(errno, "epoll_wait")}});
        break;
      }
      if (n == 0) {
        std::lock_guard lock(mu);
        if (alive > options.base_threads && !ctx.Done()) {
          if (retire.load(std::memory_order_relaxed) > 0) retire.fetch_sub(1, std::memory_order_relaxed);
          --alive;
          workers.erase(self);
          return;
        }
        continue;
      }
      if (event.data.u64 == kStopToken) break;
      self->busy.store(true, std::memory_order_relaxed);
      if (supervisor_sleeping.load(std::memory_order_relaxed)) WakeSupervisor();
      RunSteps(event.data.u64, event.events);
      self->busy.store(false, std::memory_order_relaxed);
      if (retire.load(std::memory_order_relaxed) > 0 && Retire(self)) return;
    }
    std::lock_guard lock(mu);
    --alive;
    workers.erase(self);
  }

  // Ends this worker when the supervisor asked for fewer; true when it did. Between steps only:
  // the worker owns no socket then.
  bool Retire(WorkerIt self) {
    std::lock_guard lock(mu);
    if (retire.load(std::memory_order_relaxed) == 0) return false;
    retire.fetch_sub(1, std::memory_order_relaxed);
    if (alive <= options.base_threads) return false;
    --alive;
    workers.erase(self);
    return true;
  }

  // Once per `idle_for`: asks the workers beyond the base count and the most seen blocked at once
  // in that time to end. Under steady load every worker gets events in turn, so none would ever
  // sit idle long enough to end on its own. REQUIRES: mu held.
  void Trim(size_t blocked_now) {
    peak_blocked = std::max(peak_blocked, blocked_now);
    const Clock::time_point now = Clock::now();
    if (now - window_start < options.idle_for) return;
    const size_t needed = options.base_threads + peak_blocked;
    retire.store(alive > needed ? alive - needed : 0, std::memory_order_relaxed);
    peak_blocked = blocked_now;
    window_start = now;
  }

  void WakeSupervisor() {
    {
      std::lock_guard lock(mu);
      supervisor_sleeping.store(false);
    }
    supervise.notify_one();
  }

  // A worker begins to wait on a socket: when no idle worker is left for the events that keep
  // coming, one more starts now rather than at the supervisor's next look.
  // Workers busy now. REQUIRES: mu held.
  size_t BusyWorkers() const {
    return static_cast<size_t>(std::count_if(workers.begin(), workers.end(), [](const Worker& w) {
      return w.busy.load(std::memory_order_relaxed);
    }));
  }

  void BeginBlockingWait() {
    blocked_waits.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu);
    if (BusyWorkers() < alive || alive >= options.max_threads) return;
    retire.store(0, std::memory_order_relaxed);
    (void)StartWorker();  // without a thread to be had, the supervisor tries again
  }

  void EndBlockingWait() { blocked_waits.fetch_sub(1, std::memory_order_relaxed); }

  // Busy workers found asleep at this look and the one before, awake for less than a share of
  // the time between; `asleep` counts those found asleep at this look. Awake time is only read of
  // a sleeping thread: the kernel brings it up to date when a thread stops running, so it lags for
  // one that runs. REQUIRES: mu held.
  size_t BlockedWorkers(size_t& asleep) {
    const Clock::time_point now = Clock::now();
    const double interval = std::chrono::duration<double, std::nano>(now - last_look).count();
    last_look = now;
    size_t blocked = 0;
    asleep = 0;
    for (Worker& w : workers) {
      if (!w.busy.load(std::memory_order_relaxed) || !w.activity || !w.activity->Asleep().value_or(true)) {
        w.last_awake = -1;
        continue;
      }
      ++asleep;
      const int64_t awake = w.activity->AwakeNanos();
      if (w.last_awake >= 0 && awake >= 0 && static_cast<double>(awake - w.last_awake) < kAwakeShare * interval) {
        ++blocked;
      }
      w.last_awake = awake;
    }
    return blocked;
  }

  void RunSupervisor(const Context& ctx) {
    std::unique_lock lock(mu);
    int quiet_looks = 0;
    int backoff = 1;  // looks are `backoff` times `grow_after` apart
    while (!ctx.Done()) {
      const size_t busy_now = BusyWorkers();
      if (busy_now == 0) {
        if (++quiet_looks < kQuietLooksBeforeSleep) {
          supervise.wait_for(lock, options.grow_after);
        } else {
          supervisor_sleeping.store(true);
          supervise.wait(lock, [&] { return ctx.Done() || !supervisor_sleeping.load(); });
          supervisor_sleeping.store(false);
          quiet_looks = 0;
          last_look = Clock::now();
          peak_blocked = 0;  // the idle workers have ended on their own meanwhile
          window_start = last_look;
        }
        backoff = 1;
        continue;
      }
      quiet_looks = 0;
      // Every worker busy, and fewer of them than the base count awake: the others are blocked,
      // and one more may run. Workers that wait for a CPU are awake: more threads would only
      // wait with them.
      // Workers that said they block count at once; the kernel's view finds the others.
      size_t asleep = 0;
      const size_t said_blocked = blocked_waits.load(std::memory_order_relaxed);
      const size_t blocked = std::max(BlockedWorkers(asleep), said_blocked);
      backoff = asleep > 0 || said_blocked > 0 ? 1 : std::min(2 * backoff, kMaxLookBackoff);
      const size_t awake = alive - std::min(blocked, alive);
      if (busy_now >= alive && awake < options.base_threads && alive < options.max_threads) {
        retire.store(0, std::memory_order_relaxed);
        // As many as there are cores without an awake worker. Without a thread to be had, the
        // next look tries again.
        const size_t wanted = std::min(options.base_threads - awake, options.max_threads - alive);
        for (size_t i = 0; i < wanted && StartWorker(); ++i) {
        }
      }
      Trim(blocked);
      // A look reads two small files of the kernel per busy worker: a large set is looked at less
      // often, so that the supervisor's cost stays bounded.
      supervise.wait_for(lock, options.grow_after * backoff * std::max<size_t>(1, alive / kWorkersPerLook));
    }
  }
};

thread_local EventLoops::State* EventLoops::State::current = nullptr;
thread_local Pollable* EventLoops::State::current_step = nullptr;

Result<std::unique_ptr<EventLoops>> EventLoops::Start(Options options) {
  auto state = std::make_unique<State>(options);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll_fd < 0) return Fail(Error::FromErrno(errno, "epoll_create1"));
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every worker sees the stop
  ev.data.u64 = kStopToken;
  if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->wake_fd, &ev) != 0) {
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  std::unique_ptr<EventLoops> loops(new EventLoops(std::move(state)));
  State& s = *loops->state_;
  s.on_stop = s.tasks.Ctx()->OnDone([&s] { s.WakeAllForStop(); });
  std::lock_guard lock(s.mu);
  bool started = true;
  for (size_t i = 0; i < s.options.base_threads && started; ++i) started = s.StartWorker();
  started = started && s.tasks.Spawn([&s](const Context& ctx) { s.RunSupervisor(ctx); });
  if (!started) return Fail("http: cannot start the event loop threads");
  return loops;
}

EventLoops::EventLoops(std::unique_ptr<State> state) : state_(std::move(state)) {}

EventLoops::~EventLoops() { Stop(); }

Result<void> EventLoops::Arm(int fd, Pollable* target, uint32_t events, Trigger trigger) {
  const bool edge = trigger == Trigger::kEdge;
  const bool first = target->gate_ == 0;
  if (!first && edge && target->edge_ && target->armed_events_ == events) return {};  // armed already
  // Written before the gate is published and the kernel has the socket: on the first arming a
  // worker may run the object as soon as it has.
  target->fd_ = fd;
  target->edge_ = edge;
  target->armed_events_ = events;
  epoll_event ev{};
  // A half-closed peer stays half-closed: on a wait for writability it would fire every time.
  ev.events = events | (edge ? uint32_t{EPOLLET} : uint32_t{EPOLLONESHOT}) |
              ((events & EPOLLIN) != 0 ? uint32_t{EPOLLRDHUP} : uint32_t{0});
  if (first) {
    // Nothing of `target` is read after this: its gate is published.
    std::optional<uint64_t> token = state_->TakeGate(target);
    if (!token) return Fail("epoll_ctl: too many sockets armed");
    ev.data.u64 = *token;
  } else {
    ev.data.u64 = Token(target->generation_, target->gate_ - 1);
  }
  // The raw system call rather than the libc wrapper: a thread sanitizer treats the descriptor
  // as memory that epoll_ctl reads, and cannot know that the kernel orders this call before the
  // event that hands the object (which may close the socket) to a worker. The memory that
  // matters is ordered by the gate.
  if (::syscall(SYS_epoll_ctl, state_->epoll_fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
    // No event can come for it now: the caller still owns it.
    target->armed_events_ = 0;
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  return {};
}

EventLoops::Waker EventLoops::WakerFor(const Pollable& target, Trigger trigger) const {
  Waker waker;
  waker.epoll_fd_ = state_->epoll_fd;
  waker.fd_ = target.fd_;
  waker.token_ = Token(target.generation_, target.gate_ - 1);
  waker.edge_ = trigger == Trigger::kEdge;
  return waker;
}

// The same re-arming as Arm's, without its bookkeeping: that belongs to the step's thread. The
// kernel orders this against the step's own epoll_ctl calls, and the gate orders the steps.
void EventLoops::Waker::Wake() const noexcept {
  epoll_event ev{};
  ev.events = EPOLLOUT | (edge_ ? uint32_t{EPOLLET} : uint32_t{EPOLLONESHOT});
  ev.data.u64 = token_;
  (void)::syscall(SYS_epoll_ctl, epoll_fd_, EPOLL_CTL_MOD, fd_, &ev);
}

void EventLoops::Forget(Pollable* target) {
  if (target->gate_ == 0) return;
  const uint32_t index = target->gate_ - 1;
  Gate& gate = state_->GateAt(index);
  uint64_t word = gate.word.load(std::memory_order_relaxed);
  // A new generation with no steps: every event still on its way for the object is dropped.
  while (!gate.word.compare_exchange_weak(word, ((word >> 32) + 1) << 32, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
  }
  gate.target.store(nullptr, std::memory_order_relaxed);
  target->gate_ = 0;
  std::lock_guard lock(state_->gates_mu);
  state_->free_gates.push_back(index);
}

void EventLoops::Stop() { state_->tasks.Stop(); }

size_t EventLoops::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

size_t EventLoops::BlockedNow() const { return state_->blocked_waits.load(std::memory_order_relaxed); }

BlockingWait::BlockingWait() : loops_(EventLoops::State::current) {
  if (loops_ == nullptr) return;
  loops_->BeginBlockingWait();
  // The bytes (or the room) this step waits for would otherwise wake another worker at every edge,
  // only to find the step running. Its next Arm restores the socket's events.
  Pollable* step = EventLoops::State::current_step;
  if (step != nullptr && step->gate_ != 0 && step->edge_ && step->armed_events_ != 0) {
    step->armed_events_ = 0;
    epoll_event ev{};
    ev.events = EPOLLET;
    ev.data.u64 = Token(step->generation_, step->gate_ - 1);
    (void)::syscall(SYS_epoll_ctl, loops_->epoll_fd, EPOLL_CTL_MOD, step->fd_, &ev);
  }
}

BlockingWait::~BlockingWait() {
  if (loops_ != nullptr) loops_->EndBlockingWait();
}

size_t EventLoops::UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kav::http
