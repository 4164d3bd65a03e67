/*
 * Builds every storage failure as a kav::Error carrying a StorageError payload. The New*Error
 * constructors differ only in the kind, the fixed message, the retryable flag and whether a cause
 * is passed, and all go through Make. The queries IsRetryable, GetType and Unwrap read the first
 * StorageError in a chain through AsStorageError and answer false or nothing for a chain with
 * none.
 */
#include "quarn/storage/io/errors.h"

#include <utility>

namespace quarn::storage {
namespace {

// The fixed messages are the only part of a failure's text after the op and key; no cause text is
// ever appended.
constexpr std::string_view kMsgNotFound = "key not found";
constexpr std::string_view kMsgStorageFull = "storage capacity exceeded";
constexpr std::string_view kMsgCorruption = "data corruption detected";
constexpr std::string_view kMsgTemporary = "temporary storage error";
constexpr std::string_view kMsgIO = "storage I/O error";
constexpr std::string_view kMsgLock = "resource is temporarily locked";
constexpr std::string_view kMsgTimeout = "operation timed out";
constexpr std::string_view kMsgInternal = "internal storage error";

// A null `cause` gives a payload with no underlying error and an error with no cause link;
// otherwise the payload holds its own copy of the cause as well as the chain's hidden link.
kav::Error Make(ErrorType type, std::string_view op, std::string_view key, std::string_view message,
                bool retryable, const kav::Error* cause) {
  StorageError se{type,
                  std::string(op),
                  std::string(key),
                  std::string(message),
                  retryable,
                  cause ? std::optional<kav::Error>(*cause) : std::nullopt};
  // The cause is a hidden link: the text stays the storage error's own, while Is, As and ErrnoOf
  // still see through to it (ENOSPC, a context's cancellation).
  std::string text = se.Text();
  return kav::Error::WithPayload(std::move(text), std::move(se), cause, kav::Error::CauseText::kHidden);
}

}  // namespace

// Example: op "Get" and key "a/b" give "Get a/b: key not found"; op "Put" with an empty key gives
// "Put: storage capacity exceeded", with no space before the colon.
std::string StorageError::Text() const {
  std::string out = op;
  if (!key.empty()) {
    out += ' ';
    out += key;
  }
  out += ": ";
  out += message;
  return out;
}

kav::Error NewNotFoundError(std::string_view op, std::string_view key) {
  return Make(ErrorType::kTypeNotFound, op, key, kMsgNotFound, false, nullptr);
}

kav::Error NewStorageFullError(std::string_view op, const kav::Error& cause) {
  return Make(ErrorType::kTypeStorageFull, op, {}, kMsgStorageFull, false, &cause);
}

kav::Error NewCorruptionError(std::string_view op, std::string_view key, const kav::Error& cause) {
  return Make(ErrorType::kTypeCorruption, op, key, kMsgCorruption, false, &cause);
}

kav::Error NewTemporaryError(std::string_view op, std::string_view key, const kav::Error& cause) {
  return Make(ErrorType::kTypeTemporary, op, key, kMsgTemporary, true, &cause);
}

kav::Error NewIOError(std::string_view op, std::string_view key, const kav::Error& cause) {
  return Make(ErrorType::kTypeIO, op, key, kMsgIO, false, &cause);
}

// Same kind and message as NewIOError; only the retryable flag differs, so callers tell the two
// apart by IsRetryable, not by the text.
kav::Error NewIORetryableError(std::string_view op, std::string_view key, const kav::Error& cause) {
  return Make(ErrorType::kTypeIO, op, key, kMsgIO, true, &cause);
}

kav::Error NewLockError(std::string_view op, std::string_view key, const kav::Error& cause) {
  return Make(ErrorType::kTypeLock, op, key, kMsgLock, true, &cause);
}

// Timeouts and not-found take no cause, so their Unwrap is always empty.
kav::Error NewTimeoutError(std::string_view op, std::string_view key) {
  return Make(ErrorType::kTypeTimeout, op, key, kMsgTimeout, true, nullptr);
}

kav::Error NewInternalError(std::string_view op, const kav::Error& cause) {
  return Make(ErrorType::kTypeInternal, op, {}, kMsgInternal, false, &cause);
}

// Only the first StorageError counts: an internal error wrapping a timeout is not retryable
// although the timeout is.
bool IsRetryable(const kav::Error& err) {
  const StorageError* se = AsStorageError(err);
  return se != nullptr && se->retryable;
}

std::optional<ErrorType> GetType(const kav::Error& err) {
  const StorageError* se = AsStorageError(err);
  if (se == nullptr) return std::nullopt;
  return se->type;
}

std::optional<kav::Error> Unwrap(const kav::Error& err) {
  const StorageError* se = AsStorageError(err);
  if (se == nullptr) return std::nullopt;
  // Empty both for an error with no StorageError and for one whose StorageError has no cause.
  return se->underlying;
}

const kav::Error& ErrStorageClosed() {
  // A function-local static, built on first use, so every call returns the same object.
  static const kav::Error err("storage closed");
  return err;
}

kav::Error WrapError(std::string_view op, std::string_view path, const kav::Error& err) {
  std::string context(op);
  context += ' ';
  context += path;
  // Example: op "write", path "/data/files/x" and an ENOSPC error give "write /data/files/x: "
  // followed by the error's own text, kept as a visible cause, unlike the storage constructors.
  return kav::Wrap(err, std::move(context));
}

}  // namespace quarn::storage
