// The runtime-profiling routes under /debug/pprof/, added when profiling is enabled. They report on
// the process (command line, threads, CPU samples, allocator statistics) and never serve memory
// contents.
#pragma once

#include "handlers/router.h"

namespace kav::handlers {

// Adds the 11 profiling routes in their fixed order: the index, cmdline, profile, symbol, trace,
// heap, threads (every thread of the process), allocs, block, mutex, threadcreate.
void AddProfilingRoutes(Router& router);

}  // namespace kav::handlers
