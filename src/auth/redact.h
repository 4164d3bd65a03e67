// What of a credential may appear in a log record or an error text.
// Free functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kav::auth {

// An access key for logs: "..." followed by its last four characters ("...MPLE"), the form the
// gateway's log records use; a key of four characters or fewer is shown as "..." alone, so no key is
// ever written whole.
std::string MaskAccessKey(std::string_view access_key);

}  // namespace kav::auth
