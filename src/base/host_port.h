// "host:port" addresses as Go's net package splits and joins them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kav {

struct HostPort {
  std::string host;  // without brackets; may be empty (":9000")
  std::string port;  // as written; may be a service name
};

// "h:p", "[::1]:p", ":p". Fails with "address <a>: missing port in address", "too many colons in
// address" or an unexpected bracket.
Result<HostPort> SplitHostPort(std::string_view address);

// Brackets an IPv6 host: JoinHostPort("::1", "80") is "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kav
