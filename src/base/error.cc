#include "base/error.h"

#include <cstring>
#include <optional>

namespace kav {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}, 0})) {}

Error Error::FromErrno(int errno_value, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += std::strerror(errno_value);  // glibc returns a static text for every value
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, {}, errno_value}));
}

std::string Error::Render(bool with_hidden) const {
  std::string out = node_->message;
  const Node* n = node_.get();
  while (n->cause != nullptr) {
    const Node* cause = n->cause.get();
    if (!n->cause_printed) {
      if (!with_hidden) break;
      // A typed error often takes its cause's whole text as its own message and hides the cause
      // so that it is not said twice: skip what the cause's own text says, go on after it.
      if (n->message.ends_with(Error(n->cause).What())) {
        while (cause->cause_printed && cause->cause != nullptr) cause = cause->cause.get();
        n = cause;
        continue;
      }
    }
    if (!out.empty()) out += ": ";
    out += cause->message;
    n = cause;
  }
  return out;
}

std::string Error::What() const { return Render(false); }

std::string Error::Detail() const { return Render(true); }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), cause.node_, {}, 0}));
}

bool Is(const Error& err, const Error& sentinel) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errno_value != 0) return n->errno_value;
  }
  return 0;
}

}  // namespace kav
