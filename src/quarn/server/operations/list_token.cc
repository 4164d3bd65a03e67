#include "quarn/server/operations/list_token.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/utf8.h"

namespace quarn::server {
namespace {

// JSON text of bytes: ASCII as JSON escapes it, every other byte as \u00XX.
void AppendBytesAsJson(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The bytes that AppendBytesAsJson wrote, from the UTF-8 the JSON parser made of them; nothing
// when a code point is above U+00FF (no token of ours holds one).
std::optional<std::string> BytesFromJson(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    uint32_t cp = 0;
    const size_t n = kav::DecodeUtf8(utf8, cp);
    if (n == 0 || cp > 0xff) return std::nullopt;
    out += static_cast<char>(cp);
    utf8.remove_prefix(n);
  }
  return out;
}

struct Decoded {
  NodeCursors cursors;
  std::string prefix;
};

std::optional<Decoded> DecodeJson(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Decoded out;
  if (auto it = doc.find("prefix"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    auto prefix = BytesFromJson(it->get_ref<const std::string&>());
    if (!prefix) return std::nullopt;
    out.prefix = std::move(*prefix);
  }
  if (auto it = doc.find("node_cursors"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [node, cursor] : it->items()) {
      if (!cursor.is_string()) return std::nullopt;
      auto id = BytesFromJson(node);
      auto key = BytesFromJson(cursor.get_ref<const std::string&>());
      if (!id || !key) return std::nullopt;
      out.cursors.emplace(std::move(*id), std::move(*key));
    }
  }
  return out;
}

}  // namespace

std::string EncodeContinuationToken(const NodeCursors& cursors, std::string_view prefix) {
  if (cursors.empty()) return "";
  std::string json = "{\"node_cursors\":{";
  bool first = true;
  for (const auto& [node, cursor] : cursors) {
    if (!first) json += ',';
    first = false;
    AppendBytesAsJson(json, node);
    json += ':';
    AppendBytesAsJson(json, cursor);
  }
  json += "},\"prefix\":";
  AppendBytesAsJson(json, prefix);
  json += '}';
  return kav::EncodeBase64(json);
}

kav::Result<ParsedToken> ParseContinuationToken(std::string_view token, std::string_view prefix) {
  ParsedToken parsed;
  if (token.empty()) return parsed;
  // Strict: each token of ours is the one canonical encoding of its JSON; any other text is a
  // plain start key.
  const kav::Result<std::string> json = kav::DecodeBase64Strict(token);
  if (!json) {
    kav::log::Debug("Token is not base64, treating as plain start key", {{"token", token}});
    parsed.plain_start_key = true;
    return parsed;
  }
  std::optional<Decoded> decoded = DecodeJson(*json);
  if (!decoded) {
    kav::log::Debug("Token is not valid JSON, treating as plain start key", {{"token", token}});
    parsed.plain_start_key = true;
    return parsed;
  }
  if (decoded->prefix != prefix) {
    return kav::Fail(fmt::format("prefix mismatch: token has '{}', request has '{}'",
                                 decoded->prefix, prefix));
  }
  parsed.cursors = std::move(decoded->cursors);
  return parsed;
}

}  // namespace quarn::server
