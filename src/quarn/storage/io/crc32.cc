#include "quarn/storage/io/crc32.h"

#include <zlib.h>

#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn::storage {
namespace {

// zlib over any length: it takes at most UINT_MAX bytes a call.
uint32_t ZlibCrc32(uint32_t crc, const unsigned char* p, size_t n) {
  while (n > 0) {
    const auto step = static_cast<uInt>(n < UINT_MAX ? n : UINT_MAX);
    crc = static_cast<uint32_t>(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

#if defined(__x86_64__)

#define KAV_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

KAV_CRC_TARGET inline __m128i Load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folds the 128 bits of `x` forward by the distance `k` stands for, onto `next`.
KAV_CRC_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Folding with carry-less multiplication over the bit-reflected polynomial 0xEDB88320 (Intel's
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"): four 128-bit lanes fold 64
// bytes a step, are folded into one, then reduced to 64 and, by Barrett reduction, to 32 bits.
// `crc` is the register as the algorithm keeps it (inverted); `n` >= 64 and a multiple of 16.
KAV_CRC_TARGET uint32_t FoldCrc32(uint32_t crc, const unsigned char* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16);
  __m128i x3 = Load(p + 32);
  __m128i x4 = Load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = Fold(x1, k1k2, Load(p));
    x2 = Fold(x2, k1k2, Load(p + 16));
    x3 = Fold(x3, k1k2, Load(p + 32));
    x4 = Fold(x4, k1k2, Load(p + 48));
    p += 64;
    n -= 64;
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  while (n >= 16) {
    x1 = Fold(x1, k3k4, Load(p));
    p += 16;
    n -= 16;
  }

  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5k0, 0x00), x2b);

  // Barrett reduction to 32 bits.
  __m128i t = _mm_and_si128(x1, mask32);
  t = _mm_clmulepi64_si128(t, poly, 0x10);
  t = _mm_and_si128(t, mask32);
  t = _mm_clmulepi64_si128(t, poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef KAV_CRC_TARGET

bool HasFolding() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, std::span<const char> data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
#if defined(__x86_64__)
  if (n >= 64 && HasFolding()) {
    const size_t folded = n & ~static_cast<size_t>(15);
    crc = ~FoldCrc32(~crc, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return ZlibCrc32(crc, p, n);
}

}  // namespace quarn::storage
