// HTTP header fields as an ordered list of name/value pairs.
//
// Names keep the spelling they were received or set with; lookups ignore ASCII case. A response
// writer sends names in canonical form ("x-amz-request-id" -> "X-Amz-Request-Id") unless the field
// was set with SetExact, which keeps the caller's spelling on the wire (S3 user metadata keys). Order is
// kept, so repeated fields come back in the order they arrived.
// Not thread-safe: one request or response owns its Headers. Nothing blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kav::http {

// True when `a` and `b` are equal ignoring ASCII case (header names, tokens).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool exact = false;  // send the name exactly as spelled, not canonicalised
  };
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, or "" when absent (use Has to tell absent from empty).
  std::string_view Get(std::string_view name) const {
    for (const Field& f : fields_) {
      if (EqualFold(f.name, name)) return f.value;
    }
    return {};
  }

  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Field& f : fields_) {
      if (EqualFold(f.name, name)) out.push_back(f.value);
    }
    return out;
  }

  bool Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return EqualFold(f.name, name); });
  }

  // Replaces every value of `name` by this one, keeping the position of the first.
  void Set(std::string_view name, std::string value) { Replace(name, std::move(value), false); }

  // Like Set, but the name goes on the wire exactly as spelled here.
  void SetExact(std::string_view name, std::string value) { Replace(name, std::move(value), true); }

  // Appends one more value of `name`.
  void Add(std::string_view name, std::string value) {
    fields_.push_back(Field{std::string(name), std::move(value), false});
  }

  void Del(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return EqualFold(f.name, name); }),
                  fields_.end());
  }

  void Clear() { fields_.clear(); }
  // Room for `n` fields without growing again.
  void Reserve(size_t n) { fields_.reserve(n); }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  void Replace(std::string_view name, std::string value, bool exact) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return EqualFold(f.name, name); });
    if (first == fields_.end()) {
      fields_.push_back(Field{std::string(name), std::move(value), exact});
      return;
    }
    first->name = std::string(name);
    first->value = std::move(value);
    first->exact = exact;
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& f) { return EqualFold(f.name, name); }),
                  fields_.end());
  }

  std::vector<Field> fields_;
};

}  // namespace kav::http
