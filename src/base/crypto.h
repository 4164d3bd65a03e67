// Hashing, HMAC, hex, strict Base64 and constant-time comparison on OpenSSL 3.
//
// Free functions and one small hasher, shared by the gateway's request signing and checking, the
// cache library's cluster secrets (RPC token, gossip frame key) and the encodings of stored and
// listed records. All functions are thread-safe and never block. The SHA-256 and HMAC
// implementations are fetched from OpenSSL once per process, and each thread reuses digest and
// HMAC contexts of its own (made on its first call), so a digest costs no lookup and no
// allocation. Digests are returned by value.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kav {

// A SHA-256 or HMAC-SHA-256 output.
using Digest = std::array<uint8_t, 32>;

// Bytes of a text, without copying.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// SHA-256 of `data`.
Digest Sha256(std::span<const uint8_t> data);
inline Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

// SHA-256 of `data` as 64 lower-case hex characters.
std::string HashSHA256(std::string_view data);

// HMAC-SHA-256 of `data` under `key`.
Digest HmacSHA256(std::span<const uint8_t> key, std::string_view data);
inline Digest HmacSHA256(std::string_view key, std::string_view data) {
  return HmacSHA256(AsBytes(key), data);
}

// Lower-case hex, two characters per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
// HexEncode, appended to `out`.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// Decodes hex of either letter case; an odd length or a non-hex character is an error.
Result<std::vector<uint8_t>> HexDecode(std::string_view hex);

// Standard Base64 (RFC 4648 alphabet with "=" padding): the one encoding DecodeBase64Strict accepts.
std::string EncodeBase64(std::string_view bytes);

// Decodes standard Base64 (RFC 4648 alphabet with "=" padding) strictly: the length must be a
// multiple of four, padding may only close the text, no other character (whitespace included) is
// accepted, and the bits that padding leaves over must be zero, so every byte string has exactly one
// accepted encoding. Errors name the offset of the first bad character.
Result<std::string> DecodeBase64Strict(std::string_view text);

// True when `a` and `b` have equal length and equal bytes. The bytes are compared without an early
// exit, so the time taken does not tell where they first differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// An incremental SHA-256, for data that arrives in pieces (upload chunks).
// Not thread-safe; one owner feeds it. Move-only.
class Sha256Hasher {
 public:
  Sha256Hasher();

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // The digest of everything fed since construction or the last Finish; the hasher starts over.
  Digest Finish();
  // Finish() as 64 lower-case hex characters.
  std::string FinishHex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace kav
