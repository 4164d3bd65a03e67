#include "quarn/storage/meta/inline_record.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quarn::storage {
namespace {

// The record ParseRecordAroundData read, with its value put back from where it lies.
std::optional<proto::ValueMessage> AroundData(const std::string& encoded) {
  proto::ValueMessage record;
  InlineData data;
  if (!ParseRecordAroundData(encoded, record, data)) return std::nullopt;
  EXPECT_LE(data.offset + data.length, encoded.size());
  record.set_data(encoded.substr(data.offset, data.length));
  return record;
}

// Both readings accept or refuse the same bytes, and read the same record from them.
void ExpectSameAsGeneralParser(const std::string& encoded) {
  proto::ValueMessage general;
  const bool general_ok = general.ParseFromString(encoded);
  std::optional<proto::ValueMessage> around = AroundData(encoded);
  ASSERT_EQ(around.has_value(), general_ok) << testing::PrintToString(encoded);
  if (general_ok) {
    EXPECT_EQ(around->SerializeAsString(), general.SerializeAsString())
        << testing::PrintToString(encoded);
  }
}

proto::ValueMessage InlineRecord(std::string value) {
  proto::ValueMessage record;
  record.set_value_type(proto::INLINE);
  record.set_value_length(static_cast<int64_t>(value.size()));
  record.set_expiry(1765712000);
  record.set_data(std::move(value));
  return record;
}

TEST(ParseRecordAroundData, FindsTheValueWhereTheDatabaseReadIt) {
  const std::string value = "hello, value";
  const std::string encoded = InlineRecord(value).SerializeAsString();
  proto::ValueMessage record;
  InlineData data;
  ASSERT_TRUE(ParseRecordAroundData(encoded, record, data));
  EXPECT_EQ(encoded.substr(data.offset, data.length), value);
  EXPECT_TRUE(record.data().empty()) << "the value was copied into the record";
  EXPECT_EQ(record.value_length(), 12);
  EXPECT_EQ(record.expiry(), 1765712000);
}

TEST(ParseRecordAroundData, ReadsWhatTheGeneralParserReads) {
  proto::ValueMessage raw;
  raw.set_value_type(proto::RAW_FILE);
  raw.set_raw_file_path("files/ab/cd");
  raw.set_value_length(1 << 20);
  raw.set_checksum(0xdeadbeef);
  proto::ValueMessage segment;
  segment.set_value_type(proto::SEGMENT);
  segment.set_segment_path("segments/000001");
  segment.set_segment_offset(4096);
  segment.set_value_length(70000);
  const std::string inline_bytes = InlineRecord(std::string(300, 'v')).SerializeAsString();
  // Fields in any order, the value twice (the last one counts), a record with no value at all,
  // unknown fields and a value field of the wrong wire type.
  const std::string cases[] = {
      inline_bytes,
      InlineRecord("").SerializeAsString(),
      raw.SerializeAsString(),
      segment.SerializeAsString(),
      InlineRecord("first").SerializeAsString() + InlineRecord("second").SerializeAsString(),
      // clang-format off
      std::string("\x12\x03" "abc" "\x38\x03", 7),       // data, then value_length
      std::string("\x38\x03\x12\x03" "abc\x08\x00", 9),  // value_length, data, value_type
      std::string("\x10\x05", 2),                        // field 2 as a varint: kept as unknown
      std::string("\xf8\x01\x07\x12\x01x", 6),           // unknown field 31, then data
      // clang-format on
      "",
  };
  for (const std::string& encoded : cases) {
    SCOPED_TRACE(testing::PrintToString(encoded));
    ExpectSameAsGeneralParser(encoded);
  }
}

TEST(ParseRecordAroundData, MutatedRecordsParseOrFailAsTheGeneralParserDecides) {
  proto::ValueMessage record = InlineRecord("0123456789abcdef");
  record.set_checksum(77);
  const std::string encoded = record.SerializeAsString();
  std::mt19937 random(20261215);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = encoded;
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      const size_t at = random() % (bytes.size() + 1);
      const char c = static_cast<char>(random() % 256);
      switch (random() % 3) {
        case 0:
          if (at < bytes.size()) bytes[at] = c;
          break;
        case 1: bytes.insert(at, 1, c); break;
        default:
          if (at < bytes.size()) bytes.erase(at, 1);
          break;
      }
    }
    ExpectSameAsGeneralParser(bytes);
    if (HasFatalFailure() || HasNonfatalFailure()) break;  // one broken record tells enough
  }
}

}  // namespace
}  // namespace quarn::storage
