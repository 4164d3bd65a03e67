// Lets a test wait, within a bound, until another thread of the process is blocked in the kernel,
// so that "a blocked waiter wakes when ..." is tested without sleeping and hoping.
// Thread-safe. WaitUntilBlocked polls /proc and blocks the caller for at most `limit`.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace kav::testing {

// The kernel's id of the calling thread (for WaitUntilBlocked).
pid_t CurrentThreadId();

// True once thread `tid` of this process sleeps (state S or D) or has ended; false when `limit`
// passed first. A thread that blocks for another reason (a page fault, a contended lock) can
// satisfy it early, so a test must stay correct whether or not the waiter had blocked yet; this
// only makes it very likely that the wake-up path is the one exercised.
bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The number of threads this process has now (the entries of /proc/self/task).
size_t ProcessThreadCount();

}  // namespace kav::testing
