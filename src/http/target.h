// Splitting a request target into the parts a Request carries. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kav::http {

struct ParsedTarget {
  std::string raw_path;   // escapes kept
  std::string path;       // escapes decoded ("+" stays "+")
  std::string raw_query;  // without "?"
  std::string host;       // the authority of an absolute target, else empty
};

// Accepts the origin form ("/a/b?x=1"), the absolute form ("http://h/a?x") and "*". Fails on
// anything else, on a bad escape in the path, on control characters, and on an absolute form whose
// scheme is malformed or whose authority is not a valid Host header value.
Result<ParsedTarget> ParseTarget(std::string_view target);

// True when `host` is acceptable as a Host header value.
bool ValidHostHeader(std::string_view host);

}  // namespace kav::http
