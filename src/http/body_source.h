// The rest of a response body that comes later, from another thread: a handler that hands its body
// over (ResponseWriter::HandOff) returns at once, and the connection takes what the source has
// whenever its socket can take bytes. While the source has nothing, the connection waits on the
// loops and holds no thread until the source wakes it; while the socket takes nothing, the source's
// bytes wait where they are.
//
// Thread-safety: Pull and the destructor are called by the connection, one at a time (by whichever
// thread runs its step). The wake set by SetWake may be called from any thread, and must not be
// called once the destructor has begun (the source's own lock orders the two). The wake never
// blocks and may be called spuriously; a Pull after it finds out what is there.
#pragma once

#include <functional>

#include "base/error.h"

namespace kav::http {

class Outbound;

class BodySource {
 public:
  enum class Pulled {
    kMore,  // bytes were moved, or more may be ready at once: pull again when the socket takes them
    kWait,  // nothing is ready; the wake comes once something is (bytes, the end, or an error)
    kEnd,   // the body is complete: nothing more follows
  };

  virtual ~BodySource() = default;

  // Moves what is ready into `out` (bytes, copied, or a file range), about a chunk at a time so a
  // waiting connection holds little. An error means the body broke off: the connection then ends
  // without completing the response, so its client sees a truncated transfer.
  virtual Result<Pulled> Pull(Outbound& out) = 0;

  // Set by the connection before the first Pull: the function that has the connection pull again.
  virtual void SetWake(std::function<void()> wake) = 0;
};

}  // namespace kav::http
