/*
 * Turns a CompletionEntry into JSON text and back through the json_fields helpers, carrying the
 * body as Base64 so its raw bytes survive as plain ASCII in the text.
 */
#include "cache/completion_entry.h"

#include "base/crypto.h"
#include "cache/json_fields.h"

namespace kav::cache {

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
  // Missing fields keep their defaults, so "{}" decodes to status 0, no headers and an empty body.
  KAV_RETURN_IF_ERROR(json::ReadInt(object, "status_code", entry.status_code));
  KAV_RETURN_IF_ERROR(json::ReadStringMap(object, "headers", entry.headers));
  std::string body64;
  KAV_RETURN_IF_ERROR(json::ReadString(object, "body", body64));
  Result<std::string> body = DecodeBase64Strict(body64);
  if (!body) return Fail(Wrap(body.error(), "completion entry body"));
  entry.body = std::move(*body);
  return entry;
}

}  // namespace kav::cache
