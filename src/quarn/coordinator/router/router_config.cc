/*
 * Supplies the router's default settings, namely the member initializers declared on RouterConfig.
 */
#include "quarn/coordinator/router/router_config.h"

namespace quarn::router {

RouterConfig DefaultRouterConfig() { return RouterConfig{}; }

}  // namespace quarn::router
