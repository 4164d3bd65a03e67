// The paginated listings of the store: keys, or keys with their values, under a prefix.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/log.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/storage_db_errors.h"
#include "quarn/storage/meta/utils.h"
#include "quarn/storage/storage_engine.h"
#include "quarn/storage/storage_metrics.h"

namespace quarn::storage {

namespace {

// Memory for a listed value grows by at most this much per read.
constexpr uint64_t kListReadPiece = 1 << 20;

// Reads a whole stored value of `length` bytes; nothing when it cannot be read whole. The buffer
// grows with the bytes that actually arrive, so a record whose length field is damaged (or far
// larger than its file) never makes the listing allocate that length up front.
std::optional<std::string> ReadWhole(Reader& reader, int64_t length) {
  const uint64_t want = static_cast<uint64_t>(std::max<int64_t>(length, 0));
  std::string value;
  while (value.size() < want) {
    const size_t filled = value.size();
    value.resize(filled + static_cast<size_t>(std::min(kListReadPiece, want - filled)));
    auto n = reader.Read(std::span<char>(value).subspan(filled));
    if (!n || *n == 0) return std::nullopt;
    value.resize(filled + *n);
  }
  return value;
}

}  // namespace

template <typename Entry, typename Visit>
kav::Result<ListPage<Entry>> StorageEngine::ScanRecords(std::string_view operation,
                                                        std::string_view op_name,
                                                        std::string_view prefix,
                                                        std::string_view start_key, int limit,
                                                        bool label_types, Visit visit) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  OperationMetrics metrics(operation);
  auto fail = [&](const kav::Error& err) {
    metrics.Count("error");
    metrics.CountError("rocksdb");
    return kav::Fail(MapRocksDBError(op_name, "", err));
  };

  auto it = meta_->NewIterator(CreateReadOptions(true, false));
  if (!it) return fail(it.error());
  const std::string boundary = MakeMetadataKey(prefix);
  const std::string start = MakeMetadataKey(start_key);
  // A start key before the prefix must not skip the keys under it.
  (*it)->Seek(start_key.empty() ? boundary : std::max(start, boundary));
  if (!start_key.empty() && (*it)->Valid() && (*it)->key().ToStringView() == start) (*it)->Next();

  ListPage<Entry> page;
  const int64_t now = kav::UnixSeconds(clock_.Now());
  for (; (*it)->Valid() && (*it)->key().starts_with(boundary) &&
         (limit <= 0 || page.entries.size() < static_cast<size_t>(limit));
       (*it)->Next()) {
    proto::ValueMessage record;
    const rocksdb::Slice value = (*it)->value();
    const bool decoded = record.ParseFromArray(value.data(), static_cast<int>(value.size()));
    if (decoded && IsExpired(record, now)) continue;
    if (decoded && label_types) metrics.SetStorageType(ValueTypeName(record.value_type()));
    const std::string_view user_key = ExtractUserKey((*it)->key().ToStringView());
    page.entries.push_back(visit(user_key, decoded ? &record : nullptr));
    page.next_key = user_key;
  }
  if (!(*it)->status().ok()) return fail(FromRocksDB((*it)->status()));
  page.more = (*it)->Valid() && (*it)->key().starts_with(boundary);
  if (!page.more) page.next_key.clear();
  metrics.Count("success");
  return page;
}

kav::Result<ListPage<std::string>> StorageEngine::ListKeysWithPagination(std::string_view prefix,
                                                                         std::string_view start_key,
                                                                         int limit) {
  return ScanRecords<std::string>(
      "list_paginated", "ListKeysWithPagination", prefix, start_key, limit, false,
      [](std::string_view user_key, proto::ValueMessage*) { return std::string(user_key); });
}

kav::Result<ListPage<KeyValue>> StorageEngine::ListKeyValuesWithPagination(
    std::string_view prefix, std::string_view start_key, int limit) {
  return ScanRecords<KeyValue>(
      "list_kv_paginated", "ListKeyValuesWithPagination", prefix, start_key, limit, true,
      [this](std::string_view user_key, proto::ValueMessage* record) {
        KeyValue entry{std::string(user_key), {}};
        if (record == nullptr) return entry;
        if (record->value_type() == proto::INLINE) {
          entry.value = std::move(*record->mutable_data());
          return entry;
        }
        if (record->value_type() != proto::RAW_FILE && record->value_type() != proto::SEGMENT) {
          return entry;
        }
        // A value that cannot be read whole is listed empty.
        auto stream = OpenValue(user_key, *record, ValueWindow{0, record->value_length()});
        if (stream) entry.value = ReadWhole(**stream, record->value_length()).value_or("");
        return entry;
      });
}

}  // namespace quarn::storage
