// Threads that wait on many sockets at once (epoll) and run a socket's step when it is ready: the
// HTTP server uses them for connections that wait (for a TLS handshake, a request head, or the
// next request) so that waiting holds no thread.
//
// A socket is armed for one event at a time (EPOLLONESHOT): after its event fires, the thread that
// handles it owns the socket's object until it arms it again, so no object runs on two threads at
// once, and a worker hands a connection back with one epoll_ctl, without waking a loop.
//
// Thread-safe. Owns its threads; Stop (or the destructor) ends them. Objects still armed then are
// left to their owner to delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kav::http {

// What a loop thread calls when an armed socket is ready.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // `events` are epoll's (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR).
  virtual void OnReady(uint32_t events) = 0;

 protected:
  // Called by Arm before the socket is handed to the kernel and by the loop before OnReady: the
  // atomic orders what the arming thread wrote before what the loop thread reads, which the
  // kernel does but thread sanitizers cannot see.
  std::atomic<uint32_t> handoff_{0};
  friend class EventLoops;
};

class EventLoops {
 public:
  // Starts `count` loop threads (at least 1).
  static Result<std::unique_ptr<EventLoops>> Start(size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // A loop for a new socket, in turn.
  int Pick();
  // Arms `fd` in loop `loop` for `events` (EPOLLIN or EPOLLOUT); `first` registers it.
  Result<void> Arm(int loop, int fd, Pollable* target, uint32_t events, bool first);
  // Ends the loop threads. Idempotent.
  void Stop();

 private:
  EventLoops() = default;
  void Run(int epoll_fd);

  std::vector<int> epoll_fds_;
  int wake_fd_ = -1;  // an eventfd in every loop, written to stop them
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace kav::http
