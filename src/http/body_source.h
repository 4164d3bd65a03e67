// The rest of a response body that comes later, from another thread: a handler that hands its body
// over (ResponseWriter::HandOff) returns at once, and the connection takes what the source has
// whenever its socket can take bytes. While the source has nothing, the connection waits on the
// loops and holds no thread until the source wakes it; while the socket takes nothing, the source's
// bytes wait where they are.
//
// Thread-safety: SetWake, Pull and the destructor are called by the connection, one at a time, by
// whichever thread runs its step: a worker of the server's event loops (the first Pull on the
// worker that ran the handler, just after it returned), or the thread that destroys the server.
// Pull must not block: it holds a worker that other connections share. The wake set by SetWake may
// be called from any thread, and must not be called once the destructor has begun: the source's
// own lock orders the two, so the destructor returns only once no wake runs. The wake never blocks
// and may be called spuriously; call it after what it announces can be pulled. A Pull after it
// finds out what is there.
//
// Lifetime: the connection never pulls again after kEnd or an error, and destroys the source at
// once after either, and as soon as the connection ends otherwise (its client gone, the response's
// write deadline passed, the server closed): the destructor is the source's only sign that nobody
// takes its bytes any more. The request's context ends when the handler returns, not with the body.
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
  // waiting connection holds little: the connection pulls again only once what `out` holds is out.
  // An error means the body broke off: the connection then ends without completing the response,
  // so its client sees a truncated transfer. So does a source that gives more than the bytes owed,
  // or ends before all of them (the last bytes are held back until the end is pulled).
  virtual Result<Pulled> Pull(Outbound& out) = 0;

  // Set by the connection before the first Pull: the function that has the connection pull again.
  virtual void SetWake(std::function<void()> wake) = 0;
};

}  // namespace kav::http
