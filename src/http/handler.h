// What the HTTP server calls for every request.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace kav::http {

// Answers one request by writing to the response writer. Called on the connection's own task,
// concurrently for different connections; must be safe for that. The request and writer are
// valid until it returns; the request's context ends right after.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace kav::http
