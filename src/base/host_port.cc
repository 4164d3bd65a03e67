#include "base/host_port.h"

namespace kav {
namespace {

Error AddrError(std::string_view why, std::string_view address) {
  return Error("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddrError("missing port in address", address));
  HostPort out;
  if (!address.empty() && address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(AddrError("missing ']' in address", address));
    if (end + 1 == address.size()) return Fail(AddrError("missing port in address", address));
    if (end + 1 != colon) {
      return Fail(AddrError(address[end + 1] == ':' ? "too many colons in address"
                                                   : "missing port in address",
                            address));
    }
    out.host = std::string(address.substr(1, end - 1));
    if (address.substr(1).find('[') != std::string_view::npos) {
      return Fail(AddrError("unexpected '[' in address", address));
    }
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return Fail(AddrError("too many colons in address", address));
    }
    if (out.host.find_first_of("[]") != std::string::npos) {
      return Fail(AddrError(out.host.find('[') != std::string::npos ? "unexpected '[' in address"
                                                                    : "unexpected ']' in address",
                            address));
    }
  }
  out.port = std::string(address.substr(colon + 1));
  if (out.port.find_first_of("[]") != std::string::npos) {
    return Fail(AddrError("unexpected ']' in address", address));
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace kav
