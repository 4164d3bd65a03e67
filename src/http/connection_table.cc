// A socket is shut down only under the lock and only while its connection is in the table; a
// connection leaves the table under the lock before its socket closes. So a descriptor number the
// kernel has reused is never touched.
#include "http/connection_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/log.h"
#include "http/connection.h"

namespace kav::http {

struct ConnectionTable::Slot {
  Slot(std::unique_ptr<Connection> c, int f) : connection(std::move(c)), fd(f) {}

  std::unique_ptr<Connection> connection;
  const int fd;
  // Since when the connection waits (steady clock, ns), 0 while it is busy. Written by the thread
  // running the connection without the table's lock, so that a request costs no lock here.
  std::atomic<int64_t> waiting_since{0};
  bool closing = false;  // under mu_
};

// The waiting connection that began to wait first, or null. Closing ones are not counted. A
// full scan, made only at the bound. REQUIRES: mu_ held.
ConnectionTable::Slot* ConnectionTable::LongestWaiting() {
  Slot* oldest = nullptr;
  int64_t oldest_since = 0;
  for (Slot& slot : slots_) {
    const int64_t since = slot.waiting_since.load(std::memory_order_relaxed);
    if (since == 0 || slot.closing) continue;
    if (oldest == nullptr || since < oldest_since) {
      oldest = &slot;
      oldest_since = since;
    }
  }
  return oldest;
}

ConnectionTable::ConnectionTable(size_t limit) : limit_(std::max<size_t>(1, limit)) {}

ConnectionTable::~ConnectionTable() { DestroyAll(); }

bool ConnectionTable::WaitForRoom(bool accepted) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return false;
    if (slots_.size() - closing_ < limit_) {
      at_limit_ = false;
      return true;
    }
    if (Slot* oldest = LongestWaiting()) {
      // Room can be made once a client is there to take it; until then the waiting ones stay.
      if (!accepted) return true;
      oldest->waiting_since.store(0, std::memory_order_relaxed);
      oldest->closing = true;
      ++closing_;
      ::shutdown(oldest->fd, SHUT_RDWR);  // its event loop sees the end and destroys it
      continue;
    }
    if (!at_limit_) {
      log::Warn("http: connection limit reached, waiting for a connection to end", {{"max_connections", limit_}});
    }
    at_limit_ = true;
    cv_.wait(lock);
  }
}

ConnectionTable::Handle ConnectionTable::Add(std::unique_ptr<Connection> connection, int fd) {
  std::lock_guard lock(mu_);
  slots_.emplace_front(std::move(connection), fd);
  return slots_.begin();
}

void ConnectionTable::SetWaiting(Handle handle, bool waiting) {
  int64_t since = 0;
  if (waiting) {
    since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch()).count();
    since = std::max<int64_t>(since, 1);  // 0 means busy
  }
  handle->waiting_since.store(since, std::memory_order_relaxed);
}

void ConnectionTable::Destroy(Handle handle) {
  std::unique_ptr<Connection> doomed;
  {
    std::lock_guard lock(mu_);
    if (handle->closing) --closing_;
    doomed = std::move(handle->connection);
    slots_.erase(handle);
  }
  cv_.notify_all();
  doomed.reset();
}

void ConnectionTable::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void ConnectionTable::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool ConnectionTable::WaitEmptyUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return slots_.empty(); });
}

size_t ConnectionTable::Open() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void ConnectionTable::DestroyAll() {
  std::list<Slot> slots;
  {
    std::lock_guard lock(mu_);
    closing_ = 0;
    slots.swap(slots_);
  }
  cv_.notify_all();
}

}  // namespace kav::http
