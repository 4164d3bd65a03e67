// A sampling CPU profiler for the profiling endpoint: while it runs, the process's CPU time
// (ITIMER_PROF) interrupts a running thread every 10 ms and the interrupted call stack is recorded;
// the report counts samples per function (the leaf, and anywhere on the stack).
//
// Thread-safe: one profile runs at a time in the process; a second caller is refused. Profile
// blocks for the duration or until `ctx` ends.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kav::handlers {

// Profiles for `duration` (or until `ctx` ends) and returns the text report.
Result<std::string> ProfileCpu(const Context& ctx, std::chrono::seconds duration);

}  // namespace kav::handlers
