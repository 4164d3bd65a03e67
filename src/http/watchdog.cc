// The watch thread sleeps in epoll_wait until the nearest deadline, a hang-up on a watched socket,
// or a wake-up through the eventfd (a new deadline earlier than the one it sleeps towards, or
// Stop). Sockets are registered with EPOLLONESHOT for hang-ups only, so a socket with data to read
// never wakes it. Every shutdown of a socket happens under the lock and only for a registered
// entry, and entries are removed before their sockets close, so a descriptor number that the
// kernel reuses is never touched. Contexts are cancelled outside the lock, since cancellation runs
// callbacks.
#include "http/watchdog.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kav::http {

namespace {

enum class Kind { kRead, kWrite };
using Clock = Watchdog::Clock;
using Key = std::tuple<Clock::time_point, uint64_t, Kind>;

struct Entry {
  int fd = -1;
  std::optional<Clock::time_point> read_deadline;
  std::optional<Clock::time_point> write_deadline;
  ContextPtr request;
  bool idle = false;
  bool closed = false;
};

}  // namespace

struct Watchdog::State {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  mutable std::mutex mu;
  bool stopping = false;      // the thread should end
  bool shutting_down = false; // the server closes idle connections
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, Entry> entries;
  std::set<Key> deadlines;
  Clock::time_point sleeping_until = Clock::time_point::max();

  ~State() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // REQUIRES: mu held.
  void Cut(Entry& e, int how) {
    e.closed = true;
    ::shutdown(e.fd, how);
  }

  // REQUIRES: mu held.
  void SetDeadline(uint64_t id, Kind kind, std::optional<Clock::time_point> deadline) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    std::optional<Clock::time_point>& slot =
        kind == Kind::kRead ? it->second.read_deadline : it->second.write_deadline;
    if (slot) deadlines.erase(Key{*slot, id, kind});
    slot = deadline;
    if (!deadline) return;
    deadlines.insert(Key{*deadline, id, kind});
    if (*deadline < sleeping_until) Wake();
  }
};

Result<std::unique_ptr<Watchdog>> Watchdog::Create() {
  auto state = std::make_unique<State>();
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll_fd < 0) return Fail(Error::FromErrno(errno, "epoll_create1"));
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ids start at 1
  if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->wake_fd, &ev) != 0) {
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  std::unique_ptr<Watchdog> dog(new Watchdog(std::move(state)));
  dog->state_->thread = std::thread([w = dog.get()] { w->Run(); });
  return dog;
}

Watchdog::Watchdog(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->Wake();
  if (state_->thread.joinable()) state_->thread.join();
}

void Watchdog::Run() {
  State& s = *state_;
  std::vector<epoll_event> events(64);
  std::vector<ContextPtr> to_cancel;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) return;
      s.sleeping_until = s.deadlines.empty() ? Clock::time_point::max() : std::get<0>(*s.deadlines.begin());
      if (!s.deadlines.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(s.sleeping_until - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
      }
    }
    int n = ::epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
    if (n < 0 && errno != EINTR) {
      // Only possible with a broken epoll descriptor: deadlines would no longer be enforced.
      log::Error("http: connection watchdog failed", {{"error", Error::FromErrno(errno, "epoll_wait")}});
      return;
    }
    std::lock_guard lock(s.mu);
    s.sleeping_until = Clock::time_point::min();  // awake: no wake-ups needed
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t drained;
        [[maybe_unused]] ssize_t r = ::read(s.wake_fd, &drained, sizeof drained);
        continue;
      }
      auto it = s.entries.find(id);
      if (it == s.entries.end()) continue;
      it->second.closed = true;
      if (it->second.request) to_cancel.push_back(it->second.request);
    }
    Clock::time_point now = Clock::now();
    while (!s.deadlines.empty() && std::get<0>(*s.deadlines.begin()) <= now) {
      auto [when, id, kind] = *s.deadlines.begin();
      s.deadlines.erase(s.deadlines.begin());
      Entry& e = s.entries.at(id);
      (kind == Kind::kRead ? e.read_deadline : e.write_deadline).reset();
      // Past the read deadline only reading stops (a response may still be going out); past the
      // write deadline the connection is over.
      s.Cut(e, kind == Kind::kRead ? SHUT_RD : SHUT_RDWR);
      if (kind == Kind::kWrite && e.request) to_cancel.push_back(e.request);
    }
    if (!to_cancel.empty()) {
      // Cancelling runs callbacks: not under the lock.
      s.mu.unlock();
      for (const ContextPtr& ctx : to_cancel) ctx->Cancel();
      to_cancel.clear();
      s.mu.lock();
    }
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
  Entry entry;
  entry.fd = fd;
  state_->entries.emplace(id, std::move(entry));
  return std::unique_ptr<Handle>(new Handle(this, id));
}

size_t Watchdog::BeginShutdown() {
  std::lock_guard lock(state_->mu);
  state_->shutting_down = true;
  for (auto& [id, e] : state_->entries) {
    if (e.idle) state_->Cut(e, SHUT_RDWR);
  }
  return state_->entries.size();
}

void Watchdog::CloseAll() {
  std::vector<ContextPtr> to_cancel;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    for (auto& [id, e] : state_->entries) {
      state_->Cut(e, SHUT_RDWR);
      if (e.request) to_cancel.push_back(e.request);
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
  auto it = s.entries.find(id_);
  if (it == s.entries.end()) return;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  if (it->second.read_deadline) s.deadlines.erase(Key{*it->second.read_deadline, id_, Kind::kRead});
  if (it->second.write_deadline) s.deadlines.erase(Key{*it->second.write_deadline, id_, Kind::kWrite});
  s.entries.erase(it);
}

void Watchdog::Handle::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(owner_->state_->mu);
  owner_->state_->SetDeadline(id_, Kind::kRead, deadline);
}

void Watchdog::Handle::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(owner_->state_->mu);
  owner_->state_->SetDeadline(id_, Kind::kWrite, deadline);
}

void Watchdog::Handle::SetRequest(ContextPtr ctx) {
  bool gone = false;
  {
    std::lock_guard lock(owner_->state_->mu);
    Entry& e = owner_->state_->entries.at(id_);
    e.request = ctx;
    gone = e.closed;
  }
  if (gone && ctx) ctx->Cancel();
}

bool Watchdog::Handle::SetIdle(bool idle) {
  std::lock_guard lock(owner_->state_->mu);
  Entry& e = owner_->state_->entries.at(id_);
  if (idle && owner_->state_->shutting_down) {
    e.idle = false;
    return false;
  }
  e.idle = idle;
  return true;
}

bool Watchdog::Handle::Closed() const {
  std::lock_guard lock(owner_->state_->mu);
  return owner_->state_->entries.at(id_).closed;
}

bool Watchdog::Handle::Stopping() const {
  std::lock_guard lock(owner_->state_->mu);
  return owner_->state_->shutting_down;
}

}  // namespace kav::http
