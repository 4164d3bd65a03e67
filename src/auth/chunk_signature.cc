/*
 * Builds and checks the per-chunk signatures of a streamed upload: BuildChunkStringToSign lays out
 * the six lines, ComputeChunkSignature signs them with the request's key, and ChunkSignatureChain
 * keeps the last accepted signature in its SigningContext so each call links the next chunk to it.
 * Next and Verify must be called once per chunk, in upload order.
 */
#include "auth/chunk_signature.h"

#include <utility>

#include <fmt/format.h>

namespace kav::auth {

std::string BuildChunkStringToSign(std::string_view timestamp, std::string_view scope,
                                   std::string_view previous_signature,
                                   std::string_view chunk_sha256_hex) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kChunkAlgorithm, timestamp, scope, previous_signature,
                     kEmptyPayloadHash, chunk_sha256_hex);
}

std::string ComputeChunkSignature(const SigningKey& key, std::string_view timestamp,
                                  std::string_view scope, std::string_view previous_signature,
                                  std::string_view chunk_sha256_hex) {
  return SignatureHex(
      key, BuildChunkStringToSign(timestamp, scope, previous_signature, chunk_sha256_hex));
}

ChunkSignatureChain::ChunkSignatureChain(SigningContext seed) : context_(std::move(seed)) {}

std::string ChunkSignatureChain::Next(std::string_view chunk_sha256_hex) {
  context_.signature = ComputeChunkSignature(context_.key, context_.timestamp, context_.scope,
                                             context_.signature, chunk_sha256_hex);
  return context_.signature;
}

bool ChunkSignatureChain::Verify(std::string_view chunk_sha256_hex, std::string_view claimed) {
  std::string expected = ComputeChunkSignature(context_.key, context_.timestamp, context_.scope,
                                               context_.signature, chunk_sha256_hex);
  if (!ConstantTimeEquals(expected, claimed)) return false;
  // The value already computed for the comparison becomes the new link, so an accepted chunk costs
  // one signature, not two.
  context_.signature = std::move(expected);
  return true;
}

}  // namespace kav::auth
