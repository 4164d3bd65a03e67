/*
 * Encodes and decodes the two fixed binary records of a segment file, the per-entry header and the
 * closing footer, with every integer in big-endian order. The builders write raw bytes for the
 * writer. The decoders check those bytes and report either a value, ErrEndOfData or a described
 * error. ReadValueHeaderAt joins one positioned read to DecodeValueHeader, so callers such as the
 * iterator never handle raw header bytes.
 */
#include "quarn/storage/segment/segment_format.h"

#include <algorithm>
#include <cstring>

#include "quarn/storage/io/file_system.h"

namespace quarn::storage {
namespace {

constexpr std::string_view kFooterMagic = "SEGEOF";

// Writes the most significant byte first: for a uint32_t of 0x01020304 the four bytes are 01 02 03
// 04. Narrower types are widened to 64 bits before shifting.
template <typename T>
void PutBigEndian(char* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * (sizeof(T) - 1 - i)));
  }
}

// Reverses PutBigEndian by shifting each byte in from the right, so 01 02 03 04 reads back as
// 0x01020304.
template <typename T>
T GetBigEndian(const char* in) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return static_cast<T>(value);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const kav::Error& ErrEndOfData() {
  static const kav::Error err("EOF");
  return err;
}

std::string BuildValueHeader(std::string_view key, int64_t value_length, uint32_t checksum,
                             uint16_t header_version) {
  std::string out(static_cast<size_t>(kValueHeaderSize) + key.size(), '\0');
  PutBigEndian<uint64_t>(out.data(), static_cast<uint64_t>(value_length));
  PutBigEndian<uint32_t>(out.data() + 8, static_cast<uint32_t>(key.size()));
  PutBigEndian<uint32_t>(out.data() + 12, checksum);
  PutBigEndian<uint16_t>(out.data() + 16, header_version);
  std::memcpy(out.data() + kValueHeaderSize, key.data(), key.size());
  return out;
}

kav::Result<ValueHeader> DecodeValueHeader(std::span<const char, kValueHeaderSize> bytes) {
  // This test comes before every field check, so the zeroed tail of a pre-extended open file reads
  // as the end of the data rather than as a corrupt entry.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) {
    return kav::Fail(ErrEndOfData());
  }
  ValueHeader h;
  // A stored length with its top bit set becomes negative here, and the value-length check below
  // rejects it.
  h.value_length = static_cast<int64_t>(GetBigEndian<uint64_t>(bytes.data()));
  h.key_length = GetBigEndian<uint32_t>(bytes.data() + 8);
  h.checksum = GetBigEndian<uint32_t>(bytes.data() + 12);
  h.version = GetBigEndian<uint16_t>(bytes.data() + 16);
  if (h.key_length == 0) return kav::Fail("invalid key length in header");
  if (h.value_length <= 0) return kav::Fail("invalid value length in header");
  if (h.version == 0 || h.version > kCurrentValueHeaderVersion) {
    return kav::Fail("invalid header version");
  }
  // Offset of the value from the start of the entry, for example 18 + 3 = 21 for a three-byte key.
  h.header_size = kValueHeaderSize + static_cast<int64_t>(h.key_length);
  return h;
}

kav::Result<ValueHeader> ReadValueHeaderAt(FileSystem& fs, int fd, int64_t offset) {
  std::array<char, kValueHeaderSize> bytes;
  KAV_ASSIGN_OR_RETURN(size_t got, fs.ReadAt(fd, bytes, offset));
  // A short read means the file ends inside the header, and that counts as the end of the data,
  // not as an error.
  if (got < bytes.size()) return kav::Fail(ErrEndOfData());
  return DecodeValueHeader(bytes);
}

SegmentFooterBytes BuildSegmentFooterWithVersion(int version, uint32_t entry_count,
                                                 int64_t data_bytes) {
  SegmentFooterBytes out{};
  std::memcpy(out.data(), kFooterMagic.data(), kFooterMagic.size());
  // Only two decimal digits fit in the footer. Version 7 is written as '0' '7', and any
  // out-of-range value is written as "00".
  if (version < 0 || version > 99) version = 0;
  out[6] = static_cast<char>('0' + version / 10);
  out[7] = static_cast<char>('0' + version % 10);
  PutBigEndian<uint32_t>(out.data() + 8, entry_count);
  PutBigEndian<uint64_t>(out.data() + 12, static_cast<uint64_t>(data_bytes));
  return out;
}

std::optional<SegmentFooter> ParseSegmentFooter(std::span<const char> bytes) {
  if (bytes.size() < static_cast<size_t>(kSegmentFooterSize)) return std::nullopt;
  if (std::string_view(bytes.data(), kFooterMagic.size()) != kFooterMagic) return std::nullopt;
  // Non-digit bytes are rejected before the arithmetic below, so the parsed version always lies in
  // 0..99.
  if (!IsDigit(bytes[6]) || !IsDigit(bytes[7])) return std::nullopt;
  SegmentFooter footer;
  footer.version = 10 * (bytes[6] - '0') + (bytes[7] - '0');
  footer.entry_count = GetBigEndian<uint32_t>(bytes.data() + 8);
  footer.data_bytes = static_cast<int64_t>(GetBigEndian<uint64_t>(bytes.data() + 12));
  return footer;
}

}  // namespace quarn::storage
