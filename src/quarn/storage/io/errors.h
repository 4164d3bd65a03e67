// Failures of the storage engine: StorageError, its kinds and constructors, and WrapError.
//
// Every failure the node-local store reports carries a StorageError as the typed payload of a
// kav::Error, so callers test the kind and the retryable flag instead of the text, through any
// number of wraps:
//
//   if (const StorageError* se = kav::As<StorageError>(err); se && se->type == ErrorType::kTypeNotFound)
//
// The error's text is "<op> <key>: <message>" (or "<op>: <message>" without a key); the cause is
// kept in the payload (`underlying`, see Unwrap) and as a hidden link of the chain, so kav::Is,
// kav::As and kav::ErrnoOf see through to it while the text stays the fixed message of the kind: an
// RPC peer never sees paths or OS details.
// All functions here are pure and thread-safe; the returned errors are immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::storage {

// The kind of a storage failure. The numbers are part of the RPC mapping and never change.
enum class ErrorType : int32_t {
  kTypeNotFound = 0,
  kTypeInvalidRequest = 1,  // no path of the engine produces it; the RPC layer still maps it
  kTypeStorageFull = 2,
  kTypeCorruption = 3,
  kTypeTemporary = 4,
  kTypeIO = 5,
  kTypeLock = 6,
  kTypeTimeout = 7,
  kTypeInternal = 8,
};

// The payload of every storage failure. Build it only through the New*Error constructors below,
// which fix the message and the retryable flag of each kind.
struct StorageError {
  ErrorType type = ErrorType::kTypeInternal;
  std::string op;       // the failing operation, such as "Get" or "Put"
  std::string key;      // the user key; empty when the constructor takes none
  std::string message;  // the fixed text of the kind
  bool retryable = false;
  std::optional<kav::Error> underlying;  // the cause; never printed

  // "<op> <key>: <message>", or "<op>: <message>" when the key is empty.
  std::string Text() const;
  const std::optional<kav::Error>& Unwrap() const { return underlying; }
  bool IsRetryable() const { return retryable; }
  ErrorType GetType() const { return type; }
};

// Constructors: each returns a new error whose payload is a StorageError with exactly the fields
// its arguments name.
kav::Error NewNotFoundError(std::string_view op, std::string_view key);
kav::Error NewStorageFullError(std::string_view op, const kav::Error& cause);
kav::Error NewCorruptionError(std::string_view op, std::string_view key, const kav::Error& cause);
kav::Error NewTemporaryError(std::string_view op, std::string_view key, const kav::Error& cause);
kav::Error NewIOError(std::string_view op, std::string_view key, const kav::Error& cause);
kav::Error NewIORetryableError(std::string_view op, std::string_view key, const kav::Error& cause);
kav::Error NewLockError(std::string_view op, std::string_view key, const kav::Error& cause);
kav::Error NewTimeoutError(std::string_view op, std::string_view key);
kav::Error NewInternalError(std::string_view op, const kav::Error& cause);

// The first StorageError in err's chain, or nullptr.
inline const StorageError* AsStorageError(const kav::Error& err) {
  return kav::As<StorageError>(err);
}

// The retryable flag of the first StorageError in err's chain; false when it holds none.
bool IsRetryable(const kav::Error& err);

// The kind of the first StorageError in err's chain; nothing when it holds none.
std::optional<ErrorType> GetType(const kav::Error& err);

// The cause of the first StorageError in err's chain, if it has one.
std::optional<kav::Error> Unwrap(const kav::Error& err);

// "storage closed": what every operation of a closed store or metadata database returns. A plain
// sentinel (recognise it with kav::Is), not a StorageError: retrying cannot help.
const kav::Error& ErrStorageClosed();

// The one form in which file operations wrap OS failures: "<op> <path>: <err>", with err (and its
// errno) still recognisable through kav::Is and kav::ErrnoOf.
kav::Error WrapError(std::string_view op, std::string_view path, const kav::Error& err);

}  // namespace quarn::storage
