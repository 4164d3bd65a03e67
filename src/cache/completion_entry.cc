#include "cache/completion_entry.h"

#include "auth/crypto.h"
#include "cache/json_fields.h"

namespace kav::cache {

namespace {

// Standard Base64 with padding (RFC 4648). The body is a small XML document, so the text is built
// in one string.
std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

Result<std::string> CompletionEntry::Encode() const {
  json::Object out = json::Object::object();
  out["status_code"] = status_code;
  out["headers"] = headers;
  out["body"] = EncodeBase64(body);
  return json::Dump(out);
}

Result<CompletionEntry> DecodeCompletionEntry(std::string_view text) {
  KAV_ASSIGN_OR_RETURN(const json::Object object, json::ParseObject(text, "completion entry"));
  CompletionEntry entry;
  KAV_RETURN_IF_ERROR(json::ReadInt(object, "status_code", entry.status_code));
  KAV_RETURN_IF_ERROR(json::ReadStringMap(object, "headers", entry.headers));
  std::string body64;
  KAV_RETURN_IF_ERROR(json::ReadString(object, "body", body64));
  Result<std::string> body = auth::DecodeBase64Strict(body64);
  if (!body) return Fail(Wrap(body.error(), "completion entry body"));
  entry.body = std::move(*body);
  return entry;
}

}  // namespace kav::cache
