// A socket is shut down only under the lock and only while its connection is in the table; a
// connection leaves the table under the lock before its socket closes. So a descriptor number the
// kernel has reused is never touched.
#include "http/connection_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "http/connection.h"

namespace kav::http {

struct ConnectionTable::Slot {
  std::unique_ptr<Connection> connection;
  int fd = -1;
  std::optional<std::list<Handle>::iterator> waiting;  // its place in waiting_
  bool closing = false;
};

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
    if (!waiting_.empty()) {
      // Room can be made once a client is there to take it; until then the waiting ones stay.
      if (!accepted) return true;
      Slot& oldest = *waiting_.front();
      waiting_.pop_front();
      oldest.waiting.reset();
      oldest.closing = true;
      ++closing_;
      ::shutdown(oldest.fd, SHUT_RDWR);  // its event loop sees the end and destroys it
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
  slots_.push_front(Slot{std::move(connection), fd, std::nullopt, false});
  return slots_.begin();
}

void ConnectionTable::SetWaiting(Handle handle, bool waiting) {
  std::lock_guard lock(mu_);
  if (handle->waiting) {
    waiting_.erase(*handle->waiting);
    handle->waiting.reset();
  }
  if (waiting && !handle->closing) handle->waiting = waiting_.insert(waiting_.end(), handle);
}

void ConnectionTable::Destroy(Handle handle) {
  std::unique_ptr<Connection> doomed;
  {
    std::lock_guard lock(mu_);
    if (handle->waiting) waiting_.erase(*handle->waiting);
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
    waiting_.clear();
    closing_ = 0;
    slots.swap(slots_);
  }
  cv_.notify_all();
}

}  // namespace kav::http
