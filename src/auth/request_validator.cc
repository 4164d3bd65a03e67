#include "auth/request_validator.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "auth/errors.h"
#include "base/http_date.h"

namespace kav::auth {
namespace {

// Up to this many comparisons, lists are checked pairwise instead of through a hash index: a
// request signs a handful of headers, and building the index costs more than comparing them.
constexpr size_t kDirectComparisons = 256;

// Joined by position, not by what was written so far: a list may begin with an empty name.
void AppendSignedHeaders(std::string& out, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(';');
    out.append(names[i]);
  }
}

std::string_view HeaderDateText(const http::Request& request) {
  const std::string_view amz_date = request.headers.Get("X-Amz-Date");
  return amz_date.empty() ? request.headers.Get("Date") : amz_date;
}

// The host the client addressed, as it signed it.
std::string_view AddressedHost(const http::Request& request) {
  return request.host.empty() ? request.headers.Get("Host") : std::string_view(request.host);
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The signature of the canonical request, signed at `request_time` with the credential's region,
// compared with the client's in constant time.
Result<SigningContext> CheckSignature(const SigningKey& key, Clock::TimePoint request_time,
                                      const AuthInfo& info, std::string_view canonical_request) {
  SigningContext signing;
  signing.key = key;
  signing.timestamp = FormatAmzDate(request_time);
  // The scope date comes from the request time, not from the credential: a key derived for
  // another day then simply fails to match.
  signing.scope = CredentialScope(FormatShortDate(request_time), info.region);
  signing.signature =
      SignatureHex(key, BuildStringToSign(signing.timestamp, signing.scope, canonical_request));
  if (!ConstantTimeEquals(signing.signature, info.signature)) return Fail(ErrSignatureMismatch());
  return signing;
}

// The request's header values by lower-cased name, gathered in one pass. Looking every signed name
// up in the header list instead would cost the list's length times the number of headers, both of
// which a hostile request can make large.
std::unordered_map<std::string, std::vector<std::string_view>> IndexHeaders(const http::Headers& headers) {
  std::unordered_map<std::string, std::vector<std::string_view>> index;
  for (const http::Headers::Field& field : headers) index[AsciiLower(field.name)].push_back(field.value);
  return index;
}

// The values of one signed header, comma-separated in the order they arrived.
void AppendHeaderValues(std::string& out, std::span<const std::string_view> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendCanonicalHeaderValue(out, values[i]);
  }
}

// One "name:value\n" line per name the client signed, in its order and spelling. A header the
// request lacks still takes part, with an empty value.
void AppendCanonicalHeaders(std::string& out, const http::Request& request,
                            const std::vector<std::string>& signed_headers) {
  const bool direct = signed_headers.size() * request.headers.Size() <= kDirectComparisons;
  std::unordered_map<std::string, std::vector<std::string_view>> index;
  if (!direct) index = IndexHeaders(request.headers);
  std::vector<std::string_view> values;
  for (const std::string& name : signed_headers) {
    out.append(name).push_back(':');
    if (name == "host") {
      out.append(AddressedHost(request));
    } else if (direct) {
      values.clear();
      for (const http::Headers::Field& field : request.headers) {
        if (http::EqualFold(field.name, name)) values.push_back(field.value);
      }
      AppendHeaderValues(out, values);
    } else if (auto it = index.find(AsciiLower(name)); it != index.end()) {
      AppendHeaderValues(out, it->second);
    }
    out.push_back('\n');
  }
}

// A list naming one header twice (in any letter case) would write that header's values once per
// mention, so a short list over one large header could make the canonical request gigabytes long.
// No client signs a header twice; such a list is refused as malformed.
Result<void> CheckSignedHeaderList(const std::vector<std::string>& signed_headers) {
  const auto twice = [] {
    return Fail(Wrap(ErrInvalidAuthFormat(), "signed headers name one header twice"));
  };
  if (signed_headers.size() * signed_headers.size() <= kDirectComparisons) {
    for (size_t i = 0; i < signed_headers.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (http::EqualFold(signed_headers[i], signed_headers[j])) return twice();
      }
    }
    return {};
  }
  std::unordered_set<std::string> seen;
  seen.reserve(signed_headers.size());
  for (const std::string& name : signed_headers) {
    if (!seen.insert(AsciiLower(name)).second) return twice();
  }
  return {};
}

// Only the name "host" exactly takes its value from the host the client addressed (other
// spellings read the Host header), and SigV4 writes every signed name in lower case.
bool SignsHost(const std::vector<std::string>& signed_headers) {
  return std::find(signed_headers.begin(), signed_headers.end(), "host") != signed_headers.end();
}

// BuildCanonicalRequest into `out` (emptied first), leaving the query parameter `skipped` out when
// given.
void CanonicalRequestInto(std::string& out, const http::Request& request, const http::QueryValues& query,
                          std::optional<std::string_view> skipped,
                          const std::vector<std::string>& signed_headers, std::string_view payload_hash) {
  out.clear();
  out.append(request.method).push_back('\n');
  if (request.path.empty()) {
    out.push_back('/');
  } else {
    AppendAwsURIEncoded(out, request.path, false);
  }
  out.push_back('\n');
  AppendCanonicalQueryString(out, query, skipped);
  out.push_back('\n');
  AppendCanonicalHeaders(out, request, signed_headers);
  out.push_back('\n');
  AppendSignedHeaders(out, signed_headers);
  out.push_back('\n');
  out.append(payload_hash);
}

