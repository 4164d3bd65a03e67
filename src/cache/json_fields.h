// Reading and writing the cache's stored JSON records without exceptions: nlohmann's throwing calls
// stay behind these functions. Internal to the cache library.
// Free functions; thread-safe for distinct objects; nothing blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kav::cache::json {

using Object = nlohmann::ordered_json;

// The text of `value`; invalid UTF-8 in its strings comes out as U+FFFD instead of an exception.
std::string Dump(const Object& value);

// `text` parsed as a JSON object, or an error naming `what`.
Result<Object> ParseObject(std::string_view text, std::string_view what);

// Each reads `name` of `object` into `out` when present and not null; a value of another type is
// an error. A missing key leaves `out` alone.
Result<void> ReadString(const Object& object, std::string_view name, std::string& out);
Result<void> ReadInt64(const Object& object, std::string_view name, int64_t& out);
Result<void> ReadInt(const Object& object, std::string_view name, int& out);
Result<void> ReadStringMap(const Object& object, std::string_view name, std::map<std::string, std::string>& out);

}  // namespace kav::cache::json
