// The rest of a response body that its handler handed over (body_source.h), as its connection
// takes it: pulled into the connection's Outbound only once what that holds is out, so a waiting
// connection holds at most about one pull of it; checked against the bytes the response still
// owes, so that a source that gives more or ends early never makes a body that looks whole; and
// the source's wakes turned into a run of the connection's step.
//
// The last bytes wait in the Outbound for the source's end: a source that gives more after them, or
// breaks off, must not leave the client with a body that looks whole.
//
// Waiting without a thread and without losing a wake: after a pull finds nothing, the connection
// arms its socket to wait (for a hang-up, or for writability where that fires only on an edge)
// and then calls BeginWait. A wake that comes before BeginWait makes it fail (the connection
// pulls again at once); a wake after it re-arms the socket through the loops' Waker, so that a
// worker runs the step. Only the first wake after BeginWait touches the loops.
//
// Thread-safety: Pull, BeginWait and the destructor on the thread that runs the connection's step;
// the source's wake from any thread. The destructor destroys the source first, which returns only
// once no wake runs (the source's own contract), so nothing a wake touches outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "http/body_source.h"
#include "http/event_loop.h"
#include "http/outbound.h"

namespace kav::http {

class HandedOffBody {
 public:
  // `owed`: the body bytes the response still needs. `waker` runs the connection's step.
  HandedOffBody(std::unique_ptr<BodySource> source, uint64_t owed, EventLoops::Waker waker);
  ~HandedOffBody();
  HandedOffBody(const HandedOffBody&) = delete;
  HandedOffBody& operator=(const HandedOffBody&) = delete;

  // Pulls once into `out`. kEnd only when every owed byte was given; an error when the source
  // broke off, gave more than owed, or ended short. Not again after kEnd or an error.
  Result<BodySource::Pulled> Pull(Outbound& out);
  // True once every owed byte was given: what follows must be the end.
  bool AllGiven() const { return owed_ == 0; }
  // After a kWait with nothing held (or all given), once the connection is armed to wait: true when the wait
  // stands (a wake will run the step), false when a wake came since the last Pull.
  bool BeginWait();

 private:
  enum State : uint8_t {
    kRunning,  // the step pulls, or waits for the socket: a wake is only noted
    kWoken,    // a wake came while running
    kWaiting,  // the step waits for the source: the next wake re-arms the socket
  };

  void Wake();

  const EventLoops::Waker waker_;
  std::atomic<uint8_t> state_{kRunning};
  uint64_t owed_;
  std::unique_ptr<BodySource> source_;  // last: destroyed first
};

}  // namespace kav::http
