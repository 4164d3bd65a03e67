// The signature chain of aws-chunked uploads ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD"): each chunk is
// signed over the previous chunk's signature (the first over the request's seed signature), the
// request timestamp and scope, and the SHA-256 of the chunk's data; the last chunk is empty.
#pragma once

#include <string>
#include <string_view>

#include "auth/request_validator.h"
#include "auth/sigv4.h"

namespace kav::auth {

inline constexpr std::string_view kChunkAlgorithm = "AWS4-HMAC-SHA256-PAYLOAD";

// "AWS4-HMAC-SHA256-PAYLOAD\n" timestamp "\n" scope "\n" previous signature "\n" hash of the empty
// string "\n" `chunk_sha256_hex`.
std::string BuildChunkStringToSign(std::string_view timestamp, std::string_view scope,
                                   std::string_view previous_signature,
                                   std::string_view chunk_sha256_hex);

// The lower-case hex signature of one chunk.
std::string ComputeChunkSignature(const SigningKey& key, std::string_view timestamp,
                                  std::string_view scope, std::string_view previous_signature,
                                  std::string_view chunk_sha256_hex);

// Follows the chain of one upload, chunk by chunk. Not thread-safe: the task that reads the upload
// owns it. Holds a signing key: never log it.
class ChunkSignatureChain {
 public:
  // Starts from a validated request's signing context; its signature is the seed.
  explicit ChunkSignatureChain(SigningContext seed);

  // The signature the next chunk must carry, given the SHA-256 (hex) of its data; the chain moves
  // on to that chunk.
  std::string Next(std::string_view chunk_sha256_hex);

  // Whether `claimed` is the next chunk's signature (compared in constant time). The chain moves on
  // only when it is, so a refused chunk leaves it where it was.
  bool Verify(std::string_view chunk_sha256_hex, std::string_view claimed);

 private:
  SigningContext context_;  // signature: that of the last chunk accepted (the seed at first)
};

}  // namespace kav::auth
