/*
 * Builds the SIGINT and SIGTERM set, blocks it in the calling thread's mask, and receives it
 * synchronously with sigwait.
 */
#include "cmd/kav/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace kav::startup {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForShutdownSignal() {
  const sigset_t set = ShutdownSignals();
  int signal = 0;
  // Retries on any error, so the function returns only with a signal that was received.
  while (sigwait(&set, &signal) != 0) {
  }
  return strsignal(signal);
}

}  // namespace kav::startup
