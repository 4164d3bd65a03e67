// The store's linked read: values read whole, the first one naming the keys of the others.
#include <algorithm>

#include "base/log.h"
#include "base/read_into.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/meta/inline_record.h"
#include "quarn/storage/meta/storage_db_errors.h"
#include "quarn/storage/storage_engine.h"
#include "quarn/storage/storage_metrics.h"

namespace quarn::storage {

// Serves a linked read. GetLinked admits the call through the store's gate, reads the first key's
// value whole, then asks `next` which keys follow from that value's bytes and reads up to
// kMaxLinkedKeys of them the same way. ReadValueWhole decodes the stored record and returns
// nothing for an absent or unreadable key. It reads a value kept in a file through a range stream,
// and hands an inline value out as a window over the stored record's bytes.
kav::Result<common::LinkedValues> StorageEngine::GetLinked(std::string_view key,
                                                           common::LinkedKeys& next) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  common::LinkedValues found;
  KAV_ASSIGN_OR_RETURN(found.first, ReadValueWhole(key));
  // An absent first key returns at once, before `next` is consulted.
  if (!found.first) return found;
  const std::span<const std::string> keys = next.KeysAfter(found.first->View());
  // Keys past kMaxLinkedKeys are never read.
  found.linked_count = std::min(keys.size(), common::kMaxLinkedKeys);
  // Each linked read keeps its own result, so one failing or absent linked key leaves the others
  // and the call intact.
  for (size_t i = 0; i < found.linked_count; ++i) found.linked[i] = ReadValueWhole(keys[i]);
  return found;
}

kav::Result<std::optional<common::ValueBytes>> StorageEngine::ReadValueWhole(std::string_view key) {
  OperationMetrics metrics("get");
  auto stored = records_->ReadEncoded(key, true);
  if (!stored) {
    metrics.Count("error");
    metrics.CountError("rocksdb");
    kav::log::Error("storage.Get: db.Get error", {{"key", key}, {"error", stored.error()}});
    return kav::Fail(MapRocksDBError("Get", key, stored.error()));
  }
  // A missing record is a plain not-found, counted as such, not an error.
  if (!*stored) {
    metrics.Count("not_found");
    return std::nullopt;
  }
  proto::ValueMessage record;
  InlineData data;
  // A record that fails to parse is reported as corruption, not as a missing key.
  if (!ParseRecordAroundData(**stored, record, data)) {
    kav::log::Error("storage.Get: failed to unmarshal proto ValueMessage - corruption detected",
                    {{"key", key}});
    return kav::Fail(
        NewCorruptionError("Get", key, kav::Error("failed to unmarshal ValueMessage")));
  }
  KAV_ASSIGN_OR_RETURN(const bool readable, CheckReadable(key, record, metrics));
  if (!readable) return std::nullopt;
  const int64_t length = record.value_length();
  if (record.value_type() != proto::INLINE) {
    // A value in a file: read as Get reads it (following a value that moves meanwhile), whole.
    KAV_ASSIGN_OR_RETURN(std::unique_ptr<Reader> stream, OpenRange(key, 0, std::nullopt, metrics));
    // A null stream means the value went away between the record read and the open, so it reads as
    // absent.
    if (stream == nullptr) return std::nullopt;
    std::string bytes;
    KAV_RETURN_IF_ERROR(kav::ReadInto(*stream, bytes, static_cast<size_t>(length)));
    return common::ValueBytes::Whole(std::move(bytes));
  }
  // The access is recorded only once the inline value is known to be readable.
  if (access_updater_) access_updater_->UpdateNow(key);
  metrics.Count("success");
  metrics.CountBytes(length);
  // As Get serves an inline value: its recorded length of the stored bytes, never more.
  const size_t served = std::min(data.length, static_cast<size_t>(length));
  // The whole stored buffer moves into the result with the data's offset; for example, with 12
  // data bytes and a recorded length of 10, only 10 are served.
  return common::ValueBytes{std::move(**stored), data.offset, served};
}

}  // namespace quarn::storage
