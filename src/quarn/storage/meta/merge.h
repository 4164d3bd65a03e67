// The merge operator of the metadata database, "quarn.multiplex", and the operands it understands.
//
// Under "!delete:segment/" it sums 16-byte counter operands onto a DeleteIndexEntry. Under "!meta/"
// it is a compare-and-swap on a ValueMessage: a purge operand expires the record only while it still
// names that raw file, and a switch-to-segment operand moves a RAW_FILE record to its segment only
// while the record still names the raw file the operand carries, and a segment-move operand points
// a SEGMENT record at a new segment entry only while the record still names the old entry. A record
// merge on an absent key always leaves the expired sentinel. Anywhere else the last operand wins.
//
// MultiplexOperator has no state: RocksDB may call it on any number of threads at once. It offers
// no partial merge, so RocksDB keeps a key's operands until a read, flush or compaction merges them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <rocksdb/merge_operator.h>

#include "base/error.h"
#include "records.pb.h"

namespace quarn::storage {

// A ValueMessage whose only non-zero field is expiry = 1: a record that always reads as expired.
inline constexpr std::string_view kExpiredSentinel{"\x18\x01", 2};

// Exactly 16 bytes: the entry count, then the byte count, each a little-endian signed 64-bit integer.
std::string MakeDeleteIndexOperand(int64_t deleted_entries, int64_t deleted_bytes);

// A ValueMessage of type RAW_FILE naming only `raw_file_path`: merged into "!meta/" + key, it
// expires the record if (and only if) the record still points to that raw file.
kav::Result<std::string> MakeRawFilePurgeOperand(std::string_view raw_file_path);

// A segment-move operand: merged into "!meta/" + key, it replaces the record by `moved` (a SEGMENT
// record) if (and only if) the record is still a SEGMENT record of entry `from_offset` in
// `from_path`. Recompaction moves live entries with it, so a concurrent put or delete of the key
// wins. Its first byte is 0, which no encoded ValueMessage starts with, so it can never be taken
// for a record operand (and an operator that does not know it skips it as undecodable).
kav::Result<std::string> MakeSegmentMoveOperand(std::string_view from_path, int64_t from_offset,
                                                const proto::ValueMessage& moved);

// Checks that kExpiredSentinel is what the record schema encodes for {expiry: 1}; fails with
// "merge: expiredSentinel out of sync with ValueMessage schema ..." and both byte strings in hex.
kav::Result<void> CheckExpiredSentinel();

class MultiplexOperator final : public rocksdb::MergeOperator {
 public:
  const char* Name() const override { return "quarn.multiplex"; }
  bool FullMergeV2(const MergeOperationInput& merge_in,
                   MergeOperationOutput* merge_out) const override;
};

// The operator to open the metadata database with. The first call runs CheckExpiredSentinel and
// stops the process (fatal log record) when the schema and the sentinel disagree, and registers
// the operator's name with RocksDB's object library, so the database can persist its options.
std::shared_ptr<rocksdb::MergeOperator> NewMultiplexOperator();

}  // namespace quarn::storage
