// The one way a transport waits for its socket inside a request: poll without a time-out of its
// own (the watchdog's shutdown of the socket at a deadline ends the wait), counted as a blocking
// wait of the worker (BlockingWait), so that the event loops start another when none is idle.
// Thread-safe (no state).
#pragma once

#include "base/error.h"

namespace kav::http {

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has failed.
Result<void> WaitForSocket(int fd, short events);

}  // namespace kav::http
