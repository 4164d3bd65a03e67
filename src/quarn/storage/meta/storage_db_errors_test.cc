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
  const Case cases[] = {
      {rocksdb::Status::NotFound(), ErrorType::kTypeNotFound, false},
      {rocksdb::Status::Corruption("bad block"), ErrorType::kTypeCorruption, false},
      {rocksdb::Status::IOError("disk"), ErrorType::kTypeIO, false},
      {rocksdb::Status::Busy(), ErrorType::kTypeTemporary, true},
      {rocksdb::Status::Incomplete(), ErrorType::kTypeTemporary, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    const kav::Error err = MapRocksDBError("Get", "a/b", FromRocksDB(c.status));
    const StorageError* se = AsStorageError(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->type, c.kind);
    EXPECT_EQ(se->retryable, c.retryable);
    EXPECT_EQ(se->op, "Get");
    EXPECT_EQ(se->key, "a/b");
  }
}

TEST(MapRocksDBError, ClosedStaysClosed) {
  const kav::Error err = MapRocksDBError("Put", "k", ErrStorageClosed());
  EXPECT_TRUE(kav::Is(err, ErrStorageClosed()));
  EXPECT_EQ(AsStorageError(err), nullptr);
}

}  // namespace
}  // namespace quarn::storage
