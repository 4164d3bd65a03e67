// The first start-up steps of the kav process, before any component is built: the metrics, the
// configuration, logging and the start-up records.
//
// Called once by the main task. Blocks on reading the configuration file.
#pragma once

#include "cmd/kav/cli.h"
#include "config/config.h"

namespace kav::startup {

// Registers the quarn_ and kav_ metrics, builds the configuration from `options` (the file named
// by --config, or none), applies the given flags, sets up the process logger from it, and logs
// "Using default configuration" (without a file) and "Starting KAV (Varnel)" with the effective
// configuration. A configuration that cannot be read, parsed or validated ends the process with a
// fatal record and exit status 1: "Failed to load configuration" with `error` and `path` when a
// file was named, "invalid default configuration: <error>" otherwise. Returns the configuration,
// owned by the caller and only read from then on.
config::Config StartUp(const cli::Options& options);

// Level and format of the process logger: format exactly "console" selects the console layout,
// anything else JSON; "debug", "warn" and "error" set their level, anything else info.
void SetUpLogging(const config::LogConfig& log);

}  // namespace kav::startup
