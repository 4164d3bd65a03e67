#include "auth/auth_info.h"

#include <re2/re2.h>

#include <string_view>

#include "auth/errors.h"
#include "auth/sigv4.h"

namespace kav::auth {
namespace {

// Latin-1 so that every byte of a hostile header is one character and nothing is refused as bad
// UTF-8; RE2 matches in linear time whatever the input.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

struct Patterns {
  RE2 credential{"Credential=([^/]+)/", PatternOptions()};
  RE2 scope{"Credential=([^,]+)", PatternOptions()};
  RE2 signed_headers{"SignedHeaders=([^,]+)", PatternOptions()};
  RE2 signature{"Signature=([a-f0-9]+)", PatternOptions()};
};

const Patterns& AuthorizationPatterns() {
  static const Patterns patterns;
  return patterns;
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (true) {
    const size_t at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Result<AuthInfo> ParseFromHeader(std::string_view authorization) {
  if (!authorization.starts_with(kAlgorithm)) return Fail(ErrUnsupportedAuthScheme());
  const Patterns& p = AuthorizationPatterns();
  const re2::StringPiece input(authorization.data(), authorization.size());
  AuthInfo info;
  if (!RE2::PartialMatch(input, p.credential, &info.access_key)) return Fail(ErrInvalidAuthFormat());
  std::string scope;
  if (RE2::PartialMatch(input, p.scope, &scope)) {
    const std::vector<std::string> parts = Split(scope, '/');
    if (parts.size() >= 4) {
      info.date = parts[1];
      info.region = parts[2];
    }
  }
  std::string signed_headers;
  if (RE2::PartialMatch(input, p.signed_headers, &signed_headers)) {
    info.signed_headers = Split(signed_headers, ';');
  }
  RE2::PartialMatch(input, p.signature, &info.signature);
  return info;
}

Result<AuthInfo> ParseFromQuery(const http::QueryValues& query) {
  const std::string_view credential = query.Get("X-Amz-Credential");
  if (credential.empty()) return Fail(ErrMissingAuth());
  std::vector<std::string> parts = Split(credential, '/');
  if (parts.size() < 4) return Fail(ErrInvalidAuthFormat());
  AuthInfo info;
  info.is_presigned = true;
  info.access_key = std::move(parts[0]);
  info.date = std::move(parts[1]);
  info.region = std::move(parts[2]);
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
