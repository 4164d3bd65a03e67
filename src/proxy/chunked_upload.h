// How a client's upload body becomes the body of the forwarded request: aws-chunked uploads are
// decoded (and, when signed, their chunk signatures checked) and their framing headers removed, so
// that the upstream receives the object's bytes under a fresh signature.
// Free functions; thread-safe for distinct requests; nothing blocks until the body is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/request_validator.h"
#include "http/headers.h"
#include "http/request.h"

namespace kav::proxy {

inline constexpr std::string_view kStreamingSignedPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kStreamingUnsignedTrailerPayload = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// True when the first X-Amz-Content-Sha256 value announces an aws-chunked body.
bool IsStreamingPayload(const http::Request& request);
// True when that body carries chunk signatures that can be checked.
bool HasSignedChunks(const http::Request& request);

struct DecodedBody {
  // What to send; nullptr when nothing is to be sent. Borrows the client's body.
  std::unique_ptr<http::BodyReader> body;
  // The payload hash to announce and sign.
  std::string payload_hash;
  // The length to declare: the decoded length for aws-chunked bodies (X-Amz-Decoded-Content-Length),
  // else the client's; -1 when unknown (the body then goes chunked).
  int64_t content_length = -1;
  bool chunked = false;
};

// The body to forward for `request`. A streaming body is decoded and signed as "UNSIGNED-PAYLOAD";
// with `seed` (the validated request's signing context) its chunk signatures are verified as it is
// read. Other bodies pass unchanged with the client's payload hash.
DecodedBody DecodeChunkedIfNeeded(const http::Request& request,
                                  std::optional<auth::SigningContext> seed);

// Makes a copy of the client's headers fit to be signed and sent with a decoded body: without
// X-Amz-Decoded-Content-Length, without the aws-chunked content coding, and, since the trailer is
// not forwarded, without X-Amz-Trailer and the X-Amz-Sdk-Checksum-Algorithm whose checksum the
// trailer carried. Unchanged for a body that was not chunked.
void PrepareForwardedHeaders(http::Headers& headers, bool chunked);

// A reader of the client's body that reads through without taking it over; `source` must outlive it.
std::unique_ptr<http::BodyReader> BorrowBody(http::BodyReader& source);

// Removes every "aws-chunked" item of Content-Encoding; the header goes when nothing is left.
void StripAWSChunkedEncoding(http::Headers& headers);
// Puts "aws-chunked" first in Content-Encoding unless an item already is aws-chunked (any case).
void EnsureAWSChunkedEncoding(http::Headers& headers);

}  // namespace kav::proxy
