// The watch thread sleeps in epoll_wait for at most kTick, waking early for a hang-up on a watched
// socket; after each wake-up it scans the connections for passed deadlines. Deadlines, the idle
// mark and the closed mark are atomics of the connection's entry, so a connection task sets them
// without touching the lock that guards the set of entries. Sockets are registered with
// EPOLLONESHOT for hang-ups only, so a socket with data to read never wakes the thread.
//
// Every shutdown of a socket happens under the entries lock and only for a registered entry, and
// entries are removed under that lock before their sockets close, so a descriptor number that the
// kernel reuses is never touched. Contexts are cancelled outside every lock, since cancellation
// runs callbacks.
#include "http/watchdog.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"

namespace kav::http {

namespace {

using Clock = Watchdog::Clock;
constexpr int64_t kNone = 0;

int64_t ToTicks(std::optional<Clock::time_point> t) {
  return t ? std::max<int64_t>(1, t->time_since_epoch().count()) : kNone;
}

}  // namespace

struct Watchdog::Handle::Entry {
  explicit Entry(int socket) : fd(socket) {}
  const int fd;
  std::atomic<int64_t> read_deadline{kNone};   // steady-clock ticks; kNone when unset
  std::atomic<int64_t> write_deadline{kNone};
  std::atomic<bool> idle{false};
  std::atomic<bool> closed{false};
  std::mutex request_mu;  // taken by the connection task and, on a hang-up, the watch thread
  ContextPtr request;
};

using Entry = Watchdog::Handle::Entry;

struct Watchdog::State {
  int epoll_fd = -1;
  TaskGroup tasks{WatchdogTaskOptions()};  // the watch thread; stopped before the rest goes
  std::atomic<bool> shutting_down{false};  // the server closes idle connections
  std::function<void()> every_tick;        // set before the watch thread starts

  mutable std::mutex mu;  // guards `entries`
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> entries;

  ~State() {
    tasks.Stop();
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  static TaskGroup::Options WatchdogTaskOptions() {
    TaskGroup::Options options;
    options.name = "http watchdog";
    return options;
  }

  // REQUIRES: mu held.
  static void Cut(Entry& e, int how) {
    e.closed.store(true);
    ::shutdown(e.fd, how);
  }

  static ContextPtr Request(Entry& e) {
    std::lock_guard lock(e.request_mu);
    return e.request;
  }
};

Result<std::unique_ptr<Watchdog>> Watchdog::Create(std::function<void()> every_tick) {
  auto state = std::make_unique<State>();
  state->every_tick = std::move(every_tick);
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll_fd < 0) return Fail(Error::FromErrno(errno, "epoll_create1"));
  std::unique_ptr<Watchdog> dog(new Watchdog(std::move(state)));
  if (!dog->state_->tasks.Spawn([w = dog.get()](const Context& ctx) { w->Run(ctx); })) {
    return Fail("http: cannot start the connection watchdog");
  }
  return dog;
}

Watchdog::Watchdog(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() { state_->tasks.Stop(); }  // the watch thread wakes within kTick

void Watchdog::Run(const Context& ctx) {
  State& s = *state_;
  std::vector<epoll_event> events(64);
  std::vector<ContextPtr> to_cancel;
  while (!ctx.Done()) {
    int n = ::epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) {
      // Only possible with a broken epoll descriptor: deadlines would no longer be enforced.
      log::Error("http: connection watchdog failed", {{"error", Error::FromErrno(errno, "epoll_wait")}});
      return;
    }
    {
      std::lock_guard lock(s.mu);
      for (int i = 0; i < n; ++i) {
        auto it = s.entries.find(events[i].data.u64);
        if (it == s.entries.end()) continue;
        it->second->closed.store(true);
        if (ContextPtr ctx = State::Request(*it->second)) to_cancel.push_back(std::move(ctx));
      }
      int64_t now = Clock::now().time_since_epoch().count();
      for (auto& [id, e] : s.entries) {
        int64_t read = e->read_deadline.load(std::memory_order_relaxed);
        int64_t write = e->write_deadline.load(std::memory_order_relaxed);
        if (write != kNone && write <= now) {
          // Past the write deadline the connection is over.
          e->write_deadline.store(kNone);
          State::Cut(*e, SHUT_RDWR);
          if (ContextPtr ctx = State::Request(*e)) to_cancel.push_back(std::move(ctx));
        } else if (read != kNone && read <= now) {
          // Past the read deadline only reading stops: a response may still be going out.
          e->read_deadline.store(kNone);
          State::Cut(*e, SHUT_RD);
        }
      }
    }
    for (const ContextPtr& ctx : to_cancel) ctx->Cancel();
    to_cancel.clear();
    if (s.every_tick) s.every_tick();
  }
}

Result<std::unique_ptr<Watchdog::Handle>> Watchdog::Add(int fd) {
  std::lock_guard lock(state_->mu);
  uint64_t id = state_->next_id++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(Error::FromErrno(errno, "watch connection"));
  }
  auto entry = std::make_unique<Entry>(fd);
  Entry* raw = entry.get();
  state_->entries.emplace(id, std::move(entry));
  return std::unique_ptr<Handle>(new Handle(this, id, raw));
}

size_t Watchdog::BeginShutdown() {
  state_->shutting_down.store(true);
  std::lock_guard lock(state_->mu);
  for (auto& [id, e] : state_->entries) {
    if (e->idle.load()) State::Cut(*e, SHUT_RDWR);
  }
  return state_->entries.size();
}

void Watchdog::CloseAll() {
  state_->shutting_down.store(true);
  std::vector<ContextPtr> to_cancel;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, e] : state_->entries) {
      State::Cut(*e, SHUT_RDWR);
      if (ContextPtr ctx = State::Request(*e)) to_cancel.push_back(std::move(ctx));
    }
  }
  for (const ContextPtr& ctx : to_cancel) ctx->Cancel();
}

size_t Watchdog::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

Watchdog::Handle::~Handle() {
  State& s = *owner_->state_;
  std::lock_guard lock(s.mu);
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, entry_->fd, nullptr);
  s.entries.erase(id_);
}

void Watchdog::Handle::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  entry_->read_deadline.store(ToTicks(deadline), std::memory_order_relaxed);
}

void Watchdog::Handle::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  entry_->write_deadline.store(ToTicks(deadline), std::memory_order_relaxed);
}

void Watchdog::Handle::SetRequest(ContextPtr ctx) {
  {
    std::lock_guard lock(entry_->request_mu);
    entry_->request = ctx;
  }
  // A hang-up seen before the request was registered still ends it.
  if (ctx && entry_->closed.load()) ctx->Cancel();
}

bool Watchdog::Handle::SetIdle(bool idle) {
  entry_->idle.store(idle);
  // Either this sees the stop, or the stop sees the idle mark (or both): an idle connection is
  // never missed by a graceful stop.
  if (idle && owner_->state_->shutting_down.load()) {
    entry_->idle.store(false);
    return false;
  }
  return true;
}

bool Watchdog::Handle::Closed() const { return entry_->closed.load(); }

bool Watchdog::Handle::Stopping() const { return owner_->state_->shutting_down.load(); }

}  // namespace kav::http
