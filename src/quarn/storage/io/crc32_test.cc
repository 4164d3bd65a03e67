/*
 * Checks Crc32 against zlib's crc32 as the reference, bit for bit, over every length up to 300 and
 * some large ones with four start values, and again when one value is fed in pieces.
 */
#include "quarn/storage/io/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace quarn::storage {
namespace {

uint32_t Zlib(uint32_t crc, const std::string& bytes) {
  // Lengths here stay at or below 1 MiB, so the cast to zlib's uInt keeps every size intact.
  return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()),
                                     static_cast<uInt>(bytes.size())));
}

// Every length around the folding's block sizes, and large ones, with seeds of either kind: the
// result is zlib's, bit for bit.
TEST(Crc32, EqualsZlibForEveryLengthAndStartValue) {
  // A fixed seed makes the random buffer, and so any failing case, the same on every run.
  std::mt19937_64 rng(3);
  std::string bytes(1 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Lengths on either side of 4096 and 65536 and a full MiB, beside every small length.
  for (size_t n : {1000, 4095, 4096, 4097, 65536, 65537, 1 << 20}) lengths.push_back(n);
  for (uint32_t start : {0u, 1u, 0xffffffffu, 0x12345678u}) {
    for (size_t n : lengths) {
      for (size_t offset : {0, 1, 7}) {
        // Only offset 0 fits the 1 MiB length; offsets 1 and 7 would run past the buffer and are
        // skipped.
        if (offset + n > bytes.size()) continue;
        const std::string piece = bytes.substr(offset, n);
        ASSERT_EQ(Crc32(start, piece), Zlib(start, piece))
            << "length " << n << " offset " << offset << " start " << start;
      }
    }
  }
}

TEST(Crc32, ContinuesAcrossPiecesAsZlibDoes) {
  const std::string value(100000, 'x');
  uint32_t crc = 0;
  for (size_t at = 0; at < value.size(); at += 777) {
    // 777 does not divide 100000: after 128 whole pieces the last piece is the remaining 544
    // bytes, which substr clamps to the end.
    crc = Crc32(crc, std::string_view(value).substr(at, 777));
  }
  EXPECT_EQ(crc, Zlib(0, value));
  EXPECT_EQ(Crc32(0, std::string_view("123456789")), 0xCBF43926u);  // the standard check value
}

}  // namespace
}  // namespace quarn::storage
