// The pool of long-lived curl handles behind the upstream client.
//
// libcurl cannot share one connection cache between threads that transfer at the same time, so every
// pooled entry is a pair of its own: a multi handle, whose connection cache keeps the entry's one
// connection open between requests, and the easy handle that runs one request at a time on it. A
// request takes an idle entry (most recently used first, so warm connections are reused), and gives
// it back when its answer has been read; entries beyond the idle limit are closed instead of kept,
// and entries idle for longer than the idle time-out are closed when the pool is next used. All
// entries share DNS answers and TLS sessions, nothing else.
//
// Closing expired entries lazily, rather than on a timer, is deliberate: what an idle pool holds
// is bounded by the idle limit and never more than the busiest moment before it needed; a
// connection idle for longer than the time-out is never reused (curl is told the same age limit,
// and checks that a kept connection is still alive before reusing it); and the pool needs no
// thread of its own. The cost is that sockets the upstream has already closed may linger until
// the next request.
//
// Thread-safe. Acquire and Release do not block on I/O (closing an entry closes its socket).
// The pool must outlive every entry it handed out; callers keep it alive through shared ownership.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "proxy/upstream/curl_handles.h"

namespace kav::proxy::upstream {

class HandlePool {
 public:
  struct Entry {
    CurlMultiPtr multi;  // holds the connection cache; declared first so it is freed last
    CurlEasyPtr easy;
    std::chrono::steady_clock::time_point idle_since;
  };

  // Keeps at most `max_idle` idle entries, each for at most `idle_timeout`.
  static Result<std::shared_ptr<HandlePool>> Create(size_t max_idle,
                                                    std::chrono::steady_clock::duration idle_timeout);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle entry, or a new one when none is idle. The easy handle is not attached to the multi.
  Result<std::unique_ptr<Entry>> Acquire();
  // Gives an entry back after its transfer; its easy handle must be detached from its multi.
  void Release(std::unique_ptr<Entry> entry);

  // The share object every easy handle of this pool must be configured with.
  CURLSH* Share() const { return share_.get(); }

  size_t IdleCount() const;

 private:
  struct ShareLocks;
  HandlePool(size_t max_idle, std::chrono::steady_clock::duration idle_timeout);
  // Moves the entries idle for too long into `expired`. REQUIRES: mu_ held.
  void TakeExpiredLocked(std::chrono::steady_clock::time_point now,
                         std::vector<std::unique_ptr<Entry>>& expired);

  const size_t max_idle_;
  const std::chrono::steady_clock::duration idle_timeout_;
  std::unique_ptr<ShareLocks> share_locks_;  // used by share_'s callbacks, so it outlives share_
  CurlSharePtr share_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> idle_;  // oldest first; entries use share_, freed before it
};

}  // namespace kav::proxy::upstream
