// URL references parsed as Go's net/url.Parse reads them, for checking, logging and signing for
// endpoints.
//
// Plain values; thread-safe to share; nothing blocks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kav {

// The parts of a URL reference. Texts keep the escapes they were written with, except `host`,
// which is unescaped.
struct Url {
  std::string scheme;          // lower-cased; empty for a relative reference
  std::string opaque;          // "9000" of "localhost:9000" (a scheme without "//")
  bool has_authority = false;  // "//" followed: user info and host were given
  bool has_user_info = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;  // with its port, e.g. "[::1]:9000"
  std::string path;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host, or "".
  std::string Port() const;
  // The URL as text with a password replaced by "xxxxx", safe for logs.
  std::string Redacted() const;
};

// Parses `raw` as a URL reference. Fails with `parse "<raw>": <reason>` (the text without its
// fragment unless the fault is in the fragment) for control characters, an empty scheme before
// ":", a colon in the first segment of a relative path, a malformed host or port, invalid user
// info, or an invalid percent-escape.
Result<Url> ParseUrl(std::string_view raw);

}  // namespace kav
