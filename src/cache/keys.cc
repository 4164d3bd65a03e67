/*
 * Builds cache keys as a family prefix, the bucket, "|" and the key, in that order;
 * MakeBodyKey("b", "k", "ab12") gives "body@ab12|b|k", and MakeCompletionKey("b", "k", "u1") gives
 * "complete:b|k|u1".
 */
#include "cache/keys.h"

namespace kav::cache {

namespace {

std::string Join(std::string_view prefix, std::string_view bucket, std::string_view key) {
  std::string out;
  out.reserve(prefix.size() + bucket.size() + 1 + key.size());
  // The reserve covers the whole result, so these appends do not reallocate.
  out.append(prefix).append(bucket).append(1, '|').append(key);
  return out;
}

}  // namespace

std::string MakeMetaKey(std::string_view bucket, std::string_view key) { return Join("meta|", bucket, key); }
std::string MakeBodyKey(std::string_view bucket, std::string_view key, std::string_view body_id) {
  if (body_id.empty()) return Join("body|", bucket, key);
  return Join(std::string("body@").append(body_id).append(1, '|'), bucket, key);
}
std::string MakeTombstoneKey(std::string_view bucket, std::string_view key) { return Join("tomb|", bucket, key); }
std::string MakeCompletionKey(std::string_view bucket, std::string_view key, std::string_view upload_id) {
  return Join("complete:", bucket, key).append(1, '|').append(upload_id);
}

}  // namespace kav::cache
