/*
 * Wraps OpenSSL for the SHA-256 and HMAC-SHA-256 digests that signing needs, and adds hex and
 * strict base64 decoding, hex encoding and a constant-time comparison. Digest failures abort
 * through CheckOpenSsl instead of returning errors, so every digest function returns a plain
 * Digest; the decoders return a Result naming the offset of the first bad character. Sha256Hasher
 * keeps one digest context that Finish resets, so one hasher can hash input after input.
 */
#include "auth/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kav::auth {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Both cases are accepted, so decoding takes upper- or lower-case hex, while HexEncode always
// writes lower case.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the standard alphabet; '-', '_' and '=' give -1 here, and padding is handled by the caller.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// OpenSSL's digest calls fail only when the library itself is broken (no SHA-256 provider, out of
// memory); there is no sane way to go on signing then.
void CheckOpenSsl(int ok, const char* what) {
  if (ok != 1) {
    fmt::print(stderr, "fatal: OpenSSL {} failed\n", what);
    std::abort();
  }
}

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  CheckOpenSsl(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr),
               "SHA-256");
  return out;
}

std::string HashSHA256(std::string_view data) { return HexEncode(Sha256(data)); }

Digest HmacSHA256(std::span<const uint8_t> key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // HMAC() with an empty key still needs a non-null pointer.
  static constexpr uint8_t kEmpty = 0;
  const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  const unsigned char* ok =
      HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  CheckOpenSsl(ok != nullptr ? 1 : 0, "HMAC-SHA-256");
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte becomes two characters, high nibble first: 0x3c gives "3c".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  // An odd length is refused before any character is read, so "abc" fails with a count, not an
  // offset.
  if (hex.size() % 2 != 0) return Fail(fmt::format("odd length hex string ({} characters)", hex.size()));
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexNibble(hex[2 * i]);
    const int lo = HexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The offset is that of the first bad character of the pair: for "0g", it is 1.
      return Fail(fmt::format("invalid hex character at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> DecodeBase64Strict(std::string_view text) {
  auto illegal = [](size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  // A length that is not a multiple of four is reported at the start of the incomplete last block:
  // 10 characters give byte 8. Empty text passes and decodes to nothing.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t block = 0; block < text.size(); block += 4) {
    const bool last = block + 4 == text.size();
    uint32_t bits = 0;
    int padding = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[block + i];
      // Padding is taken only in the third and fourth places of the last block; it still shifts,
      // so the data bits stay at the top of the 24.
      if (c == '=' && last && i >= 2) {
        ++padding;
        bits <<= 6;
        continue;
      }
      // A data character after padding, or padding anywhere but the last two places, is refused.
      if (padding > 0) return illegal(block + i);
      const int v = Base64Value(c);
      if (v < 0) return illegal(block + i);
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    // With padding, the bits below the last data byte must be zero (one canonical encoding).
    if ((padding == 1 && (bits & 0xff) != 0) || (padding == 2 && (bits & 0xffff) != 0)) {
      // Points at the last data character, whose unused low bits were not zero: "QR==" fails at
      // byte 1.
      return illegal(block + 4 - padding - 1);
    }
    // The first byte is always kept; one '=' drops the third byte, two drop the second as well.
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty pair is equal without calling CRYPTO_memcmp; only a size difference returns early,
  // equal sizes compare every byte.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Sha256Hasher::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  // A failed allocation aborts here, so Update and Finish never see a null context.
  CheckOpenSsl(ctx_ != nullptr ? 1 : 0, "digest context allocation");
  CheckOpenSsl(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), "SHA-256 init");
}

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  CheckOpenSsl(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "SHA-256 update");
}

Digest Sha256Hasher::Finish() {
  Digest out{};
  unsigned int len = 0;
  CheckOpenSsl(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len), "SHA-256 final");
  // Re-initialising after the final step lets the same hasher start a new digest right away.
  CheckOpenSsl(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), "SHA-256 init");
  return out;
}

std::string Sha256Hasher::FinishHex() { return HexEncode(Finish()); }

}  // namespace kav::auth
