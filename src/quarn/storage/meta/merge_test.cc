/*
 * Checks the metadata merge operator. It first pins the exact bytes of each operand kind. It then
 * runs a table of keys, stored values and operands through a real metadata database, reading each
 * result from the memtable and again after a flush and a full compaction. It also checks that
 * delete-index counters keep summing when operands land in different flushed files. The helpers
 * build RAW_FILE records, switch operands, SEGMENT records, move operands and the DeleteIndexEntry
 * encodings expected back.
 */
#include "quarn/storage/meta/merge.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/metadata.h"
#include "records.pb.h"

namespace quarn::storage {
namespace {

using proto::DeleteIndexEntry;
using proto::ValueMessage;
using testing::TempDir;

std::string Encode(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

// A RAW_FILE record; only records of this type are changed by a purge or switch operand.
ValueMessage RawRecord(const std::string& path) {
  ValueMessage r;
  r.set_value_type(proto::RAW_FILE);
  r.set_raw_file_path(path);
  r.set_value_length(70000);
  r.set_checksum(0xdeadbeef);
  r.set_expiry(1900000000);
  return r;
}

// The operand the compactor merges to move a raw record into a segment.
ValueMessage SwitchOperand(const std::string& raw_path) {
  // Its segment path and offset 4096 are the entry that the "switch, then move on" case moves
  // from.
  ValueMessage r;
  r.set_value_type(proto::SEGMENT);
  r.set_segment_path("/d/segments/seg-0001");
  r.set_segment_offset(4096);
  r.set_value_length(70000);
  r.set_checksum(0xdeadbeef);
  r.set_expiry(1900000000);
  r.set_raw_file_path(raw_path);
  return r;
}

// The expected result of a successful switch. The merge copies every operand field except
// raw_file_path, so the new record is the operand without that field.
ValueMessage Switched() {
  ValueMessage r = SwitchOperand("");
  r.clear_raw_file_path();
  return r;
}

std::string Purge(const std::string& path) { return MakeRawFilePurgeOperand(path).value(); }

// A SEGMENT record of entry `offset` in `path`, as compaction or recompaction leaves it.
ValueMessage SegmentRecord(const std::string& path, int64_t offset) {
  // Starts from Switched so that only the segment path and offset differ between records.
  ValueMessage r = Switched();
  r.set_segment_path(path);
  r.set_segment_offset(offset);
  return r;
}

// The operand recompaction merges to move an entry from (from_path, from_offset) to `to`.
std::string Move(const std::string& from_path, int64_t from_offset, const ValueMessage& to) {
  return MakeSegmentMoveOperand(from_path, from_offset, to).value();
}

// Expected stored counters: the merge writes a DeleteIndexEntry message, not the 16-byte operand
// form.
std::string Counts(int64_t entries, int64_t bytes) {
  DeleteIndexEntry e;
  e.set_deleted_entries(entries);
  e.set_deleted_bytes(bytes);
  return Encode(e);
}

// -1 becomes eight 0xff bytes, and 0x0102030405060708 is written low byte first, proving
// little-endian order on any host.
TEST(MergeOperands, BytesOnTheWire) {
  EXPECT_EQ(MakeDeleteIndexOperand(1, 100),
            std::string("\x01\0\0\0\0\0\0\0\x64\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(MakeDeleteIndexOperand(-1, 0x0102030405060708),
            std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x08\x07\x06\x05\x04\x03\x02\x01", 16));
  // value_type RAW_FILE (field 1 = 1), raw_file_path (field 4), nothing else.
  EXPECT_EQ(Purge("/f/x"), std::string("\x08\x01\x22\x04/f/x"));
  EXPECT_EQ(kExpiredSentinel, std::string("\x18\x01"));
  EXPECT_TRUE(CheckExpiredSentinel());
  EXPECT_STREQ(MultiplexOperator().Name(), "quarn.multiplex");

  // A move operand never reads as a record, so no other rule can ever act on it.
  const std::string move = Move("/s/a", 18, SegmentRecord("/s/b", 0));
  // After the 4-byte tag come offset 18 (0x12, low byte first) and path length 4, then the path at
  // bytes 16 to 19 and the encoded record from byte 20.
  EXPECT_EQ(move.substr(0, 16), std::string("\0QSM\x12\0\0\0\0\0\0\0\x04\0\0\0", 16));
  EXPECT_EQ(move.substr(16, 4), "/s/a");
  EXPECT_EQ(move.substr(20), Encode(SegmentRecord("/s/b", 0)));
  // The leading zero byte makes protobuf parsing fail.
  EXPECT_FALSE(ValueMessage().ParseFromString(move));
  EXPECT_FALSE(MakeSegmentMoveOperand("/s/a", 18, RawRecord("/f/x")))
      << "only SEGMENT records may be moved in";
}

// One table row: the key, an optional value written before merging, the operands merged in order,
// and the bytes expected back.
struct MergeCase {
  const char* name;
  std::string key;
  std::optional<std::string> existing;  // written whole before the operands
  std::vector<std::string> operands;
  std::string want;  // bytes read back
};

std::vector<MergeCase> MergeCases() {
  const std::string meta = MakeMetadataKey("meta|b|k");
  const std::string index = MakeDeleteIndexKey("/d/segments/seg-0001");
  const std::string raw = "/d/files/ab/cd";
  // Bytes that neither the counter nor the record message parses, per the cases below.
  const std::string undecodable = "\xff\xff\xff";
  const std::string seg_a = "/d/segments/segment_1.seg";
  const std::string seg_b = "/d/segments/segment_2.seg";
  // A record holding its data itself; no switch or move operand changes it.
  ValueMessage inline_record;
  inline_record.set_data("hello");
  inline_record.set_value_length(5);
  // Order matters below. Purge then switch stays expired, because the switch needs a RAW_FILE
  // record. Switch then purge keeps the segment record for the same reason. A move cut to 18 bytes
  // has its 16 fixed bytes but only 2 of its 4 path bytes, so it is skipped.
  return {
      {"delete index: counts from nothing, wrong-size operand ignored", index, std::nullopt,
       {MakeDeleteIndexOperand(1, 100), MakeDeleteIndexOperand(1, 50), std::string(15, '\x01')},
       Counts(2, 150)},
      {"delete index: onto stored counts", index, Counts(3, 10), {MakeDeleteIndexOperand(1, 5)},
       Counts(4, 15)},
      {"delete index: negative operands subtract", index, Counts(3, 10),
       {MakeDeleteIndexOperand(-1, -4)}, Counts(2, 6)},
      {"delete index: unreadable stored counts restart at zero", index, undecodable,
       {MakeDeleteIndexOperand(1, 5)}, Counts(1, 5)},
      {"record: switch with another raw path is a no-op", meta, Encode(RawRecord(raw)),
       {Encode(SwitchOperand("/d/files/other"))}, Encode(RawRecord(raw))},
      {"record: switch with the same raw path moves to the segment", meta, Encode(RawRecord(raw)),
       {Encode(SwitchOperand(raw))}, Encode(Switched())},
      {"record: switch without a raw path is a no-op", meta, Encode(RawRecord(raw)),
       {Encode(SwitchOperand(""))}, Encode(RawRecord(raw))},
      {"record: purge of the current raw file expires it", meta, Encode(RawRecord(raw)),
       {Purge(raw)}, std::string(kExpiredSentinel)},
      {"record: purge of another raw file is a no-op", meta, Encode(RawRecord(raw)),
       {Purge("/d/files/other")}, Encode(RawRecord(raw))},
      {"record: purge on an absent key leaves the sentinel", meta, std::nullopt, {Purge(raw)},
       std::string(kExpiredSentinel)},
      {"record: switch on an absent key leaves the sentinel", meta, std::nullopt,
       {Encode(SwitchOperand(raw))}, std::string(kExpiredSentinel)},
      {"record: purge then switch stays expired", meta, Encode(RawRecord(raw)),
       {Purge(raw), Encode(SwitchOperand(raw))}, std::string(kExpiredSentinel)},
      {"record: switch then purge keeps the segment record", meta, Encode(RawRecord(raw)),
       {Encode(SwitchOperand(raw)), Purge(raw)}, Encode(Switched())},
      {"record: switch on an inline record is a no-op", meta, Encode(inline_record),
       {Encode(SwitchOperand(raw))}, Encode(inline_record)},
      {"record: unreadable stored record stays as it is", meta, undecodable, {Purge(raw)},
       undecodable},
      {"record: unreadable operand is skipped", meta, Encode(RawRecord(raw)),
       {undecodable, Purge(raw)}, std::string(kExpiredSentinel)},
      {"record: move from the recorded entry points the record at the new one", meta,
       Encode(SegmentRecord(seg_a, 100)), {Move(seg_a, 100, SegmentRecord(seg_b, 7))},
       Encode(SegmentRecord(seg_b, 7))},
      {"record: move from another offset is a no-op", meta, Encode(SegmentRecord(seg_a, 100)),
       {Move(seg_a, 200, SegmentRecord(seg_b, 7))}, Encode(SegmentRecord(seg_a, 100))},
      {"record: move from another segment is a no-op", meta, Encode(SegmentRecord(seg_a, 100)),
       {Move(seg_b, 100, SegmentRecord(seg_b, 7))}, Encode(SegmentRecord(seg_a, 100))},
      {"record: move onto a raw-file record is a no-op", meta, Encode(RawRecord(raw)),
       {Move(seg_a, 0, SegmentRecord(seg_b, 7))}, Encode(RawRecord(raw))},
      {"record: move onto an inline record is a no-op", meta, Encode(inline_record),
       {Move(seg_a, 0, SegmentRecord(seg_b, 7))}, Encode(inline_record)},
      {"record: move on an absent key leaves the sentinel", meta, std::nullopt,
       {Move(seg_a, 100, SegmentRecord(seg_b, 7))}, std::string(kExpiredSentinel)},
      {"record: switch to a segment, then move on from there", meta, Encode(RawRecord(raw)),
       {Encode(SwitchOperand(raw)), Move("/d/segments/seg-0001", 4096, SegmentRecord(seg_b, 7))},
       Encode(SegmentRecord(seg_b, 7))},
      {"record: two moves in a row follow each other", meta, Encode(SegmentRecord(seg_a, 100)),
       {Move(seg_a, 100, SegmentRecord(seg_b, 7)), Move(seg_b, 7, SegmentRecord(seg_a, 9))},
       Encode(SegmentRecord(seg_a, 9))},
      {"record: a truncated move is skipped", meta, Encode(SegmentRecord(seg_a, 100)),
       {Move(seg_a, 100, SegmentRecord(seg_b, 7)).substr(0, 18)},
       Encode(SegmentRecord(seg_a, 100))},
      {"other key: the last operand wins", "plain/key", std::string("old"),
       {"first", "second"}, "second"},
      {"other key: last operand without a stored value", "plain/key2", std::nullopt, {"only"},
       "only"},
  };
}

// Each case runs through a real database: read from the memtable, then again after a flush and a
// full compaction, which merge the operands themselves.
TEST(MultiplexOperator, TableThroughRocksDB) {
  // Each case gets its own directory and database, so no value or operand carries over between
  // cases.
  for (const MergeCase& c : MergeCases()) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    auto db = NewMetaDB(case_dir.Path(), 3600, NewMultiplexOperator());
    ASSERT_TRUE(db) << db.error().What();
    MetaDB& meta = **db;
    if (c.existing) {
      // Put stores the value whole, so the merge sees it as the existing value.
      ASSERT_TRUE(meta.Put(c.key, *c.existing));
    }
    for (const std::string& op : c.operands) ASSERT_TRUE(meta.Merge(c.key, op));

    auto from_memtable = meta.Get(c.key);
    ASSERT_TRUE(from_memtable) << from_memtable.error().What();
    // Every case expects a value, including the expired sentinel, which is stored bytes rather
    // than an absent key.
    ASSERT_TRUE(from_memtable->has_value());
    EXPECT_EQ(**from_memtable, c.want);

    // Flush and CompactAll make RocksDB run the operator itself on the stored operands; the read
    // must give the same bytes as the memtable read.
    ASSERT_TRUE(meta.Flush());
    ASSERT_TRUE(meta.CompactAll());
    auto compacted = meta.Get(c.key);
    ASSERT_TRUE(compacted && compacted->has_value());
    EXPECT_EQ(**compacted, c.want);
  }
}

// Operands that arrive after a flush merge onto the already merged value.
TEST(MultiplexOperator, OperandsAcrossFlushesKeepSumming) {
  // Each operand is flushed into its own file before the next. Entries sum to 4 and bytes to
  // 10+20+30+1 = 61, both before and after the full compaction.
  TempDir dir;
  auto db = NewMetaDB(dir.Path(), 3600, NewMultiplexOperator());
  ASSERT_TRUE(db) << db.error().What();
  const std::string key = MakeDeleteIndexKey("/seg");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE((*db)->Merge(key, MakeDeleteIndexOperand(1, i * 10)));
    ASSERT_TRUE((*db)->Flush());
  }
  ASSERT_TRUE((*db)->Merge(key, MakeDeleteIndexOperand(1, 1)));
  EXPECT_EQ((*db)->Get(key).value(), Counts(4, 61));
  ASSERT_TRUE((*db)->CompactAll());
  EXPECT_EQ((*db)->Get(key).value(), Counts(4, 61));
}

}  // namespace
}  // namespace quarn::storage
