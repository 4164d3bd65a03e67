#include "quarn/storage/meta/merge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/utilities/object_registry.h>

#include "base/log.h"
#include "quarn/storage/meta/keys.h"
#include "records.pb.h"

namespace quarn::storage {
namespace {

using proto::DeleteIndexEntry;
using proto::ValueMessage;

constexpr size_t kDeleteIndexOperandSize = 16;

// Segment-move operand: this tag, the old entry's offset (8 bytes) and path length (4 bytes), both
// little-endian, the old path, then the encoded new record. A leading 0 byte is field number 0,
// which the protobuf wire format forbids, so no ValueMessage encoding begins like this.
constexpr std::string_view kSegmentMoveTag{"\0QSM", 4};
constexpr size_t kSegmentMoveFixedSize = kSegmentMoveTag.size() + 8 + 4;

// Little-endian on the wire whatever the host: assemble byte by byte.
void PutInt64LE(char* out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

uint64_t GetUint64LE(const char* in) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return u;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

bool MergeDeleteIndex(const rocksdb::Slice* existing, const std::vector<rocksdb::Slice>& operands,
                      std::string* out) {
  DeleteIndexEntry entry;
  if (existing != nullptr && !entry.ParseFromArray(existing->data(), static_cast<int>(existing->size()))) {
    entry.Clear();  // an unreadable counter starts again from zero
  }
  // Sums wrap around instead of overflowing (signed overflow would be undefined).
  auto entries = static_cast<uint64_t>(entry.deleted_entries());
  auto bytes = static_cast<uint64_t>(entry.deleted_bytes());
  for (const rocksdb::Slice& op : operands) {
    if (op.size() != kDeleteIndexOperandSize) continue;
    entries += GetUint64LE(op.data());
    bytes += GetUint64LE(op.data() + 8);
  }
  entry.set_deleted_entries(static_cast<int64_t>(entries));
  entry.set_deleted_bytes(static_cast<int64_t>(bytes));
  return entry.SerializeToString(out);
}

void PutUint32LE(char* out, uint32_t u) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

uint32_t GetUint32LE(const char* in) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    u |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return u;
}

bool IsSegmentMoveOperand(std::string_view op) { return op.starts_with(kSegmentMoveTag); }

// Applies a segment-move operand onto `base`; a malformed operand changes nothing.
void ApplySegmentMove(std::string_view op, ValueMessage& base) {
  if (op.size() < kSegmentMoveFixedSize || base.value_type() != proto::SEGMENT) return;
  const auto from_offset = static_cast<int64_t>(GetUint64LE(op.data() + kSegmentMoveTag.size()));
  const uint32_t path_length = GetUint32LE(op.data() + kSegmentMoveTag.size() + 8);
  op.remove_prefix(kSegmentMoveFixedSize);
  if (path_length > op.size()) return;
  const std::string_view from_path = op.substr(0, path_length);
  op.remove_prefix(path_length);
  if (base.segment_path() != from_path || base.segment_offset() != from_offset) return;
  ValueMessage moved;
  if (!moved.ParseFromArray(op.data(), static_cast<int>(op.size())) ||
      moved.value_type() != proto::SEGMENT) {
    return;
  }
  base = std::move(moved);
}

bool IsPurgeOperand(const ValueMessage& op) {
  return op.value_type() == proto::RAW_FILE && !op.raw_file_path().empty();
}

// The record after one operand. `base` is the current record (present on every call: the caller
// only applies operands when the key had a record).
void ApplyRecordOperand(const ValueMessage& op, ValueMessage& base) {
  if (base.value_type() != proto::RAW_FILE) return;
  if (IsPurgeOperand(op)) {
    if (base.raw_file_path() != op.raw_file_path()) return;
    base.Clear();
    base.set_expiry(1);
    return;
  }
  if (op.value_type() != proto::SEGMENT || op.raw_file_path().empty() ||
      op.raw_file_path() != base.raw_file_path()) {
    return;
  }
  ValueMessage switched;
  switched.set_value_type(op.value_type());
  switched.set_data(op.data());
  switched.set_expiry(op.expiry());
  switched.set_segment_path(op.segment_path());
  switched.set_segment_offset(op.segment_offset());
  switched.set_value_length(op.value_length());
  switched.set_checksum(op.checksum());
  base = std::move(switched);
}

bool MergeRecord(const rocksdb::Slice* existing, const std::vector<rocksdb::Slice>& operands,
                 std::string* out) {
  if (existing == nullptr) {
    // Whatever the operands say, a compare-and-swap on nothing leaves an expired record, which
    // reads treat as absent and the cleaner removes.
    out->assign(kExpiredSentinel);
    return true;
  }
  ValueMessage base;
  if (!base.ParseFromArray(existing->data(), static_cast<int>(existing->size()))) {
    out->assign(existing->data(), existing->size());
    return true;
  }
  for (const rocksdb::Slice& raw : operands) {
    if (IsSegmentMoveOperand(raw.ToStringView())) {
      ApplySegmentMove(raw.ToStringView(), base);
      continue;
    }
    ValueMessage op;
    if (!op.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) continue;
    ApplyRecordOperand(op, base);
  }
  return base.SerializeToString(out);
}

}  // namespace

std::string MakeDeleteIndexOperand(int64_t deleted_entries, int64_t deleted_bytes) {
  std::string out(kDeleteIndexOperandSize, '\0');
  PutInt64LE(out.data(), deleted_entries);
  PutInt64LE(out.data() + 8, deleted_bytes);
  return out;
}

kav::Result<std::string> MakeRawFilePurgeOperand(std::string_view raw_file_path) {
  ValueMessage op;
  op.set_value_type(proto::RAW_FILE);
  op.set_raw_file_path(std::string(raw_file_path));
  std::string out;
  if (!op.SerializeToString(&out)) return kav::Fail("failed to encode purge operand");
  return out;
}

kav::Result<std::string> MakeSegmentMoveOperand(std::string_view from_path, int64_t from_offset,
                                                const proto::ValueMessage& moved) {
  if (moved.value_type() != proto::SEGMENT) {
    return kav::Fail("segment move: the new record is not a SEGMENT record");
  }
  if (from_path.size() > UINT32_MAX) return kav::Fail("segment move: path too long");
  std::string out(kSegmentMoveFixedSize, '\0');
  std::copy(kSegmentMoveTag.begin(), kSegmentMoveTag.end(), out.begin());
  PutInt64LE(out.data() + kSegmentMoveTag.size(), from_offset);
  PutUint32LE(out.data() + kSegmentMoveTag.size() + 8, static_cast<uint32_t>(from_path.size()));
  out.append(from_path);
  if (!moved.AppendToString(&out)) {
    return kav::Fail("segment move: failed to encode the new record");
  }
  return out;
}

kav::Result<void> CheckExpiredSentinel() {
  ValueMessage expired;
  expired.set_expiry(1);
  std::string encoded;
  const bool ok = expired.SerializeToString(&encoded);
  if (ok && encoded == kExpiredSentinel) return {};
  return kav::Fail(fmt::format(
      "merge: expiredSentinel out of sync with ValueMessage schema: sentinel={} encoded={} err={}",
      Hex(kExpiredSentinel), Hex(encoded), ok ? "<nil>" : "failed to encode ValueMessage"));
}

bool MultiplexOperator::FullMergeV2(const MergeOperationInput& merge_in,
                                    MergeOperationOutput* merge_out) const {
  const std::string_view key(merge_in.key.data(), merge_in.key.size());
  // RocksDB is not exception-safe: nothing may escape into it (protobuf may throw bad_alloc).
  try {
    if (key.starts_with(kDeleteIndexPrefix)) {
      return MergeDeleteIndex(merge_in.existing_value, merge_in.operand_list,
                              &merge_out->new_value);
    }
    if (key.starts_with(kMetadataKeyPrefix)) {
      return MergeRecord(merge_in.existing_value, merge_in.operand_list, &merge_out->new_value);
    }
  } catch (...) {
    return false;
  }
  const rocksdb::Slice* winner = !merge_in.operand_list.empty() ? &merge_in.operand_list.back()
                                                                 : merge_in.existing_value;
  if (winner != nullptr) {
    merge_out->new_value.assign(winner->data(), winner->size());
  } else {
    merge_out->new_value.clear();
  }
  return true;
}

std::shared_ptr<rocksdb::MergeOperator> NewMultiplexOperator() {
  static std::once_flag checked;
  std::call_once(checked, [] {
    if (auto ok = CheckExpiredSentinel(); !ok) kav::log::Fatal(ok.error().What());
    // RocksDB checks each OPTIONS file it writes by reading it back, which rebuilds the merge
    // operator from its name: without a factory under that name the check fails, the file stays
    // behind as OPTIONS-*.dbtmp and every open logs "Unnable to persist options".
    rocksdb::ObjectLibrary::Default()->AddFactory<rocksdb::MergeOperator>(
        MultiplexOperator().Name(),
        [](const std::string&, std::unique_ptr<rocksdb::MergeOperator>* guard, std::string*) {
          *guard = std::make_unique<MultiplexOperator>();
          return guard->get();
        });
  });
  return std::make_shared<MultiplexOperator>();
}

}  // namespace quarn::storage
