#include "base/host_port.h"

namespace kav {
namespace {

// Go names the address in front of the reason unless the address is empty.
Error AddrError(std::string_view address, std::string_view why) {
  if (address.empty()) return Error(std::string(why));
  return Error("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port starts after the last colon.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddrError(address, kMissingPort));
  HostPort out;
  size_t no_open_before = 0;   // a '[' may only appear before this offset
  size_t no_close_before = 0;  // a ']' may only appear before this offset
  if (address[0] == '[') {
    // The first ']' must come just before the last ':'.
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return Fail(AddrError(address, kMissingPort));
    if (end + 1 != colon) {
      return Fail(AddrError(address, address[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    out.host = std::string(address.substr(1, end - 1));
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return Fail(AddrError(address, kTooManyColons));
  }
  if (address.find('[', no_open_before) != std::string_view::npos) {
    return Fail(AddrError(address, "unexpected '[' in address"));
  }
  if (address.find(']', no_close_before) != std::string_view::npos) {
    return Fail(AddrError(address, "unexpected ']' in address"));
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace kav
