// Error values of every subsystem: an immutable chain of messages with optional typed payloads.
//
// An Error is cheap to copy (one shared pointer) and safe to share between threads. A chain is built
// by wrapping: Wrap(cause, "failed to start ring manager") prints
// "failed to start ring manager: <cause>". Sentinels are recognised by identity through any number
// of wraps (Is); typed payloads such as a storage error are found through the chain (As<T>); the errno
// of an operating-system failure stays attached (ErrnoOf), so callers can tell ENOENT from ENOSPC.
#pragma once

#include <any>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kav {

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string message);

  // A failure of the operating system: "<context>: <strerror(errno_value)>", with the errno kept.
  static Error FromErrno(int errno_value, std::string_view context);

  // Whether What() prints a cause after the error's own message. A hidden cause is still found by
  // Is, As and ErrnoOf: for errors whose own text is fixed but whose cause must stay recognisable.
  enum class CauseText { kPrinted, kHidden };

  // An error that carries a typed payload (found again with As<T>). `message` is its own text.
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error* cause = nullptr,
                           CauseText cause_text = CauseText::kPrinted) {
    return Error(std::make_shared<const Node>(Node{std::move(message), cause ? cause->node_ : nullptr,
                                                   std::any(std::move(payload)), 0,
                                                   cause_text == CauseText::kPrinted}));
  }

  // This error's own message, without its causes.
  const std::string& Message() const { return node_->message; }
  // The whole chain: "outer: middle: inner" (up to the first hidden cause). What peers and S3
  // clients may see.
  std::string What() const;
  // The whole chain with its hidden causes too: "storage I/O error: write /d/f: No space left on
  // device". For log records (a log field of an Error prints it), never for replies.
  std::string Detail() const;
  // The wrapped cause, or nothing at the end of the chain.
  std::optional<Error> Cause() const;

  // True when both values are the very same error (not merely equal texts).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any payload;
    int errno_value = 0;
    bool cause_printed = true;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::string Render(bool with_hidden) const;

  friend Error Wrap(const Error& cause, std::string message);
  friend bool Is(const Error& err, const Error& sentinel);
  friend int ErrnoOf(const Error& err);
  template <typename T>
  friend const T* As(const Error& err);

  std::shared_ptr<const Node> node_;
};

// Result of an operation that can fail. Result<void> for operations without a value.
template <typename T>
using Result = std::expected<T, Error>;

// An unexpected Error, for `return Fail("...")` in functions returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// "message: <cause>", with `cause` still recognisable through Is/As/ErrnoOf.
Error Wrap(const Error& cause, std::string message);

// True when `sentinel` is `err` or any error in its chain (identity, not text).
bool Is(const Error& err, const Error& sentinel);

// The errno of the first operating-system failure in the chain, or 0.
int ErrnoOf(const Error& err);

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

}  // namespace kav

// Propagates the error of a Result<void> expression.
#define KAV_RETURN_IF_ERROR(expr)                                 \
  do {                                                            \
    if (auto kav_status_ = (expr); !kav_status_) {                \
      return std::unexpected<::kav::Error>(std::move(kav_status_).error()); \
    }                                                             \
  } while (false)

#define KAV_CONCAT_INNER_(a, b) a##b
#define KAV_CONCAT_(a, b) KAV_CONCAT_INNER_(a, b)

// Declares `lhs` from the value of a Result expression, or propagates its error.
#define KAV_ASSIGN_OR_RETURN(lhs, expr) \
  KAV_ASSIGN_OR_RETURN_IMPL_(KAV_CONCAT_(kav_result_, __LINE__), lhs, expr)
#define KAV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                      \
  auto tmp = (expr);                                                     \
  if (!tmp) return std::unexpected<::kav::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
