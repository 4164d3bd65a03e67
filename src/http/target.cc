/*
 * Validates a request target and splits it into a raw path, a decoded path, a query and, for the
 * absolute form, a host. Control characters are refused first, then an absolute target's scheme
 * and authority are checked, and the path is unescaped last.
 */
#include "http/target.h"

#include <algorithm>
#include <cctype>

#include "http/request.h"

namespace kav::http {

namespace {

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool ValidScheme(std::string_view scheme) {
  // An empty scheme fails, so "://h/k" is refused, and so does one starting with a digit, as
  // "1http" does.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

Result<ParsedTarget> ParseTarget(std::string_view target) {
  for (char c : target) {
    // Bytes below 0x20 and DEL are refused anywhere in the target, the query included, before any
    // splitting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  ParsedTarget out;
  // Only the exact target "*" takes this path; it has no query.
  if (target == "*") {
    out.raw_path = out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || !ValidScheme(rest.substr(0, scheme_end))) {
      return Fail("invalid request target");
    }
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    // The authority takes the place of the Host header (the signature check reads it), so it must
    // pass the same test; user info ("user@host") fails it too.
    const std::string_view authority = rest.substr(0, path_start);
    if (!ValidHostHeader(authority)) return Fail("malformed host in request target");
    out.host = std::string(authority);
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = rest.find('?');
  out.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  if (out.raw_path.empty()) out.raw_path = "/";
  KAV_ASSIGN_OR_RETURN(out.path, Unescape(out.raw_path, false));
  return out;
}

bool ValidHostHeader(std::string_view host) {
  for (char c : host) {
    // Letters, digits and the listed punctuation pass; '@', '\\', '"', '#', space and bytes above
    // 0x7f fail, and an empty host passes.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
      case '~':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace kav::http
