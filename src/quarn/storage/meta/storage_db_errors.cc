#include "quarn/storage/meta/storage_db_errors.h"

#include "quarn/storage/io/errors.h"
#include "quarn/storage/meta/metadata.h"

namespace quarn::storage {

kav::Error MapRocksDBError(std::string_view op, std::string_view key, const kav::Error& err) {
  if (kav::Is(err, ErrStorageClosed())) return err;
  const RocksDBStatus* status = kav::As<RocksDBStatus>(err);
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
