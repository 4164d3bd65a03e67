// Node addresses as the configuration and the ring write them, turned into what gRPC accepts.
// gRPC can neither listen on nor dial an address with an empty host (":9000"): such an address
// means every interface when listening and this machine when dialling.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quarn::router {

// ":9000" -> "127.0.0.1:9000"; any other address unchanged.
std::string DialTarget(std::string_view address);

// ":9000" -> "0.0.0.0:9000"; any other address unchanged.
std::string ListenTarget(std::string_view address);

}  // namespace quarn::router
