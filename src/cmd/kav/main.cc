// The kav process: parse the command line, start the gateway, serve until SIGINT or SIGTERM, and
// shut down.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/kav/cli.h"
#include "cmd/kav/gateway.h"
#include "cmd/kav/signals.h"
#include "cmd/kav/startup.h"
#include "quarn/common/heap_tuning.h"

namespace {

// The storage engine keeps up to 10000 descriptors open; take all the process may have.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    kav::log::Warn("Failed to raise the open file limit", {{"limit", static_cast<uint64_t>(limit.rlim_max)}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, while this is the only thread: every thread started later inherits the mask.
  kav::startup::BlockShutdownSignals();
  quarn::common::KeepFreedMemoryForReuse();

  std::vector<std::string> args(argv + 1, argv + argc);
  kav::cli::ParseOutcome parsed = kav::cli::Parse(args);
  if (parsed.action == kav::cli::ParseOutcome::Action::kExit) return parsed.exit_code;

  const kav::config::Config config = kav::startup::StartUp(parsed.options);
  RaiseOpenFileLimit();
  std::unique_ptr<kav::startup::Gateway> gateway = kav::startup::Gateway::Start(config);

  const std::string signal = kav::startup::WaitForShutdownSignal();
  kav::log::Info("Received shutdown signal", {{"signal", signal}});
  return gateway->Shutdown();
}
