/*
 * Decodes an aws-chunked body pulled from a buffered source, either passing each chunk's data
 * through as it arrives or, when a signature chain is given, holding a whole chunk back until its
 * signature checks out. Read picks the mode. Both modes share ReadChunkHeader, which sets
 * remaining_, done_ and claimed_signature_, and ReadChunkTrailer, which consumes the CRLF after
 * the data. Any failure is stored in error_ through Failed, so every later Read returns it again;
 * in verified mode this is also what keeps a partly filled or rejected held_ from being copied
 * out.
 */
#include "proxy/aws_chunked_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "auth/errors.h"
#include "auth/sigv4.h"
#include "base/crypto.h"
#include "base/quote.h"
#include "proxy/map_auth_error.h"

namespace kav::proxy {
namespace {

// A signed hexadecimal 64-bit integer, the whole text.
Result<int64_t> ParseHexSize(std::string_view text) {
  // Copied so the digits end in a NUL for strspn, strlen and strtoll. The check rejects empty
  // text, a lone sign, blanks and a "0x" prefix, all of which strtoll alone would let through; "A"
  // parses as 10, and "zz" fails with "invalid syntax".
  const std::string owned(text);
  const char* digits = owned.c_str();
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits == '\0' || std::strspn(digits, "0123456789abcdefABCDEF") != std::strlen(digits)) {
    return Fail("invalid syntax");
  }
  // errno is cleared first so that only this call's overflow is seen; a positive value such as
  // 8000000000000000 reports out of range.
  errno = 0;
  const long long value = std::strtoll(owned.c_str(), nullptr, 16);
  if (errno == ERANGE) return Fail("value out of range");
  return static_cast<int64_t>(value);
}

// The value of the "chunk-signature" extension among ";"-separated extensions, or "".
std::string_view ChunkSignatureOf(std::string_view extensions) {
  static constexpr std::string_view kName = "chunk-signature=";
  // Each item is trimmed before matching, and the first item with the name wins:
  // "chunk-signature=aa" gives "aa". With no such item the result is empty, which verified mode
  // refuses.
  while (!extensions.empty()) {
    const size_t semi = extensions.find(';');
    const std::string_view item = auth::TrimHeaderValue(extensions.substr(0, semi));
    if (item.starts_with(kName)) return item.substr(kName.size());
    if (semi == std::string_view::npos) break;
    extensions.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

AwsChunkedReader::AwsChunkedReader(kav::Reader& source) : reader_(source) {}

AwsChunkedReader::AwsChunkedReader(kav::Reader& source, auth::ChunkSignatureChain chain)
    : reader_(source), chain_(std::move(chain)) {}

Result<size_t> AwsChunkedReader::Failed(Error err) {
  error_ = err;
  return Fail(std::move(err));
}

Result<size_t> AwsChunkedReader::Read(std::span<char> out) {
  // The sticky error is checked first, so a failed reader never reports a clean end.
  if (error_) return Fail(*error_);
  // An empty buffer returns 0 without touching the source.
  if (out.empty()) return size_t{0};
  return chain_ ? ReadVerified(out) : ReadStreaming(out);
}

Result<size_t> AwsChunkedReader::ReadStreaming(std::span<char> out) {
  if (done_) return size_t{0};
  // remaining_ of zero means the previous chunk's data and CRLF are consumed, so a header comes
  // next; a size-zero header sets done_ and ends the body.
  if (remaining_ == 0) {
    if (auto header = ReadChunkHeader(); !header) return Failed(header.error());
    if (done_) return size_t{0};
  }
  // Reads at most the rest of the current chunk, so one call never crosses into the next header:
  // with 5 bytes left and a 3-byte buffer, 3 are read.
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(out.size())));
  Result<size_t> n = reader_.Read(out.first(want));
  if (!n) return Failed(n.error());
  if (*n == 0) return Failed(Error("reading chunk data: unexpected end of body"));
  remaining_ -= static_cast<int64_t>(*n);
  if (remaining_ == 0) {
    // The bytes already read are handed on; a bad chunk end is reported by the next read.
    if (auto trailer = ReadChunkTrailer(); !trailer) error_ = trailer.error();
  }
  return *n;
}

Result<size_t> AwsChunkedReader::ReadVerified(std::span<char> out) {
  // A new chunk is read only once every held byte has been copied out.
  if (held_pos_ == held_.size()) {
    if (done_) return size_t{0};
    if (auto header = ReadChunkHeader(); !header) return Failed(header.error());
    // done_ is already set here, but a failed check stores a sticky error, so later reads return
    // that error rather than 0.
    if (done_) {
      // The final, empty chunk closes the chain and must be signed too.
      if (auto verified = VerifyChunk(HashSHA256("")); !verified) return Failed(verified.error());
      return size_t{0};
    }
    if (auto held = HoldVerifiedChunk(); !held) return Failed(held.error());
  }
  const size_t n = std::min(out.size(), held_.size() - held_pos_);
  std::memcpy(out.data(), held_.data() + held_pos_, n);
  held_pos_ += n;
  return n;
}

Result<void> AwsChunkedReader::HoldVerifiedChunk() {
  // Checked before resize so an oversized claim allocates nothing: 0x1000001 (16 MiB + 1) is
  // refused.
  if (remaining_ > kMaxVerifiedChunk) {
    return Fail(fmt::format("chunk of {} bytes exceeds the largest verifiable chunk ({} bytes)",
                            remaining_, kMaxVerifiedChunk));
  }
  held_.resize(static_cast<size_t>(remaining_));
  held_pos_ = 0;
  size_t filled = 0;
  // While this loop runs, held_ is full size and held_pos_ is 0; if a read fails, the sticky error
  // keeps ReadVerified from copying the unfilled bytes.
  while (filled < held_.size()) {
    KAV_ASSIGN_OR_RETURN(size_t n, reader_.Read(std::span<char>(held_).subspan(filled)));
    if (n == 0) return Fail("reading chunk data: unexpected end of body");
    filled += n;
  }
  remaining_ = 0;
  KAV_RETURN_IF_ERROR(ReadChunkTrailer());
  // The CRLF is consumed before the check, so on success the source stands at the next header.
  return VerifyChunk(HashSHA256(std::string_view(held_.data(), held_.size())));
}

Result<void> AwsChunkedReader::VerifyChunk(std::string_view data_sha256_hex) {
  // A missing signature fails without consulting the chain. Clearing held_ leaves nothing to copy
  // out, even apart from the sticky error.
  if (claimed_signature_.empty() || !chain_->Verify(data_sha256_hex, claimed_signature_)) {
    held_.clear();
    held_pos_ = 0;
    return Fail(MapAuthError(Wrap(auth::ErrSignatureMismatch(), "invalid chunk signature")));
  }
  return {};
}

Result<void> AwsChunkedReader::ReadChunkHeader() {
  Result<std::string> line = ReadHeaderLine();
  if (!line) return Fail(Wrap(line.error(), "reading chunk header"));
  std::string_view text = *line;
  std::string_view extensions;
  // Only the first ';' splits the line; the size part is trimmed, so " 2 " parses as 2.
  if (const size_t semi = text.find(';'); semi != std::string_view::npos) {
    extensions = text.substr(semi + 1);
    text = text.substr(0, semi);
  }
  text = auth::TrimHeaderValue(text);
  Result<int64_t> size = ParseHexSize(text);
  if (!size) return Fail(Wrap(size.error(), "parsing chunk size " + Quote(text)));
  // Stored in both modes and empty when the header carries no signature; streaming never reads it.
  claimed_signature_ = std::string(ChunkSignatureOf(extensions));
  // A size of zero, or one that parses as negative, ends the body; anything after this header line
  // stays unread in the source.
  if (*size <= 0) {
    done_ = true;
    remaining_ = 0;
  } else {
    remaining_ = *size;
  }
  return {};
}

Result<std::string> AwsChunkedReader::ReadHeaderLine() {
  std::string line;
  for (;;) {
    KAV_ASSIGN_OR_RETURN(std::optional<char> byte, reader_.ReadByte());
    if (!byte) return Fail("unexpected end of body");
    if (*byte == '\n') break;
    // The limit counts every byte before '\n', a '\r' included: 256 bytes then '\n' pass, while
    // 256 bytes then "\r\n" fail on the '\r'.
    if (line.size() == kMaxChunkHeaderLen) {
      return Fail(fmt::format("chunk header exceeds maximum length ({} bytes)", kMaxChunkHeaderLen));
    }
    line.push_back(*byte);
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<void> AwsChunkedReader::ReadChunkTrailer() {
  char crlf[2];
  for (char& c : crlf) {
    Result<std::optional<char>> byte = reader_.ReadByte();
    if (!byte) return Fail(Wrap(byte.error(), "reading chunk trailer"));
    if (!*byte) return Fail("reading chunk trailer: unexpected end of body");
    c = **byte;
  }
  // Unlike the header line, the end of the data must be exactly CR LF; "XY" fails.
  if (crlf[0] != '\r' || crlf[1] != '\n') {
    return Fail("invalid chunk trailer: expected CRLF, got " + Quote(std::string_view(crlf, 2)));
  }
  return {};
}

}  // namespace kav::proxy
