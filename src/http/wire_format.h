// Small pieces of the HTTP/1.1 wire format shared by the server's reader and writer.
// Pure functions; thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kav::http {

// "content-type" -> "Content-Type", "x-amz-meta-foo" -> "X-Amz-Meta-Foo". A name holding a
// character that is not a token character (a space, for example) is returned unchanged, as a
// Go server does.
std::string CanonicalHeaderKey(std::string_view name);

// True when `c` may appear in a header name (an RFC 7230 token character).
bool IsTokenChar(char c);

// The IMF-fixdate form of `t` used by the Date header: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::time_t t);

// The reason phrase of a status ("Not Found"), or "" for a code without one.
std::string_view StatusText(int status);

// True when a response with this status to a request of this method may carry a body.
bool BodyAllowed(int status, std::string_view method);

}  // namespace kav::http
