// The gateway's route table: health, metrics, the profiling routes when enabled, and the S3 REST
// routes in path style, each mapped onto an operation of the proxy Service.
#pragma once

#include <memory>

#include "handlers/router.h"
#include "handlers/service.h"

namespace kav::handlers {

// The table in its fixed order. `service` must outlive the router.
Router SetupRouter(Service& service, bool pprof_enabled);

}  // namespace kav::handlers
