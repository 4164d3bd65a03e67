/*
 * Tests the record helpers against a metadata database in a temporary directory and against
 * hand-built records. They cover reading found, missing, undecodable and expired records, each
 * ValidateFileEntry verdict, the sentinel texts and their match by identity, fixed hash values,
 * and the expiry and type-name rules.
 */
#include "quarn/storage/meta/utils.h"

#include <gtest/gtest.h>

#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/merge.h"

namespace quarn::storage {
namespace {

using proto::ValueMessage;

TEST(GetMetadata, FoundMissingAndUndecodable) {
  testing::TempDir dir;
  auto db = NewMetaDB(dir.Path(), 3600, NewMultiplexOperator());
  ASSERT_TRUE(db) << db.error().What();
  ValueMessage record;
  record.set_value_type(proto::RAW_FILE);
  record.set_raw_file_path("/f");
  ASSERT_TRUE((*db)->Put("!meta/k", record.SerializeAsString()));
  // Bytes that do not parse as a record, stored directly under a metadata key.
  ASSERT_TRUE((*db)->Put("!meta/bad", "\xff\xff"));

  auto found = GetMetadata(**db, "!meta/k");
  ASSERT_TRUE(found) << found.error().What();
  EXPECT_EQ(found->raw_file_path(), "/f");

  auto missing = GetMetadata(**db, "!meta/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kav::Is(missing.error(), ErrMetadataNotFound()));

  auto bad = GetMetadata(**db, "!meta/bad");
  ASSERT_FALSE(bad);
  // A decoding failure must stay distinct from a missing record.
  EXPECT_FALSE(kav::Is(bad.error(), ErrMetadataNotFound()));

  // Expired records are returned as they are: callers decide.
  ASSERT_TRUE((*db)->Merge("!meta/gone", MakeRawFilePurgeOperand("/f").value()));
  // The merged purge operand leaves a record with expiry 1; GetMetadata does not look at expiry,
  // so the record is still returned.
  auto expired = GetMetadata(**db, "!meta/gone");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->expiry(), 1);
  EXPECT_TRUE(IsExpired(*expired, 1));
}

TEST(ValidateFileEntry, Verdicts) {
  ValueMessage raw;
  raw.set_value_type(proto::RAW_FILE);
  raw.set_raw_file_path("/d/files/a");
  ValueMessage other_raw = raw;
  other_raw.set_raw_file_path("/d/files/b");
  ValueMessage segment;
  segment.set_value_type(proto::SEGMENT);
  segment.set_segment_path("/d/segments/s");
  ValueMessage inline_record;
  inline_record.set_data("x");

  struct Case {
    const char* name;
    const ValueMessage* record;
    const kav::Error* want;  // null: valid
  };
  // A null want means success is expected. Every case checks the same file path, so only the
  // record decides the verdict.
  const Case cases[] = {
      {"same raw file", &raw, nullptr},
      {"no record", nullptr, &ErrMetadataNotFound()},
      {"record moved to another raw file", &other_raw, &ErrFilePathMismatch()},
      {"already in a segment", &segment, &ErrAlreadyCompacted()},
      {"inline", &inline_record, &ErrNotRawFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ValidateFileEntry(c.record, "/d/files/a", "test", "k");
    if (c.want == nullptr) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      // Matched by identity with the sentinel, not by its text.
      EXPECT_TRUE(kav::Is(result.error(), *c.want));
    }
  }
}

TEST(Utils, SentinelTexts) {
  EXPECT_EQ(ErrMetadataNotFound().What(), "metadata not found");
  EXPECT_EQ(ErrAlreadyCompacted().What(), "already compacted");
  EXPECT_EQ(ErrNotRawFile().What(), "not raw file");
  EXPECT_EQ(ErrFilePathMismatch().What(), "file path mismatch");
  EXPECT_EQ(ErrMalformedIndexRow().What(), "malformed index row");
  EXPECT_EQ(ErrFileNotExist().What(), "file does not exist");
  // Recognised by identity through wraps, never by text.
  EXPECT_TRUE(kav::Is(kav::Wrap(ErrFileNotExist(), "compact"), ErrFileNotExist()));
  // A new error with the same text is a different object, so it does not match.
  EXPECT_FALSE(kav::Is(kav::Error("file does not exist"), ErrFileNotExist()));
}

TEST(Utils, HashStringIsFnv1a32) {
  // The loop never runs on an empty string, so the result is the offset basis itself.
  EXPECT_EQ(HashString(""), 2166136261u);
  EXPECT_EQ(HashString("a"), 0xe40c292cu);
  EXPECT_EQ(HashString("foobar"), 0xbf9cf968u);
}

TEST(Utils, ExpiryAndTypeNames) {
  ValueMessage r;
  // An expiry of 0 means none, however late now is.
  EXPECT_FALSE(IsExpired(r, 4'000'000'000));  // 0 never expires
  r.set_expiry(100);
  EXPECT_FALSE(IsExpired(r, 99));
  // Reaching the expiry second counts as expired, since the check is now >= expiry.
  EXPECT_TRUE(IsExpired(r, 100));
  EXPECT_EQ(ValueTypeName(proto::INLINE), "INLINE");
  EXPECT_EQ(ValueTypeName(proto::RAW_FILE), "RAW_FILE");
  EXPECT_EQ(ValueTypeName(proto::SEGMENT), "SEGMENT");
  // The test expects 7 to fall back to its number as text.
  EXPECT_EQ(ValueTypeName(7), "7");
}

}  // namespace
}  // namespace quarn::storage
