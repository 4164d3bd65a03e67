/*
 * Blocks the calling worker in poll with no time-out until the socket is ready, retrying whenever
 * a signal interrupts.
 */
#include "http/socket_wait.h"

#include <poll.h>

#include <cerrno>

#include "http/event_loop.h"

namespace kav::http {

Result<void> WaitForSocket(int fd, short events) {
  BlockingWait blocked;
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
  }
  return {};
}

}  // namespace kav::http
