/*
 * Checks that each storage failure kind becomes its status code and fixed message, and that the
 * kind is found through a wrapping. It also checks that an invalid request keeps its whole text
 * and that a non-storage failure comes back as itself.
 */
#include "quarn/server/service/status_map.h"

#include <gtest/gtest.h>

#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/storage/io/errors.h"

namespace quarn::server {
namespace {

TEST(MapStorageErrorToGRPC, EveryKindHasItsStatusFoundThroughWraps) {
  // One shared cause: its text must never reach a mapped message, which each case compares
  // exactly.
  const kav::Error cause("disk said no");
  struct Case {
    kav::Error err;
    grpc::StatusCode code;
    std::string text;
  };
  // The last entry wraps a storage-full failure in an outer message; the kind must still be found
  // and the outer text dropped.
  const Case cases[] = {
      {storage::NewNotFoundError("Get", "k"), grpc::StatusCode::NOT_FOUND, "resource not found"},
      {storage::NewStorageFullError("Put", cause), grpc::StatusCode::RESOURCE_EXHAUSTED,
       "storage capacity exceeded"},
      {storage::NewCorruptionError("Get", "k", cause), grpc::StatusCode::DATA_LOSS,
       "data corruption detected"},
      {storage::NewTemporaryError("Get", "k", cause), grpc::StatusCode::UNAVAILABLE,
       "service temporarily unavailable"},
      {storage::NewIORetryableError("Get", "k", cause), grpc::StatusCode::UNAVAILABLE,
       "temporary I/O error"},
      {storage::NewIOError("Get", "k", cause), grpc::StatusCode::INTERNAL, "storage I/O error"},
      {storage::NewLockError("Put", "k", cause), grpc::StatusCode::ABORTED,
       "resource temporarily locked"},
      {storage::NewTimeoutError("Get", "k"), grpc::StatusCode::DEADLINE_EXCEEDED,
       "operation timed out"},
      {storage::NewInternalError("Put", cause), grpc::StatusCode::INTERNAL, "internal error"},
      {kav::Wrap(storage::NewStorageFullError("Put", cause), "outer"),
       grpc::StatusCode::RESOURCE_EXHAUSTED, "storage capacity exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.What());
    const kav::Error mapped = MapStorageErrorToGRPC(c.err);
    // ToStatus reads the grpc::Status back out of the mapped error, so code and message are
    // checked as a client receives them.
    const grpc::Status st = router::ToStatus(mapped);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.text);
    EXPECT_EQ(mapped.What(),
              "rpc error: code = " + router::StatusCodeName(c.code) + " desc = " + c.text);
  }
}

TEST(MapStorageErrorToGRPC, AnInvalidRequestKeepsItsWholeTextAndOtherFailuresPassUnchanged) {
  storage::StorageError invalid;
  invalid.type = storage::ErrorType::kTypeInvalidRequest;
  // The StorageError rides as the payload of an error whose text is "Put: bad range", and that
  // whole text must become the status message.
  const kav::Error err = kav::Error::WithPayload(std::string("Put: bad range"), invalid);
  const grpc::Status st = router::ToStatus(MapStorageErrorToGRPC(err));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Put: bad range");

  const kav::Error plain("routing failed");
  // Compared with SameAs rather than by text: a failure holding no StorageError must come back as
  // itself.
  EXPECT_TRUE(MapStorageErrorToGRPC(plain).SameAs(plain));
}

}  // namespace
}  // namespace quarn::server
