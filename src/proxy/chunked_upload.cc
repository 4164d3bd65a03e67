/*
 * Turns a client's upload into the body and headers the forwarder sends upstream.
 * DecodeChunkedIfNeeded reads X-Amz-Content-Sha256. A plain body is wrapped in a borrowing reader
 * and keeps the client's hash and length. An aws-chunked body is wrapped in an AwsChunkedReader,
 * given a signature chain only for signed streams, announced as UNSIGNED-PAYLOAD and sized from
 * X-Amz-Decoded-Content-Length. PrepareForwardedHeaders then strips that framing from a copy of
 * the headers, using the same comma splitting as StripAWSChunkedEncoding and
 * EnsureAWSChunkedEncoding. Both readers hold only references to the request's body, so that body
 * must outlive them.
 */
#include "proxy/chunked_upload.h"

#include <charconv>
#include <utility>
#include <vector>

#include "auth/chunk_signature.h"
#include "auth/sigv4.h"
#include "proxy/aws_chunked_reader.h"

namespace kav::proxy {
namespace {

// Splits a comma-separated value into items trimmed by auth::TrimHeaderValue, keeping empty ones.
// "gzip," gives "gzip" and "", and an empty value gives one empty item, because the last piece is
// pushed before the loop returns on npos.
std::vector<std::string_view> SplitItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const size_t comma = value.find(',');
    items.push_back(auth::TrimHeaderValue(value.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

// The client's body, read through without taking it over.
class BorrowedBody final : public http::BodyReader {
 public:
  explicit BorrowedBody(http::BodyReader& source) : source_(source) {}
  // Only a reference is held, so destroying this wrapper leaves the client's body in place for its
  // owner.
  Result<size_t> Read(std::span<char> buffer) override { return source_.Read(buffer); }

 private:
  http::BodyReader& source_;
};

// An aws-chunked decoder together with what it reads from.
class DecodedChunkedBody final : public http::BodyReader {
 public:
  // A seed is moved into a ChunkSignatureChain for the decoder. Without a seed, the one-argument
  // decoder is built and no chain is given.
  DecodedChunkedBody(http::BodyReader& source, std::optional<auth::SigningContext> seed)
      : decoder_(seed ? AwsChunkedReader(source, auth::ChunkSignatureChain(std::move(*seed)))
                      : AwsChunkedReader(source)) {}
  Result<size_t> Read(std::span<char> buffer) override { return decoder_.Read(buffer); }

 private:
  AwsChunkedReader decoder_;
};

// Accepts only a whole non-negative decimal. An absent header, trailing text such as "5x", a value
// past int64_t's range, or a negative number all give -1, which callers treat as an unknown
// length.
int64_t DecodedContentLength(const http::Request& request) {
  const std::string_view text = request.headers.Get("X-Amz-Decoded-Content-Length");
  int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

}  // namespace

bool IsStreamingPayload(const http::Request& request) {
  const std::string_view hash = request.headers.Get("X-Amz-Content-Sha256");
  // An exact comparison, so any other value, UNSIGNED-PAYLOAD included, counts as a plain body.
  return hash == kStreamingSignedPayload || hash == kStreamingUnsignedTrailerPayload;
}

bool HasSignedChunks(const http::Request& request) {
  return request.headers.Get("X-Amz-Content-Sha256") == kStreamingSignedPayload;
}

DecodedBody DecodeChunkedIfNeeded(const http::Request& request,
                                  std::optional<auth::SigningContext> seed) {
  DecodedBody out;
  if (!IsStreamingPayload(request)) {
    out.payload_hash = std::string(request.headers.Get("X-Amz-Content-Sha256"));
    out.content_length = request.content_length;
    // A zero length leaves body null, so nothing is sent. An unknown length (-1) still forwards
    // the body.
    if (request.body != nullptr && request.content_length != 0) {
      out.body = BorrowBody(*request.body);
    }
    return out;
  }
  out.chunked = true;
  // The upstream receives decoded bytes, not the aws-chunked framing the streaming value
  // describes, so the forwarded request announces UNSIGNED-PAYLOAD.
  out.payload_hash = "UNSIGNED-PAYLOAD";
  out.content_length = DecodedContentLength(request);
  // Chunk signatures are checked only where they exist; an unsigned stream has none to check.
  if (!HasSignedChunks(request)) seed.reset();
  // Only a declared decoded length of 0 skips the decoder. An unknown length (-1) still decodes,
  // as the undeclared and unparsable test cases show.
  if (request.body != nullptr && out.content_length != 0) {
    out.body = std::make_unique<DecodedChunkedBody>(*request.body, std::move(seed));
  }
  return out;
}

std::unique_ptr<http::BodyReader> BorrowBody(http::BodyReader& source) {
  return std::make_unique<BorrowedBody>(source);
}

void PrepareForwardedHeaders(http::Headers& headers, bool chunked) {
  if (!chunked) return;
  // The forwarded body is already decoded, so its length header no longer applies.
  headers.Del("X-Amz-Decoded-Content-Length");
  if (headers.Has("X-Amz-Trailer")) {
    // The checksum that the algorithm header announces travels in the trailer, which is not
    // forwarded; an upstream that is told of an algorithm but given no checksum refuses the upload.
    headers.Del("X-Amz-Trailer");
    headers.Del("X-Amz-Sdk-Checksum-Algorithm");
  }
  StripAWSChunkedEncoding(headers);
}

void StripAWSChunkedEncoding(http::Headers& headers) {
  if (!headers.Has("Content-Encoding")) return;
  std::string kept;
  // Matching here is exact and case-sensitive, unlike EnsureAWSChunkedEncoding's EqualFold, so
  // "AWS-CHUNKED" survives. Kept items are rejoined with a bare comma: "aws-chunked,gzip , br"
  // becomes "gzip,br".
  for (std::string_view item : SplitItems(headers.Get("Content-Encoding"))) {
    if (item.empty() || item == "aws-chunked") continue;
    if (!kept.empty()) kept.push_back(',');
    kept.append(item);
  }
  // The header is removed rather than left with an empty value.
  if (kept.empty()) {
    headers.Del("Content-Encoding");
  } else {
    headers.Set("Content-Encoding", std::move(kept));
  }
}

void EnsureAWSChunkedEncoding(http::Headers& headers) {
  const std::string current(headers.Get("Content-Encoding"));
  // An absent or empty header becomes just "aws-chunked".
  if (current.empty()) {
    headers.Set("Content-Encoding", "aws-chunked");
    return;
  }
  for (std::string_view item : SplitItems(current)) {
    // A case-insensitive match, so an existing "AWS-CHUNKED" is not doubled. Otherwise the token
    // is put in front and the old value is kept verbatim: "gzip" becomes "aws-chunked,gzip".
    if (http::EqualFold(item, "aws-chunked")) return;
  }
  headers.Set("Content-Encoding", "aws-chunked," + current);
}

}  // namespace kav::proxy
