/*
 * Bridges KVLogger records to the structured logger. Log walks the alternating keys and values,
 * turns each pair into a typed field, and takes the level from any "level" key. It then writes one
 * record under kLogAdapterLabel when that level is enabled. DefaultKVLogger hands every caller the
 * same adapter.
 */
#include "quarn/coordinator/kv/log_adapter.h"

#include <optional>

#include "base/log.h"

namespace quarn::kv {
namespace {

using kav::log::Level;

// Merges the lambdas into one visitor for std::visit in FieldOf.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Gives text only for the three text-like alternatives: a null const char* or an empty renderer
// yields "", and any other type yields nullopt.
std::optional<std::string> TextOf(const KVArg& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* s = std::get_if<const char*>(&v)) return *s ? std::string(*s) : std::string();
  if (const auto* r = std::get_if<TextRenderer>(&v)) return r->render ? r->render() : std::string();
  return std::nullopt;
}

// The logger has no trace level: a record at trace is one that no configuration shows.
std::optional<Level> LevelOf(const std::string& text) {
  if (text == "debug") return std::nullopt;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  // Any other text, for example "verbose", is logged at debug rather than dropped.
  return Level::kDebug;
}

// A JSON value as a structured field value: objects nest, texts, numbers and booleans keep their
// types, lists of texts stay lists; anything else is written as its JSON text.
kav::log::Value ValueOf(const nlohmann::json& j) {
  switch (j.type()) {
    // JSON null becomes a null field value.
    case nlohmann::json::value_t::null: return nullptr;
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return j.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::object: {
      kav::log::Value::Group group;
      for (const auto& [k, v] : j.items()) group.push_back(kav::log::Field{k, ValueOf(v)});
      return group;
    }
    case nlohmann::json::value_t::array: {
      kav::log::Value::List texts;
      for (const auto& v : j) {
        // One non-text element turns the whole array into its compact JSON text, so ["a",1] is
        // written as that text. `replace` substitutes invalid UTF-8 instead of throwing.
        if (!v.is_string()) return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        texts.push_back(v.get<std::string>());
      }
      return texts;
    }
    default:
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// int widens to int64_t. An Error ignores its key and always becomes "error" with its message. A
// null pointer or an empty renderer becomes "".
kav::log::Field FieldOf(const std::string& key, const KVArg& value) {
  return std::visit(
      Overload{
          [&](const std::string& s) { return kav::log::Field{key, s}; },
          [&](const char* s) { return kav::log::Field{key, std::string(s ? s : "")}; },
          [&](bool b) { return kav::log::Field{key, b}; },
          [&](int i) { return kav::log::Field{key, static_cast<int64_t>(i)}; },
          [&](int64_t i) { return kav::log::Field{key, i}; },
          [&](uint64_t u) { return kav::log::Field{key, u}; },
          [&](double d) { return kav::log::Field{key, d}; },
          [&](const kav::Error& e) { return kav::log::Field{"error", e.What()}; },
          [&](const TextRenderer& r) { return kav::log::Field{key, r.render ? r.render() : std::string()}; },
          [&](const nlohmann::json& j) { return kav::log::Field{key, ValueOf(j)}; },
      },
      value);
}

}  // namespace

// A function-local static is built once on first use, and every caller shares it.
const KVLogger& DefaultKVLogger() {
  static const StructuredLogAdapter adapter;
  return adapter;
}

kav::Result<void> StructuredLogAdapter::Log(const std::vector<KVArg>& keyvals) const {
  // Starts at info, so a record with no "level" key is logged at info.
  std::optional<Level> level = Level::kInfo;
  std::vector<kav::log::Field> fields;
  // `i + 1 < size` skips an unpaired last entry: with 5 entries, pairs 0–1 and 2–3 are read and
  // entry 4 is ignored.
  for (size_t i = 0; i + 1 < keyvals.size(); i += 2) {
    const std::string* key = std::get_if<std::string>(&keyvals[i]);
    std::string key_text;
    if (key == nullptr) {
      const auto* c = std::get_if<const char*>(&keyvals[i]);
      // A key that is not text skips its whole pair, since the loop still advances by two.
      if (c == nullptr || *c == nullptr) continue;  // keys must be text
      key_text = *c;
      key = &key_text;
    }
    if (*key == "level") {
      std::optional<std::string> text = TextOf(keyvals[i + 1]);
      // A level given as non-text or empty is ignored, and the level set before stays.
      if (!text || text->empty()) continue;
      level = LevelOf(*text);
      fields.clear();  // a new record replaces what was begun
      continue;
    }
    fields.push_back(FieldOf(*key, keyvals[i + 1]));
  }
  // A "debug" level (nullopt) or a disabled one writes nothing, and Log still reports success.
  if (!level || !kav::log::Enabled(*level)) return {};
  kav::log::detail::Write(*level, kLogAdapterLabel, fields.data(), fields.size());
  return {};
}

}  // namespace quarn::kv
