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
  for (const Node* n = node_.get(); n->cause != nullptr; n = n->cause.get()) {
    if (!n->cause_printed && !with_hidden) break;
    if (!out.empty()) out += ": ";
    out += n->cause->message;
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
