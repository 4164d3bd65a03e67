// SIGINT and SIGTERM as the shutdown request of the kav process, received on the main task.
//
// BlockShutdownSignals must run on the main thread before any other thread exists: threads inherit
// the signal mask, so none of them is ever interrupted by these signals and only the main task
// takes them, with WaitForShutdownSignal. They stay blocked afterwards, so a second signal during
// shutdown stays pending and has no effect.
#pragma once

#include <string>

namespace kav::startup {

void BlockShutdownSignals();

// Blocks until SIGINT or SIGTERM arrives; returns its name as the C library gives it
// ("Interrupt", "Terminated").
std::string WaitForShutdownSignal();

}  // namespace kav::startup
