// Decodes an aws-chunked upload body back into the object's bytes.
//
// The wire form is a series of chunks, each "<hex size>[;extensions]\r\n<data>\r\n", ended by a
// chunk of size 0. Chunk headers are at most kMaxChunkHeaderLen bytes; anything after the final
// chunk's header line (trailing headers) is left unread, so a trailer is dropped with it.
//
// Two modes:
// - Streaming: chunk extensions are ignored and data flows through as it arrives (unsigned
//   streaming payloads, whose trailer carries no signature the gateway could check).
// - Verified: every chunk must carry the "chunk-signature" that continues the request's signature
//   chain. A chunk's data is held back until its signature has been checked, so nothing of a chunk
//   that fails, or of anything after it, is ever handed on; a failure is an AuthError with
//   signature-mismatch semantics. Chunks larger than kMaxVerifiedChunk are refused, which bounds the
//   memory held per upload.
//
// Not thread-safe: one task reads an upload. Borrows the source body, which must outlive the
// reader. Reads block as the source's do. After an error every further read returns that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/chunk_signature.h"
#include "base/error.h"
#include "base/stream.h"
#include "proxy/buffered_body_reader.h"

namespace kav::proxy {

class AwsChunkedReader final : public kav::Reader {
 public:
  static constexpr size_t kMaxChunkHeaderLen = 256;
  static constexpr int64_t kMaxVerifiedChunk = int64_t{16} << 20;

  // Streaming mode.
  explicit AwsChunkedReader(kav::Reader& source);
  // Verified mode, following `chain` from the request's seed signature.
  AwsChunkedReader(kav::Reader& source, auth::ChunkSignatureChain chain);

  Result<size_t> Read(std::span<char> out) override;

 private:
  Result<size_t> ReadStreaming(std::span<char> out);
  Result<size_t> ReadVerified(std::span<char> out);
  // Reads the next chunk header: sets remaining_ (or done_) and claimed_signature_.
  Result<void> ReadChunkHeader();
  Result<std::string> ReadHeaderLine();
  Result<void> ReadChunkTrailer();
  // Reads the whole current chunk into held_ and checks its signature.
  Result<void> HoldVerifiedChunk();
  Result<void> VerifyChunk(std::string_view data_sha256_hex);
  Result<size_t> Failed(Error err);

  BufferedBodyReader reader_;
  std::optional<auth::ChunkSignatureChain> chain_;  // set in verified mode
  int64_t remaining_ = 0;                           // bytes left in the current chunk
  bool done_ = false;                               // the final chunk was seen
  std::string claimed_signature_;                   // of the current chunk
  std::vector<char> held_;                          // verified mode: the current chunk's data
  size_t held_pos_ = 0;
  std::optional<Error> error_;  // sticky
};

}  // namespace kav::proxy
