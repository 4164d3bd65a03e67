// The AWS Signature Version 4 building blocks shared by the validator, the upstream signer, the
// proxy signer and the cluster RPC token: constants, the signing-key chain, the URI encoding, the
// canonical query string, canonical header values, the string to sign and the signature.
//
// Free functions; thread-safe, non-blocking, no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/crypto.h"
#include "http/request.h"

namespace kav::auth {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kKeyPrefix = "AWS4";
inline constexpr std::string_view kService = "s3";
inline constexpr std::string_view kScopeTerminator = "aws4_request";
// The lower-case hex SHA-256 of an empty body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The payload hash a client announces for an aws-chunked upload with chunk signatures.
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";

// The 32-byte key that signs one day's requests in one region.
using SigningKey = Digest;

// The signing-key chain: HMAC("AWS4" + secret, date) -> region -> "s3" -> "aws4_request".
// `date` is the eight digits yyyymmdd.
SigningKey DeriveSigningKey(std::string_view secret_key, std::string_view date,
                            std::string_view region);

// A signing key delivered as hex (learned keys); anything but 64 hex characters is an error.
Result<SigningKey> SigningKeyFromHex(std::string_view hex);

// "20130524T000000Z": the request timestamp, in UTC.
std::string FormatAmzDate(Clock::TimePoint t);
// "20130524": the date of the credential scope, in UTC.
std::string FormatShortDate(Clock::TimePoint t);

// date "/" region "/s3/aws4_request".
std::string CredentialScope(std::string_view date, std::string_view region);

// The SigV4 URI encoding: every byte but A-Z a-z 0-9 "-" "." "_" "~" (and "/" unless
// `encode_slash`) becomes "%XX" with upper-case hex; multi-byte characters byte by byte.
std::string AwsURIEncode(std::string_view text, bool encode_slash);
// AwsURIEncode, appended to `out`.
void AppendAwsURIEncoded(std::string& out, std::string_view text, bool encode_slash);

// The canonical query string of parsed query parameters: names and values URI-encoded with "/"
// encoded, "name=value" pairs sorted by name then value, joined with "&".
std::string BuildCanonicalQueryString(const http::QueryValues& query);
// BuildCanonicalQueryString appended to `out`, leaving out every value of the parameter named
// `skipped` when one is given (a presigned URL's own signature, without copying the query).
void AppendCanonicalQueryString(std::string& out, const http::QueryValues& query,
                                std::optional<std::string_view> skipped = std::nullopt);

// ASCII lower case (header names, URL schemes); every other byte is left as it is.
std::string AsciiLower(std::string_view text);

// A header value as it takes part in a canonical request: leading and trailing white space removed
// and every inner run of spaces and tabs collapsed to one space, as standard clients sign it.
std::string CanonicalHeaderValue(std::string_view value);
// CanonicalHeaderValue, appended to `out`.
void AppendCanonicalHeaderValue(std::string& out, std::string_view value);

// A header value with leading and trailing white space removed (what is sent upstream).
std::string_view TrimHeaderValue(std::string_view value);

// "AWS4-HMAC-SHA256\n" timestamp "\n" scope "\n" hex(SHA-256(canonical request)).
std::string BuildStringToSign(std::string_view amz_date, std::string_view scope,
                              std::string_view canonical_request);

// The lower-case hex HMAC-SHA-256 of `string_to_sign` under `key`.
std::string SignatureHex(const SigningKey& key, std::string_view string_to_sign);

}  // namespace kav::auth
