#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kav {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The SHA-256 implementation, fetched from the provider once: EVP_sha256() would make OpenSSL 3
// look it up again on every digest initialisation, which costs more than hashing a short text.
const EVP_MD* Sha256Md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  CheckOpenSsl(md != nullptr ? 1 : 0, "SHA-256 fetch");
  return md.get();
}

// An HMAC context already bound to SHA-256, never keyed; every thread copies it once.
const EVP_MAC_CTX* PreparedHmac() {
  static const MacCtxPtr prepared = [] {
    const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    CheckOpenSsl(mac != nullptr ? 1 : 0, "HMAC fetch");
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    CheckOpenSsl(ctx != nullptr ? 1 : 0, "HMAC context allocation");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    CheckOpenSsl(EVP_MAC_CTX_set_params(ctx.get(), params), "HMAC digest selection");
    return ctx;
  }();
  return prepared.get();
}

// The calling thread's own contexts, made on its first digest and reused (re-initialised, never
// shared) by every later one. A context keeps the last HMAC key until the next call re-keys it.
struct ThreadContexts {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  MacCtxPtr hmac{EVP_MAC_CTX_dup(PreparedHmac())};

  ThreadContexts() {
    CheckOpenSsl(md != nullptr ? 1 : 0, "digest context allocation");
    CheckOpenSsl(hmac != nullptr ? 1 : 0, "HMAC context copy");
  }
};

ThreadContexts& Contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  EVP_MD_CTX* ctx = Contexts().md.get();
  Digest out{};
  unsigned int len = 0;
  CheckOpenSsl(EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr), "SHA-256 init");
  CheckOpenSsl(EVP_DigestUpdate(ctx, data.data(), data.size()), "SHA-256 update");
  CheckOpenSsl(EVP_DigestFinal_ex(ctx, out.data(), &len), "SHA-256 final");
  return out;
}

std::string HashSHA256(std::string_view data) { return HexEncode(Sha256(data)); }

Digest HmacSHA256(std::span<const uint8_t> key, std::string_view data) {
  EVP_MAC_CTX* ctx = Contexts().hmac.get();
  Digest out{};
  size_t len = 0;
  // A null key would make the context reuse the previous call's key: an empty key still needs a
  // pointer.
  static constexpr uint8_t kEmpty = 0;
  const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  CheckOpenSsl(EVP_MAC_init(ctx, key_ptr, key.size(), nullptr), "HMAC-SHA-256 init");
  CheckOpenSsl(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
               "HMAC-SHA-256 update");
  CheckOpenSsl(EVP_MAC_final(ctx, out.data(), &len, out.size()), "HMAC-SHA-256 final");
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[at + 2 * i] = kHexDigits[bytes[i] >> 4];
    out[at + 2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
}

Result<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(fmt::format("odd length hex string ({} characters)", hex.size()));
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexNibble(hex[2 * i]);
    const int lo = HexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(fmt::format("invalid hex character at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> DecodeBase64Strict(std::string_view text) {
  auto illegal = [](size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t block = 0; block < text.size(); block += 4) {
    const bool last = block + 4 == text.size();
    uint32_t bits = 0;
    int padding = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[block + i];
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
      return illegal(block + 4 - padding - 1);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Sha256Hasher::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  CheckOpenSsl(ctx_ != nullptr ? 1 : 0, "digest context allocation");
  CheckOpenSsl(EVP_DigestInit_ex2(ctx_.get(), Sha256Md(), nullptr), "SHA-256 init");
}

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  CheckOpenSsl(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "SHA-256 update");
}

Digest Sha256Hasher::Finish() {
  Digest out{};
  unsigned int len = 0;
  CheckOpenSsl(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len), "SHA-256 final");
  CheckOpenSsl(EVP_DigestInit_ex2(ctx_.get(), Sha256Md(), nullptr), "SHA-256 init");
  return out;
}

std::string Sha256Hasher::FinishHex() { return HexEncode(Finish()); }

}  // namespace kav
