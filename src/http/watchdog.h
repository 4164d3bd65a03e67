// Keeps watch over the open connections of one HTTP server.
//
// For every connection it holds two absolute deadlines and enforces them by shutting the socket
// down, which makes a blocked read or write on the connection's own task fail at once: the read
// deadline ends reading (request headers and body, or the wait for the next request), the write
// deadline ends the connection. It also notices a client that goes away (the peer closed or reset
// the connection) while a request is being handled and cancels that request's context, even when
// nothing is being read or written. Last, it knows which connections sit idle between requests,
// so a graceful stop can close those, and it can cut every connection at once.
//
// Deadlines are checked every kTick, so a connection is cut at most that much after its deadline.
// The server's periodic housekeeping rides on the same thread: `every_tick` runs after each check.
// The per-request calls of a Handle take no lock shared with other connections.
//
// Thread-safe. Owns one thread (epoll on the sockets with a kTick time-out), a task of its own
// kav::TaskGroup started by Create and joined by Stop or the destructor. Calls never block on I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kav::http {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(50);

  // `every_tick` (may be empty) runs on the watch thread after each check, so at least every
  // kTick; it must not block for long, since deadlines wait meanwhile.
  static Result<std::unique_ptr<Watchdog>> Create(std::function<void()> every_tick = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Ends the watch thread. Idempotent. Connections still registered are left as they are.
  void Stop();

  // One connection under watch; removing it (destructor) must happen before its socket closes.
  // Used by the connection's own task only.
  class Handle {
   public:
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    // nullopt clears the deadline.
    void SetReadDeadline(std::optional<Clock::time_point> deadline);
    void SetWriteDeadline(std::optional<Clock::time_point> deadline);
    // The request being handled, cancelled if the client goes away; nullptr when none.
    void SetRequest(ContextPtr ctx);
    // Marks the connection as waiting for its next request (a graceful stop closes it then).
    // Returns false, leaving it active, when the server is already stopping.
    bool SetIdle(bool idle);
    // True once the peer closed or reset the connection, or the watchdog cut it.
    bool Closed() const;
    // True once the server began to stop.
    bool Stopping() const;

    struct Entry;

   private:
    friend class Watchdog;
    Handle(Watchdog* owner, uint64_t id, Entry* entry) : owner_(owner), id_(id), entry_(entry) {}
    Watchdog* const owner_;
    const uint64_t id_;
    Entry* const entry_;  // owned by the watchdog until this handle ends
  };

  // Starts watching the socket `fd`. Fails when the socket cannot be watched.
  Result<std::unique_ptr<Handle>> Add(int fd);

  // From now on idle connections are closed as soon as they become idle; those idle now are
  // closed at once. Returns the number of connections still registered.
  size_t BeginShutdown();
  // Cuts every connection: cancels requests in flight and shuts the sockets down.
  void CloseAll();
  // The number of connections registered.
  size_t Count() const;

 private:
  struct State;
  explicit Watchdog(std::unique_ptr<State> state);
  void Run(const Context& ctx);

  std::unique_ptr<State> state_;
};

}  // namespace kav::http