// The canonical request of a request being validated, in the calling thread's buffer (kept between
// requests: every validation builds one); valid until the thread's next call.
std::string_view ScratchCanonicalRequest(const http::Request& request, const http::QueryValues& query,
                                         std::optional<std::string_view> skipped,
                                         const std::vector<std::string>& signed_headers,
                                         std::string_view payload_hash) {
  thread_local std::string scratch;
  constexpr size_t kKeptBytes = 64 * 1024;  // a huge request once does not pin its buffer for good
  if (scratch.capacity() > kKeptBytes) std::string().swap(scratch);
  CanonicalRequestInto(scratch, request, query, skipped, signed_headers, payload_hash);
  return scratch;
}

}  // namespace

std::string BuildCanonicalRequest(const http::Request& request, const http::QueryValues& query,
                                  const std::vector<std::string>& signed_headers,
                                  std::string_view payload_hash) {
  std::string out;
  CanonicalRequestInto(out, request, query, std::nullopt, signed_headers, payload_hash);
  return out;
}

RequestValidator::RequestValidator(std::shared_ptr<const KeyProvider> keys, const Clock& clock)
    : keys_(std::move(keys)), clock_(clock) {}

Validation RequestValidator::ValidateRequest(const http::Request& request) const {
  Validation v;
  auto fail = [&v](Error err) {
    v.error = std::move(err);
    return std::move(v);
  };
  const http::QueryValues& query = request.Query();
  const bool presigned = IsPresignedRequest(request, query);
  if (!presigned && request.headers.Get("X-Amz-Content-Sha256").empty()) {
    return fail(ErrMissingContentHash());
  }
  Result<AuthInfo> parsed = ParseAuthInfo(request, query);
  if (!parsed) return fail(Wrap(parsed.error(), "failed to parse auth"));
  const AuthInfo& info = *parsed;

  std::string key_date = info.date;
  if (key_date.empty()) {
    const std::string_view date_text = info.is_presigned ? query.Get("X-Amz-Date") : HeaderDateText(request);
    Result<Clock::TimePoint> t = ParseHTTPDate(date_text);
    if (!t) return fail(ErrInvalidDate());
    key_date = FormatShortDate(*t);
  }
  Result<SigningKey> key = keys_->GetSigningKey(info.access_key, key_date, info.region);
  if (!key) return fail(Wrap(key.error(), "failed to get signing key"));

  v.access_key = std::move(parsed->access_key);  // not read again: the key was fetched above
  if (Result<void> listed = CheckSignedHeaderList(info.signed_headers); !listed) {
    return fail(listed.error());
  }
  Result<SigningContext> signing = info.is_presigned ? ValidatePresigned(request, query, info, *key)
                                                     : ValidateSigned(request, query, info, *key);
  if (!signing) return fail(signing.error());
  // In virtual-host style the host names the bucket: a signature that leaves it out would be
  // just as valid for every other bucket of the credential. Checked after the signature, so that a
  // list that is simply wrong still reads as a mismatch.
  if (!SignsHost(info.signed_headers)) {
    return fail(Wrap(ErrInvalidAuthFormat(), "signed headers must include host"));
  }
  v.signing = std::move(*signing);
  return v;
}

Result<SigningContext> RequestValidator::ValidateSigned(const http::Request& request,
                                                        const http::QueryValues& query,
                                                        const AuthInfo& info,
                                                        const SigningKey& key) const {
  const std::string_view date_text = HeaderDateText(request);
  if (date_text.empty()) return Fail(ErrInvalidDate());
  Result<Clock::TimePoint> request_time = ParseHTTPDate(date_text);
  if (!request_time) return Fail(ErrInvalidDate());
  // Compared against bounds around the clock, never by subtracting the request time: the
  // difference to a date centuries away does not fit the clock's nanosecond count.
  const Clock::TimePoint now = clock_.Now();
  if (*request_time < now - kMaxRequestAge || *request_time > now + kMaxRequestAge) {
    return Fail(ErrExpiredRequest());
  }
  const std::string_view canonical = ScratchCanonicalRequest(request, query, std::nullopt, info.signed_headers,
                                                             request.headers.Get("X-Amz-Content-Sha256"));
  return CheckSignature(key, *request_time, info, canonical);
}

Result<SigningContext> RequestValidator::ValidatePresigned(const http::Request& request,
                                                           const http::QueryValues& query,
                                                           const AuthInfo& info,
                                                           const SigningKey& key) const {
  Result<Clock::TimePoint> request_time = ParseAmzDate(query.Get("X-Amz-Date"));
  if (!request_time) return Fail(ErrInvalidDate());
  // A presigned URL must say how long it lives, within the limits of the S3 API; one without a
  // usable X-Amz-Expires would otherwise be valid for ever.
  const std::optional<int64_t> expires = ParseDecimal(query.Get("X-Amz-Expires"));
  if (!expires || *expires < kMinPresignExpires || *expires > kMaxPresignExpires) {
    return Fail(Wrap(ErrInvalidAuthFormat(), "X-Amz-Expires must be a number of seconds from 1 to 604800"));
  }
  const Clock::TimePoint now = clock_.Now();
  if (*request_time > now + kMaxRequestAge || *request_time < now - std::chrono::seconds(*expires)) {
    return Fail(ErrExpiredRequest());
  }
  // The signature is the one parameter the client could not sign.
  const std::string_view canonical =
      ScratchCanonicalRequest(request, query, "X-Amz-Signature", info.signed_headers, kUnsignedPayload);
  return CheckSignature(key, *request_time, info, canonical);
}

}  // namespace kav::auth
