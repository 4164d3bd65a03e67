/*
 * Checks how MapRocksDBError sorts RocksDB statuses into the store's error kinds. Each table case
 * wraps a status with FromRocksDB, maps it as a Get of "a/b" and compares the kind, the retryable
 * flag, the operation and the key. A second test checks that the closed-store sentinel passes
 * through unchanged instead of becoming a StorageError.
 */
#include "quarn/storage/meta/storage_db_errors.h"

#include <gtest/gtest.h>

#include "quarn/storage/io/errors.h"
#include "quarn/storage/meta/metadata.h"

namespace quarn::storage {
namespace {

TEST(MapRocksDBError, KindsFollowTheDatabaseStatus) {
  struct Case {
    rocksdb::Status status;
    ErrorType kind;
    bool retryable;
  };
  // Busy and Incomplete have no case of their own and reach the mapper's default kind. An IOError
  // with soft or hard severity is caught before the code switch and becomes temporary and
  // retryable. With unrecoverable severity it falls through to the code switch and stays an I/O
  // error.
  const Case cases[] = {
      {rocksdb::Status::NotFound(), ErrorType::kTypeNotFound, false},
      {rocksdb::Status::Corruption("bad block"), ErrorType::kTypeCorruption, false},
      {rocksdb::Status::IOError("disk"), ErrorType::kTypeIO, false},
      {rocksdb::Status::Busy(), ErrorType::kTypeTemporary, true},
      {rocksdb::Status::Incomplete(), ErrorType::kTypeTemporary, true},
      // Refusals the database gets over by itself or on Resume: the write can be kept and tried
      // again, never taken as final.
      {rocksdb::Status::NoSpace(), ErrorType::kTypeStorageFull, false},
      {rocksdb::Status(rocksdb::Status::IOError("flush failed"), rocksdb::Status::Severity::kHardError),
       ErrorType::kTypeTemporary, true},
      {rocksdb::Status(rocksdb::Status::IOError("sync failed"), rocksdb::Status::Severity::kSoftError),
       ErrorType::kTypeTemporary, true},
      {rocksdb::Status(rocksdb::Status::IOError("manifest"), rocksdb::Status::Severity::kUnrecoverableError),
       ErrorType::kTypeIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    // The mapper finds the status with kav::As, so the wrapped error must carry it for any case
    // other than the default to be chosen.
    const kav::Error err = MapRocksDBError("Get", "a/b", FromRocksDB(c.status));
    const StorageError* se = AsStorageError(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->type, c.kind);
    EXPECT_EQ(se->retryable, c.retryable);
    EXPECT_EQ(se->op, "Get");
    if (c.kind != ErrorType::kTypeStorageFull) {  // that kind names no key
      EXPECT_EQ(se->key, "a/b");
    }
  }
}

TEST(MapRocksDBError, ClosedStaysClosed) {
  const kav::Error err = MapRocksDBError("Put", "k", ErrStorageClosed());
  EXPECT_TRUE(kav::Is(err, ErrStorageClosed()));
  // The sentinel comes back as it is, so there is no StorageError inside it to find.
  EXPECT_EQ(AsStorageError(err), nullptr);
}

}  // namespace
}  // namespace quarn::storage
