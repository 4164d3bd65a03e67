// The failure of an invalidation that could not reach the key's owner and waits, kept by the
// router, for delivery before anything else goes to that owner. Header-only, so that the gateway's
// cache layer can recognise it (kav::Is) without linking the cluster layer that produces it.
#pragma once

#include "base/error.h"

namespace quarn::common {

// "invalidation kept for later delivery".
inline const kav::Error& ErrInvalidationDeferred() {
  static const kav::Error err("invalidation kept for later delivery");
  return err;
}

}  // namespace quarn::common
