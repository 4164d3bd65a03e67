#include "quarn/storage/meta/storage_db_errors.h"

#include "quarn/storage/io/errors.h"
#include "quarn/storage/meta/metadata.h"

namespace quarn::storage {

namespace {

// A refusal for a background error that the database gets over by itself or on Resume (a full
// volume that gets room, a flush that can be tried again): the store can take the write later,
// so the caller may keep it and try again rather than take the refusal as final.
bool Resumable(const RocksDBStatus& status) {
  using Severity = rocksdb::Status::Severity;
  return status.severity == Severity::kSoftError || status.severity == Severity::kHardError;
}

}  // namespace

kav::Error MapRocksDBError(std::string_view op, std::string_view key, const kav::Error& err) {
  if (kav::Is(err, ErrStorageClosed())) return err;
  const RocksDBStatus* status = kav::As<RocksDBStatus>(err);
  if (status != nullptr && status->subcode == rocksdb::Status::kNoSpace) return NewStorageFullError(op, err);
  if (status != nullptr && Resumable(*status)) return NewTemporaryError(op, key, err);
  switch (status ? status->code : rocksdb::Status::kOk) {
    case rocksdb::Status::kNotFound:
      return NewNotFoundError(op, key);
    case rocksdb::Status::kCorruption:
      return NewCorruptionError(op, key, err);
    case rocksdb::Status::kIOError:
      return NewIOError(op, key, err);
    default:
      return NewTemporaryError(op, key, err);
  }
}

}  // namespace quarn::storage
