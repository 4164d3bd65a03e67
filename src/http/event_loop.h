// The threads of the HTTP server: workers that wait on many sockets at once (one epoll set) and run
// a socket's step when it is ready, the step including the handler when a request head is
// complete. Connections that wait (for a TLS handshake, a request head, or the next request)
// therefore hold no thread, and a request runs start to end on the worker that saw its head,
// without a hand-off between threads.
//
// At most one thread runs an object's step at a time. A socket is armed either for one event
// (kOnce: after it fires, the socket is disabled until armed again, one epoll_ctl per wait) or
// edge-triggered (kEdge: it stays armed, and arming it again for the same events costs no system
// call). Each armed object has a gate in the loops: the worker whose event finds the gate free
// runs the step; an event that finds it taken only counts itself there, and the running worker
// runs the step once more before it lets the gate go, so an edge that came meanwhile is never
// lost. An edge-triggered socket must have been read until it had nothing more (or written until
// it took nothing) before it is armed again for the same events: only a new edge wakes it. Each
// worker takes one event per wait, so ready connections queue in the kernel in order while every
// worker is busy, rather than runnable threads in the scheduler. While a step waits on its own
// edge-triggered socket (BlockingWait), the socket is disarmed, so the bytes the step itself waits
// for wake no other worker; the next Arm restores it.
//
// The set keeps `base_threads` workers (about the usable cores). Handlers may block. A worker that
// waits on a socket inside a step says so (BlockingWait): while it does, it counts as blocked, and
// when no idle worker is left a new one starts at once, up to `max_threads`. Blocking the loops
// cannot see (a call into another library) is found by the supervisor: when every
// worker has been busy for `grow_after` and fewer of them than the base count were awake in that
// time (on a CPU or runnable, by the kernel's per-thread scheduler statistics: the others sleep
// on I/O or a lock), as many workers start as there are cores without an awake worker, up to
// `max_threads` (a set of more than 64 workers is looked at proportionally less often, and while
// every busy worker it sees is awake the supervisor looks up to 8 times less often, back to every
// `grow_after` as soon as it sees one asleep). A worker that waits for a CPU
// is not blocked, so CPU-bound handlers on a crowded host never add threads. Workers beyond the
// base count end after `idle_for` without events, and also, under load that hands every worker
// events in turn, once the set has had more of them than the base count plus the most seen
// blocked at once over the last `idle_for`. Per event a worker writes only marks of its own and
// the object's gate: no lock and no counter that every worker shares. Workers keep SIGPIPE
// blocked (sends on them report EPIPE).
//
// Another thread has an object's step run again through a Waker (for a response body whose source
// was waiting): it arms the socket afresh for writability, which the kernel reports at once, and
// the event goes through the object's gate like any other.
//
// Thread-safe. Owns its threads (the workers and one supervisor, tasks of a kav::TaskGroup); Stop,
// or the destructor, ends them once their current step returns. Objects still armed then are left to their owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace kav::http {

// What a worker calls when an armed socket is ready.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // `events` are epoll's (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR). May block.
  virtual void OnReady(uint32_t events) = 0;

 private:
  friend class EventLoops;
  friend class BlockingWait;
  // The loops' bookkeeping, touched by the thread that runs the object's step (or arms it first).
  int fd_ = -1;
  uint32_t gate_ = 0;          // 1 + the index of its gate; 0 while it has none
  uint32_t generation_ = 0;    // of that gate while it is this object's
  uint32_t armed_events_ = 0;  // what an edge-triggered socket is armed for now
  bool edge_ = false;
};

class EventLoops {
 public:
  struct Options {
    size_t base_threads = 1;
    size_t max_threads = 1024;
    std::chrono::nanoseconds grow_after = std::chrono::milliseconds(2);
    std::chrono::nanoseconds idle_for = std::chrono::seconds(10);
  };

  static Result<std::unique_ptr<EventLoops>> Start(Options options);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  enum class Trigger { kOnce, kEdge };
  // Arms `fd` for `events` (EPOLLIN, EPOLLOUT, or 0 for a hang-up or an error alone); the first call registers it, and every later one
  // must name the same socket. From a thread that does not run the object's step (the first arming), the caller
  // must not touch `target` after success: a worker may run it already. A worker's step keeps the
  // object until the step returns. A wait for EPOLLIN also ends when the peer shuts its side; a wait
  // for EPOLLOUT does not (a client may stop sending and go on reading), only when the connection
  // fails. With kEdge, arming again for the events armed already makes no system call.
  Result<void> Arm(int fd, Pollable* target, uint32_t events, Trigger trigger = Trigger::kOnce);
  // Has the step of an armed object run again soon, from any thread, by arming its socket afresh
  // for writability with its trigger: epoll reports that at once when the socket has room (and
  // once it has, when it has none). Wake touches nothing of the object and never blocks; an event
  // it causes after the object was forgotten is dropped. Made by the thread that runs the object's
  // step, once the object was armed. The owner must see to it that no Wake runs once the socket
  // may close, and that a Wake that comes late (the step moved on) is harmless: it replaces what
  // the socket is armed for with writability, so the object must take an extra step in stride,
  // and an edge-triggered one must be armed for writability alone while a Wake may come (its
  // bookkeeping, which skips arming again for the same events, would be wrong otherwise).
  class Waker {
   public:
    void Wake() const noexcept;

   private:
    friend class EventLoops;
    int epoll_fd_ = -1;
    int fd_ = -1;
    uint64_t token_ = 0;
    bool edge_ = false;
  };
  Waker WakerFor(const Pollable& target, Trigger trigger) const;
  // Takes an armed object out before it is deleted (and before its socket closes): events still
  // on their way for it are dropped. From the thread that runs its step, or once the loops have
  // stopped. Nothing for an object never armed.
  void Forget(Pollable* target);
  // Ends the workers once their current steps return. Idempotent.
  void Stop();
  // Workers alive now.
  size_t Threads() const;
  // Workers in a BlockingWait now.
  size_t BlockedNow() const;

  // The number of cores this process may run on (its CPU affinity), at least 1.
  static size_t UsableCores();

 private:
  struct State;
  friend class BlockingWait;
  explicit EventLoops(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Lives while the calling thread waits on a socket (for a response body the client is slow to
// take, or a request body it is slow to send). On a worker of the loops it counts the worker as
// blocked and starts another at once when no idle worker is left, and disarms the edge-triggered
// socket of the step it runs; elsewhere it does nothing. Constructed and destroyed on the same thread.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  EventLoops::State* loops_;  // the loops of the calling worker, or null
};

}  // namespace kav::http
