/*
 * Wraps nlohmann::ordered_json behind calls that report errors as Result instead of throwing.
 * ParseObject turns text into a top-level object, and each Read function then pulls one typed
 * field from it into a caller's variable, all keeping the rule that an absent or null field is no
 * error and changes nothing. Dump writes a value back as compact text.
 */
#include "cache/json_fields.h"

#include <limits>

namespace kav::cache::json {

namespace {

// The value under `name`, or nullptr when it is absent or null.
const Object* Find(const Object& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::unexpected<Error> WrongType(std::string_view name, std::string_view want) {
  return Fail("JSON field \"" + std::string(name) + "\" is not " + std::string(want));
}

}  // namespace

std::string Dump(const Object& value) {
  // Indent -1 gives one line with no added white space, and ensure_ascii false keeps non-ASCII
  // text as UTF-8 rather than escaping it.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Object> ParseObject(std::string_view text, std::string_view what) {
  // With exceptions off, text that does not parse comes back as a discarded value rather than a
  // throw.
  Object parsed = Object::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Fail("invalid " + std::string(what) + " JSON");
  if (!parsed.is_object()) return Fail(std::string(what) + " JSON is not an object");
  return parsed;
}

Result<void> ReadString(const Object& object, std::string_view name, std::string& out) {
  const Object* v = Find(object, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(name, "a string");
  out = v->get_ref<const std::string&>();
  return {};
}

Result<void> ReadInt64(const Object& object, std::string_view name, int64_t& out) {
  const Object* v = Find(object, name);
  if (v == nullptr) return {};
  // nlohmann stores a non-negative integer as unsigned, so 5 takes this branch; only values above
  // INT64_MAX are refused here.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return WrongType(name, "a 64-bit integer");
    out = static_cast<int64_t>(u);
    return {};
  }
  // A number with a fraction, such as 1.5, fails this test and is refused rather than truncated.
  if (!v->is_number_integer()) return WrongType(name, "an integer");
  out = v->get<int64_t>();
  return {};
}

Result<void> ReadInt(const Object& object, std::string_view name, int& out) {
  // Starting from `out` leaves it unchanged when the key is missing, and that old value passes the
  // range check.
  int64_t wide = out;
  KAV_RETURN_IF_ERROR(ReadInt64(object, name, wide));
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return WrongType(name, "a 32-bit integer");
  }
  out = static_cast<int>(wide);
  return {};
}

Result<void> ReadStringMap(const Object& object, std::string_view name, std::map<std::string, std::string>& out) {
  const Object* v = Find(object, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return WrongType(name, "an object");
  // Filling a local map leaves `out` untouched when any value turns out not to be a string.
  std::map<std::string, std::string> read;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return WrongType(name, "an object of strings");
    read.emplace(it.key(), it.value().get_ref<const std::string&>());
  }
  out = std::move(read);
  return {};
}

}  // namespace kav::cache::json
