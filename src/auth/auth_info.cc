#include "auth/auth_info.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "auth/errors.h"
#include "auth/sigv4.h"

namespace kav::auth {
namespace {

// The first place where `name` is followed by at least one byte that `in_run` accepts, and the
// longest run of such bytes there: what an unanchored search for name + "([...]+)" captures. With
// `terminator`, the run must also be followed by that byte (name + "([^t]+)t").
//
// Linear in the text however hostile: when an occurrence fails, any later one that starts inside
// its run (name included) and whose name ends there too would reach the same end and fail the same
// way, so the search resumes where a name could end just past the run, and no byte is scanned twice.
template <typename InRun>
std::optional<std::string_view> FindCapture(std::string_view text, std::string_view name, InRun in_run,
                                            std::optional<char> terminator = std::nullopt) {
  size_t from = 0;
  for (size_t at; (at = text.find(name, from)) != std::string_view::npos;) {
    const size_t begin = at + name.size();
    size_t end = begin;
    while (end < text.size() && in_run(text[end])) ++end;
    const bool terminated = !terminator || (end < text.size() && text[end] == *terminator);
    if (end > begin && terminated) return text.substr(begin, end - begin);
    from = end + 1 - name.size();
  }
  return std::nullopt;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  parts.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  while (true) {
    const size_t at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Each field is searched for on its own, anywhere in the value, as SigV4 clients write them in any
// order; a field without a usable value is left empty.
Result<AuthInfo> ParseFromHeader(std::string_view authorization) {
  if (!authorization.starts_with(kAlgorithm)) return Fail(ErrUnsupportedAuthScheme());
  const auto not_slash = [](char c) { return c != '/'; };
  const auto not_comma = [](char c) { return c != ','; };
  AuthInfo info;
  const std::optional<std::string_view> access_key =
      FindCapture(authorization, "Credential=", not_slash, '/');
  if (!access_key) return Fail(ErrInvalidAuthFormat());
  info.access_key = std::string(*access_key);
  if (const auto scope = FindCapture(authorization, "Credential=", not_comma)) {
    // key/date/region/service...: date and region only when all four parts are there.
    const size_t date_at = scope->find('/');
    const size_t region_at = scope->find('/', date_at + 1);
    if (date_at != std::string_view::npos && region_at != std::string_view::npos &&
        scope->find('/', region_at + 1) != std::string_view::npos) {
      info.date = std::string(scope->substr(date_at + 1, region_at - date_at - 1));
      const size_t service_at = scope->find('/', region_at + 1);
      info.region = std::string(scope->substr(region_at + 1, service_at - region_at - 1));
    }
  }
  if (const auto signed_headers = FindCapture(authorization, "SignedHeaders=", not_comma)) {
    info.signed_headers = Split(*signed_headers, ';');
  }
  if (const auto signature = FindCapture(authorization, "Signature=", IsLowerHex)) {
    info.signature = std::string(*signature);
  }
  return info;
}

Result<AuthInfo> ParseFromQuery(const http::QueryValues& query) {
  const std::string_view credential = query.Get("X-Amz-Credential");
  if (credential.empty()) return Fail(ErrMissingAuth());
  // key/date/region/service...: the first three parts, read in place.
  const size_t date_at = credential.find('/');
  const size_t region_at = date_at == std::string_view::npos ? date_at : credential.find('/', date_at + 1);
  const size_t service_at = region_at == std::string_view::npos ? region_at : credential.find('/', region_at + 1);
  if (service_at == std::string_view::npos) return Fail(ErrInvalidAuthFormat());
  AuthInfo info;
  info.is_presigned = true;
  info.access_key = std::string(credential.substr(0, date_at));
  info.date = std::string(credential.substr(date_at + 1, region_at - date_at - 1));
  info.region = std::string(credential.substr(region_at + 1, service_at - region_at - 1));
  if (const std::string_view signed_headers = query.Get("X-Amz-SignedHeaders"); !signed_headers.empty()) {
    info.signed_headers = Split(signed_headers, ';');
  }
  info.signature = std::string(query.Get("X-Amz-Signature"));
  return info;
}

}  // namespace

Result<AuthInfo> ParseAuthInfo(const http::Request& request) {
  return ParseAuthInfo(request, request.Query());
}

Result<AuthInfo> ParseAuthInfo(const http::Request& request, const http::QueryValues& query) {
  if (const std::string_view authorization = request.headers.Get("Authorization"); !authorization.empty()) {
    return ParseFromHeader(authorization);
  }
  return ParseFromQuery(query);
}

bool IsPresignedRequest(const http::Request& request, const http::QueryValues& query) {
  return request.headers.Get("Authorization").empty() && !query.Get("X-Amz-Credential").empty();
}

}  // namespace kav::auth
