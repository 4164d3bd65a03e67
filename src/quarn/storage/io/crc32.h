// CRC-32 (IEEE 802.3, the one zlib's crc32() computes) of stored values, as fast as the processor
// allows: carry-less multiplication folds 64 bytes a step where PCLMULQDQ and SSE4.1 exist (about
// ten times zlib's table-driven speed), zlib's own code elsewhere and for short tails.
//
// Crc32(crc, data) continues `crc` (0 to start) over `data`, exactly as zlib's crc32(crc, data,
// size) does, so values written before and after stay comparable. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <span>

namespace quarn::storage {

uint32_t Crc32(uint32_t crc, std::span<const char> data);

}  // namespace quarn::storage
