/*
 * Pins the byte layout of entry headers and footers to fixed hex strings, and walks
 * DecodeValueHeader through each error it can return, in the order it checks them. It also checks
 * that a header read near the end of a real file reports end of data. Error results are compared
 * by message, and the all-zero case is also compared by identity with kav::Is.
 */
#include "quarn/storage/segment/segment_format.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::storage {
namespace {

using namespace std::string_literals;

// Lowercase hex with two digits per byte, so the expected strings can be split along field
// boundaries.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(SegmentFormat, GoldenEntryHeader) {
  // Key "k", a 5-byte value, no checksum: 18 header bytes, then the key.
  const std::string header = BuildValueHeader("k", 5, 0, kCurrentValueHeaderVersion);
  // Fields in order: value length 5, key length 1, checksum 0, version 1, then the key byte.
  EXPECT_EQ(Hex(header), "0000000000000005" "00000001" "00000000" "0001" "6b");
  // Distinct bytes in every position of each field show that each field is written most
  // significant byte first, at its own offset.
  EXPECT_EQ(Hex(BuildValueHeader("ab", 0x0102030405060708, 0xcbf43926, 1)),
            "0102030405060708" "00000002" "cbf43926" "0001" "6162");
}

TEST(SegmentFormat, GoldenFooter) {
  const SegmentFooterBytes footer = BuildSegmentFooterWithVersion(1, 3, 200000);
  const std::string_view bytes(footer.data(), footer.size());
  // The version takes two ASCII digits after the six magic bytes, here "01".
  EXPECT_EQ(bytes.substr(0, 8), "SEGEOF01");
  // Entry count 3, then data bytes 200000, written as 0x30d40 in eight bytes.
  EXPECT_EQ(Hex(bytes.substr(8)), "00000003" "0000000000030d40");
  std::optional<SegmentFooter> parsed = ParseSegmentFooter(footer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 1);
  EXPECT_EQ(parsed->entry_count, 3u);
  EXPECT_EQ(parsed->data_bytes, 200000);

  // 100 is too large and -1 is negative, so both are written as "00" rather than failing.
  for (int version : {100, -1}) {
    const SegmentFooterBytes odd = BuildSegmentFooterWithVersion(version, 0, 0);
    EXPECT_EQ(std::string_view(odd.data() + 6, 2), "00") << version;
  }
  const SegmentFooterBytes v42 = BuildSegmentFooterWithVersion(42, 0, 0);
  // The parser accepts any two-digit version, not only the current one.
  EXPECT_EQ(ParseSegmentFooter(v42)->version, 42);
}

TEST(SegmentFormat, FootersThatDoNotParse) {
  const SegmentFooterBytes good = BuildSegmentFooterWithVersion(1, 3, 200000);
  const std::string good_text(good.data(), good.size());
  // One byte short of a footer is rejected before any field is read.
  EXPECT_FALSE(ParseSegmentFooter(std::span<const char>(good.data(), 19)));
  for (size_t i = 0; i < 6; ++i) {
    std::string bad = good_text;
    // Flipping bit 0x20 changes the case of an ASCII letter, so each magic byte in turn stops
    // matching.
    bad[i] ^= 0x20;
    EXPECT_FALSE(ParseSegmentFooter(bad)) << "magic byte " << i;
  }
  std::string bad_version = good_text;
  // A digit followed by a letter fails the digit check, so one bad version byte is enough to
  // reject the footer.
  bad_version[6] = '0';
  bad_version[7] = 'A';
  EXPECT_FALSE(ParseSegmentFooter(bad_version));
}

TEST(SegmentFormat, HeaderDecodingOutcomes) {
  // Builds a valid header with key "k" and checksum 7, cuts it to 18 bytes and overwrites the
  // key-length field. The decoder sees exactly the lengths the case asks for.
  auto header = [](uint64_t value_length, uint32_t key_length, uint16_t version) {
    std::string h = BuildValueHeader(std::string(1, 'k'), static_cast<int64_t>(value_length), 7, version);
    h.resize(kValueHeaderSize);
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(key_length >> (24 - 8 * i));
    return h;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;  // empty: decodes
  };
  const Case cases[] = {
      {"all zero", std::string(kValueHeaderSize, '\0'), "EOF"},
      {"key length 0 is tested first", header(0, 0, 1), "invalid key length in header"},
      {"value length 0", header(0, 3, 1), "invalid value length in header"},
      {"negative value length", header(uint64_t{1} << 63, 3, 1), "invalid value length in header"},
      {"version 0", header(5, 3, 0), "invalid header version"},
      {"version 2", header(5, 3, 2), "invalid header version"},
      {"good", header(5, 3, 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kav::Result<ValueHeader> h =
        DecodeValueHeader(std::span<const char, kValueHeaderSize>(c.bytes.data(), kValueHeaderSize));
    if (c.want_error.empty()) {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->value_length, 5);
      EXPECT_EQ(h->key_length, 3u);
      // 18 fixed bytes plus a three-byte key.
      EXPECT_EQ(h->header_size, 21);
      EXPECT_EQ(h->checksum, 7u);
      EXPECT_EQ(h->version, 1);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().What(), c.want_error);
    }
  }
  // The message "EOF" alone cannot show that this is the shared error object, so identity is
  // checked separately.
  const Case& zero = cases[0];
  EXPECT_TRUE(kav::Is(DecodeValueHeader(std::span<const char, kValueHeaderSize>(zero.bytes.data(),
                                                                                kValueHeaderSize))
                          .error(),
                      ErrEndOfData()));
}

TEST(SegmentFormat, ReadValueHeaderAtReportsEndOfDataWhenTooFewBytesAreLeft) {
  testing::TempDir dir;
  const std::string path = dir.Join("seg");
  // The file is 21 header-and-key bytes followed by a nine-byte value, 30 bytes in all.
  testing::WriteFile(path, BuildValueHeader("key", 9, 0, 1) + "value1234");
  kav::Result<UniqueFd> fd = SystemFileSystem().Open(path, O_RDONLY);
  ASSERT_TRUE(fd);
  kav::Result<ValueHeader> first = ReadValueHeaderAt(SystemFileSystem(), fd->Get(), 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header_size, 21);
  EXPECT_EQ(first->value_length, 9);
  // Only 9 of the 18 header bytes can be read past offset 21, so the short read becomes end of
  // data.
  kav::Result<ValueHeader> tail = ReadValueHeaderAt(SystemFileSystem(), fd->Get(), 21);  // 9 bytes left
  ASSERT_FALSE(tail);
  EXPECT_TRUE(kav::Is(tail.error(), ErrEndOfData()));
}

}  // namespace
}  // namespace quarn::storage
