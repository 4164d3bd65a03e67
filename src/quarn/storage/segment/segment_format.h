// The byte format of segment files.
//
// A segment file has no file header: entries start at offset 0 and follow each other without gaps.
// Entry at offset o (all integers big-endian):
//   o+0  .. o+7    value length   u64, > 0 as a signed number
//   o+8  .. o+11   key length     u32, > 0
//   o+12 .. o+15   checksum       u32, CRC-32 (IEEE) of the value, 0 = not recorded
//   o+16 .. o+17   header version u16, always 1
//   o+18 ..        key (key-length bytes), then the value (value-length bytes)
// An open file is extended to its full size when created, so an all-zero header marks the end of
// its data. A finalised file is its data followed by a 20-byte footer:
//   0..5 "SEGEOF", 6..7 the version as two ASCII digits, 8..11 entry count u32,
//   12..19 data bytes u64 (the sum of the value lengths).
// These functions are pure (or read with pread only) and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

inline constexpr int64_t kValueHeaderSize = 18;
inline constexpr int64_t kSegmentFooterSize = 20;
inline constexpr int kCurrentSegmentVersion = 1;
inline constexpr uint16_t kCurrentValueHeaderVersion = 1;

// The end of the entries: an all-zero header, too few bytes for a header, or the footer reached.
// Callers tell it apart from every other failure with kav::Is.
const kav::Error& ErrEndOfData();

// The fixed header followed by the key: 18 + key.size() bytes.
std::string BuildValueHeader(std::string_view key, int64_t value_length, uint32_t checksum,
                             uint16_t header_version);

struct ValueHeader {
  int64_t value_length = 0;
  int64_t header_size = 0;  // 18 + key length: the value starts at offset + header_size
  uint32_t key_length = 0;
  uint16_t version = 0;
  uint32_t checksum = 0;
};

// Decodes 18 header bytes. All zero: ErrEndOfData; otherwise checked in this order: key length 0
// ("invalid key length in header"), value length not above 0 ("invalid value length in header"),
// version 0 or above the current one ("invalid header version").
kav::Result<ValueHeader> DecodeValueHeader(std::span<const char, kValueHeaderSize> bytes);

// Reads and decodes the header at `offset` with one positioned read; fewer than 18 bytes left in
// the file is ErrEndOfData.
kav::Result<ValueHeader> ReadValueHeaderAt(FileSystem& fs, int fd, int64_t offset);

using SegmentFooterBytes = std::array<char, kSegmentFooterSize>;

// A version outside 0..99 is written as "00".
SegmentFooterBytes BuildSegmentFooterWithVersion(int version, uint32_t entry_count,
                                                 int64_t data_bytes);

struct SegmentFooter {
  int version = 0;
  uint32_t entry_count = 0;
  int64_t data_bytes = 0;
};

// Nothing when fewer than 20 bytes are given, the magic differs or a version byte is not an ASCII
// digit. The version is not compared with the current one.
std::optional<SegmentFooter> ParseSegmentFooter(std::span<const char> bytes);

}  // namespace quarn::storage
