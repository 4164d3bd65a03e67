/*
 * Turns a RequestToSign into a SigV4-signed upstream request. SignRequest checks the parsed
 * endpoint, method, query and access key, and builds the URL from the endpoint's scheme and host
 * plus the rooted, encoded path. It then copies the allowed client headers trimmed, sets
 * X-Amz-Date, X-Amz-Content-Sha256 and Host, and hands off to SignHttp. SignHttp builds the
 * canonical request from the sorted signed headers, gets the signing key from the shared cache and
 * sets Authorization. The endpoint is parsed once in the constructor, and a parse failure is kept
 * and returned by every call.
 */
#include "auth/request_signer.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/url.h"

namespace kav::auth {
namespace {

// RFC 9110 token characters (methods, header names).
bool IsToken(std::string_view text) {
  // An empty text is never a token; otherwise each byte must be a letter, a digit or one of these
  // marks.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A request line or header value must not hold bytes that end or split it.
bool HasLineBreakingByte(std::string_view text) {
  // This is used on the access key, copied header values and the payload hash, each of which ends
  // up in a header line.
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsSendableQuery(std::string_view query) {
  // Every byte above space passes except DEL and '#'. So spaces, control bytes and a fragment
  // marker are refused, while non-ASCII bytes pass, and an empty query passes.
  return std::all_of(query.begin(), query.end(), [](unsigned char c) {
    return c > 0x20 && c != 0x7f && c != '#';
  });
}

bool IsHostByte(unsigned char c) {
  // ':' and brackets stay allowed, so a port and an IPv6 literal such as [::1]:9000 pass. A '/',
  // '@' or '?', which would move where the host ends, is refused.
  static constexpr std::string_view kForbidden = "\"<>\\^`{|}/?#@";
  return c > 0x20 && c < 0x7f && kForbidden.find(static_cast<char>(c)) == std::string_view::npos;
}

// The signed headers of an upstream request: host, content-type and every x-amz-* header,
// lower-cased and sorted, each with its values in order.
std::map<std::string, std::vector<std::string_view>> SignedHeaderValues(const http::Headers& headers) {
  // A std::map is used, so names come out sorted, and names that differ only in case merge into
  // one entry with their values in arrival order. The views point into `headers` and are valid
  // only as long as it is.
  std::map<std::string, std::vector<std::string_view>> out;
  for (const http::Headers::Field& field : headers) {
    std::string name = AsciiLower(field.name);
    if (name == "host" || name == "content-type" || name.starts_with("x-amz-")) {
      out[std::move(name)].push_back(field.value);
    }
  }
  return out;
}

struct CanonicalHeaders {
  std::string lines;           // "name:value\n" per signed header
  std::string signed_headers;  // "host;x-amz-date"
};

CanonicalHeaders BuildCanonicalHeaders(const http::Headers& headers) {
  CanonicalHeaders out;
  // For Host: h and X-Amz-Date: d this gives the lines "host:h\nx-amz-date:d\n" and the signed
  // headers "host;x-amz-date".
  for (const auto& [name, values] : SignedHeaderValues(headers)) {
    out.lines.append(name).push_back(':');
    for (size_t i = 0; i < values.size(); ++i) {
      // Repeated headers are joined into one line with commas, in the order they were added.
      if (i > 0) out.lines.push_back(',');
      AppendCanonicalHeaderValue(out.lines, values[i]);
    }
    out.lines.push_back('\n');
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers.append(name);
  }
  return out;
}

// The path as sent and signed. It always starts at the root: written after the host, a path without
// its leading "/" would run into the host name and send the request elsewhere.
std::string CanonicalUri(std::string_view decoded_path) {
  // An empty path becomes "/" once the root slash is added, and "b/k" becomes "/b/k".
  std::string uri = AwsURIEncode(decoded_path, false);
  if (!uri.starts_with('/')) uri.insert(uri.begin(), '/');
  return uri;
}

}  // namespace

void RequestSigner::SignHttp(SignedRequest& request, std::string_view canonical_uri,
                             std::string_view raw_query, std::string_view payload_hash,
                             std::string_view access_key, std::string_view secret_key,
                             Clock::TimePoint now) const {
  const CanonicalHeaders headers = BuildCanonicalHeaders(request.headers);
  std::string canonical_request;
  // This is only a capacity hint. The 5 counts the five newlines appended below, and twice the raw
  // query's size is reserved for its canonical form.
  canonical_request.reserve(request.method.size() + canonical_uri.size() + 2 * raw_query.size() +
                            headers.lines.size() + headers.signed_headers.size() +
                            payload_hash.size() + 5);
  // The canonical request is, in order: method, URI, canonical query, header lines, signed-header
  // list and payload hash. Because the header lines already end in a newline, the separator after
  // them leaves a blank line.
  canonical_request.append(request.method).append("\n").append(canonical_uri).append("\n");
  // The query is re-parsed leniently from the raw text, so the signed form comes from the same
  // bytes the URL carries.
  AppendCanonicalQueryString(canonical_request, http::ParseQueryLenient(raw_query, nullptr));
  canonical_request.append("\n").append(headers.lines).append("\n").append(headers.signed_headers);
  canonical_request.append("\n").append(payload_hash);
  const std::string date = FormatShortDate(now);
  // The same short date feeds both the scope and the cached signing-key lookup, so the two cannot
  // disagree about the day.
  const std::string scope = CredentialScope(date, region_);
  // The cache is keyed by secret, date and region, so calls on the same day and region reuse one
  // derived key.
  const std::string signature =
      SignatureHex(signing_keys_->Get(secret_key, date, region_),
                   BuildStringToSign(FormatAmzDate(now), scope, canonical_request));
  request.headers.Set("Authorization",
                      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                  access_key, scope, headers.signed_headers, signature));
}

bool ShouldCopyHeader(std::string_view name) {
  // The names are exact and lower-case, matched against the lower-cased input.
  static constexpr std::array<std::string_view, 13> kCopied = {
      "range",           "expires",          "if-match",          "content-md5",
      "content-type",    "cache-control",    "if-none-match",     "content-length",
      "content-encoding", "content-language", "if-modified-since", "content-disposition",
      "if-unmodified-since"};
  const std::string lower = AsciiLower(name);
  // Rule order decides. A listed name or any x-amz-* name is copied first; then the proxy headers
  // are held back; only then do the service prefixes admit the rest. The forwarded-host name is
  // matched exactly, so a longer name that starts the same way is still copied.
  if (std::find(kCopied.begin(), kCopied.end(), lower) != kCopied.end()) return true;
  if (lower.starts_with("x-amz-")) return true;
  if (lower.starts_with("x-ostrel-proxy-")) return false;
  if (lower == "x-ostrel-forwarded-host") return false;
  return lower.starts_with("ostrel-") || lower.starts_with("x-ostrel-");
}

RequestSigner::RequestSigner(std::string_view endpoint, std::string region, const Clock& clock)
    : endpoint_(endpoint.ends_with('/') ? endpoint.substr(0, endpoint.size() - 1) : endpoint),
      region_(std::move(region)),
      clock_(clock),
      parsed_(ParseEndpoint(endpoint_)),
      signing_keys_(std::make_shared<SigningKeyCache>()) {}

// Error texts never quote the endpoint: it may carry a user name and password.
Result<RequestSigner::ParsedEndpoint> RequestSigner::ParseEndpoint(std::string_view endpoint) {
  Result<Url> url = ParseUrl(endpoint);
  if (!url) return Fail("malformed URL");
  if (url->scheme.empty()) return Fail("missing protocol scheme");
  if (url->scheme != "http" && url->scheme != "https") return Fail("unsupported protocol scheme");
  if (!url->has_authority || url->Hostname().empty()) return Fail("missing host");
  // Stricter than the URL grammar: a host the upstream client could misread is refused here.
  if (!std::all_of(url->host.begin(), url->host.end(), IsHostByte)) {
    return Fail("invalid character in host");
  }
  // User information is never sent; the host keeps its port, as the Host header carries it.
  return ParsedEndpoint{url->scheme, url->host};
}

Result<SignedRequest> RequestSigner::SignRequest(const RequestToSign& request,
                                                 std::string_view access_key,
                                                 std::string_view secret_key) const {
  // A bad endpoint, kept from construction, is reported on every call, wrapped as "failed to parse
  // endpoint".
  if (!parsed_) return Fail(Wrap(parsed_.error(), "failed to parse endpoint"));
  // These checks run before anything is built. The method goes on the request line, the query into
  // the URL and the access key into Authorization, so none may carry bytes that would split them.
  // The secret key is not checked here; it is passed only to the signing-key cache.
  if (!IsToken(request.method)) return Fail("failed to create request: invalid method");
  if (!IsSendableQuery(request.raw_query)) return Fail("failed to create request: invalid query");
  if (HasLineBreakingByte(access_key)) return Fail("failed to create request: invalid access key");

  SignedRequest out;
  out.method = std::string(request.method);
  // The path is encoded once and used for both the URL and the signature, so what is sent matches
  // what is signed.
  const std::string canonical_uri = CanonicalUri(request.path);
  out.url = fmt::format("{}://{}{}", parsed_->scheme, parsed_->host, canonical_uri);
  // The raw query is appended unchanged, since IsSendableQuery has already refused spaces, control
  // bytes and '#'.
  if (!request.raw_query.empty()) out.url.append("?").append(request.raw_query);

  if (request.client_headers != nullptr) {
    for (const http::Headers::Field& field : *request.client_headers) {
      // Headers that are not copied are skipped before validation, so an odd header the upstream
      // never sees does not fail the request.
      if (!ShouldCopyHeader(field.name)) continue;
      if (!IsToken(field.name) || HasLineBreakingByte(field.value)) {
        return Fail("failed to create request: invalid header " + field.name);
      }
      // Sent trimmed, so that what is sent is what is signed.
      out.headers.Add(field.name, std::string(TrimHeaderValue(field.value)));
    }
  }
  // The clock is read once, so X-Amz-Date and the signature carry the same instant.
  const Clock::TimePoint now = clock_.Now();
  // This is set after the copy loop, replacing any X-Amz-Date the client sent; the test checks
  // that only one remains.
  out.headers.Set("X-Amz-Date", FormatAmzDate(now));
  std::string_view payload_hash = request.body_hash;
  // With no hash given, a request without a body announces the empty-body hash and one with a body
  // announces UNSIGNED-PAYLOAD, since its content is unknown.
  if (payload_hash.empty()) payload_hash = request.has_body ? kUnsignedPayload : kEmptyPayloadHash;
  // The hash becomes a header value, so a caller-supplied one with a line break is refused.
  if (HasLineBreakingByte(payload_hash)) return Fail("failed to create request: invalid payload hash");
  out.headers.Set("X-Amz-Content-Sha256", std::string(payload_hash));
  // Host is never copied from the client, so this is the only Host and is among the signed
  // headers.
  out.headers.Set("Host", parsed_->host);

  // All headers except Authorization are final at this point, as SignHttp requires.
  SignHttp(out, canonical_uri, request.raw_query, payload_hash, access_key, secret_key, now);
  return out;
}

}  // namespace kav::auth
