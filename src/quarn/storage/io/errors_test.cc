/*
 * Tests that each constructor fixes its kind, text, retry flag and cause; that the queries find
 * the first StorageError through plain wraps and ignore one nested as its cause; that errors
 * without a payload report no kind; and that a cause stays recognisable through kav::Is and
 * kav::ErrnoOf while its text, unlike WrapError's, never prints.
 */
#include "quarn/storage/io/errors.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quarn::storage {
namespace {

TEST(StorageError, ConstructorsFixKindMessageAndRetryFlag) {
  const kav::Error cause("disk on fire");
  struct Case {
    kav::Error err;
    ErrorType type;
    std::string text;
    bool retryable;
    bool has_cause;
  };
  // One row per constructor; only NotFound and Timeout take no cause, so they alone expect
  // has_cause false.
  const Case cases[] = {
      {NewNotFoundError("Get", "a/b"), ErrorType::kTypeNotFound, "Get a/b: key not found", false,
       false},
      {NewStorageFullError("Put", cause), ErrorType::kTypeStorageFull,
       "Put: storage capacity exceeded", false, true},
      {NewCorruptionError("Get", "k", cause), ErrorType::kTypeCorruption,
       "Get k: data corruption detected", false, true},
      {NewTemporaryError("Put", "k", cause), ErrorType::kTypeTemporary,
       "Put k: temporary storage error", true, true},
      {NewIOError("Get", "k", cause), ErrorType::kTypeIO, "Get k: storage I/O error", false, true},
      {NewIORetryableError("Get", "k", cause), ErrorType::kTypeIO, "Get k: storage I/O error", true,
       true},
      {NewLockError("Delete", "k", cause), ErrorType::kTypeLock,
       "Delete k: resource is temporarily locked", true, true},
      {NewTimeoutError("Get", "k"), ErrorType::kTypeTimeout, "Get k: operation timed out", true,
       false},
      {NewInternalError("Put", cause), ErrorType::kTypeInternal, "Put: internal storage error",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cause never shows in the text.
    EXPECT_EQ(c.err.What(), c.text);
    const StorageError* se = AsStorageError(c.err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->GetType(), c.type);
    EXPECT_EQ(se->Text(), c.text);
    EXPECT_EQ(IsRetryable(c.err), c.retryable);
    EXPECT_EQ(GetType(c.err), c.type);
    // ASSERT, so the dereference below only runs when a cause is present.
    ASSERT_EQ(Unwrap(c.err).has_value(), c.has_cause);
    if (c.has_cause) {
      // SameAs checks that the cause kept is the error passed in, not just one with the same text.
      EXPECT_TRUE(Unwrap(c.err)->SameAs(cause));
    }
  }
}

TEST(StorageError, FoundThroughWraps) {
  // Each wrap puts its own text in front, giving "outer: inner: " ahead of the storage text
  // checked below.
  const kav::Error err = kav::Wrap(kav::Wrap(NewLockError("Put", "k", kav::Error("busy")), "inner"),
                                   "outer");
  EXPECT_TRUE(IsRetryable(err));
  EXPECT_EQ(GetType(err), ErrorType::kTypeLock);
  EXPECT_EQ(err.What(), "outer: inner: Put k: resource is temporarily locked");

  // The first StorageError of the chain decides, not one wrapped inside it.
  const kav::Error nested = NewInternalError("Put", NewTimeoutError("Get", "k"));
  EXPECT_FALSE(IsRetryable(nested));
  EXPECT_EQ(GetType(nested), ErrorType::kTypeInternal);
}

TEST(StorageError, PlainErrorsHaveNoKind) {
  const kav::Error plain("boom");
  EXPECT_FALSE(IsRetryable(plain));
  EXPECT_EQ(GetType(plain), std::nullopt);
  EXPECT_EQ(Unwrap(plain), std::nullopt);
  // A plain error has no payload to read, so every query answers its empty value.
  EXPECT_EQ(AsStorageError(plain), nullptr);
}

TEST(WrapError, KeepsTheCauseRecognisable) {
  const kav::Error enospc = kav::Error::FromErrno(ENOSPC, "write");
  const kav::Error err = WrapError("write", "/data/files/x", enospc);
  // WrapError prints the cause's text, OS message included, after "<op> <path>: ".
  EXPECT_EQ(err.What(), "write /data/files/x: write: No space left on device");
  EXPECT_TRUE(kav::Is(err, enospc));
  EXPECT_EQ(kav::ErrnoOf(err), ENOSPC);
}

TEST(StorageError, CauseIsRecognisableButNotPrinted) {
  const kav::Error enospc = kav::Error::FromErrno(ENOSPC, "write /data/files/x");
  const kav::Error err = kav::Wrap(NewIOError("Put", "k", enospc), "storage put");
  // The ENOSPC text and its path never appear, though both checks below still find the cause.
  EXPECT_EQ(err.What(), "storage put: Put k: storage I/O error");
  EXPECT_TRUE(kav::Is(err, enospc));
  EXPECT_EQ(kav::ErrnoOf(err), ENOSPC);
  ASSERT_NE(kav::As<StorageError>(err), nullptr);
  EXPECT_EQ(kav::As<StorageError>(err)->type, ErrorType::kTypeIO);
}

}  // namespace
}  // namespace quarn::storage
