// The open connections of one HTTP server: who owns them, which of them wait (for a handshake, a
// request head or the next request, holding no thread), and the bound on how many are open.
//
// At the bound, room is made by closing the connection that has waited longest (an idle
// keep-alive connection or one that never sent a complete head), so a flood of silent
// connections cannot lock clients out; only when every connection has a request in progress does
// the accept loop wait for one to end.
//
// Thread-safe. Owns the connections it holds; one is closed by shutting its socket down, which
// its event loop then sees, and deleted by Destroy (or by DestroyAll at the very end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace kav::http {

class Connection;

class ConnectionTable {
 public:
  struct Slot;  // a connection's place in the table
  using Handle = std::list<Slot>::iterator;

  explicit ConnectionTable(size_t limit);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Waits until one more connection may open. Before a connection is accepted (`accepted` false)
  // it returns as soon as room could be made; after, it makes that room by closing the
  // longest-waiting connection. False once Stop was called.
  bool WaitForRoom(bool accepted);
  // Takes a new connection over; `fd` is its socket, shut down when it is closed for room.
  Handle Add(std::unique_ptr<Connection> connection, int fd);
  // Marks whether the connection waits on its event loop (and may be closed for room). A
  // connection that starts to wait goes to the back of the line. Takes no lock: called by the one
  // thread that runs the connection at the time.
  void SetWaiting(Handle handle, bool waiting);
  // Removes the connection and deletes it (closing its socket) outside the table's lock.
  void Destroy(Handle handle);
  // Wakes WaitForRoom for good.
  void Stop();
  // Waits until no connection is open or `until()` holds (checked when the count changes or
  // Wake is called); true when none is.
  template <typename Pred>
  bool WaitEmpty(Pred until) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_.empty() || until(); });
    return slots_.empty();
  }
  void Wake();
  // Waits until no connection is open or `deadline` passes; true when none is.
  bool WaitEmptyUntil(std::chrono::steady_clock::time_point deadline);
  size_t Open() const;
  // Deletes every connection still held. Only once nothing else uses them (loops and workers
  // have stopped).
  void DestroyAll();

 private:
  Slot* LongestWaiting();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Slot> slots_;
  size_t closing_ = 0;         // shut down for room, not yet destroyed
  bool stopping_ = false;
  bool at_limit_ = false;
};

}  // namespace kav::http
