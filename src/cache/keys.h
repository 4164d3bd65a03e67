// The keys under which an S3 object lives in the cache. Bucket and key are joined as the request's
// path gave them, without escaping; the family prefix keeps the four kinds of entry apart.
// Free functions; thread-safe; never block.
#pragma once

#include <string>
#include <string_view>

namespace kav::cache {

std::string MakeMetaKey(std::string_view bucket, std::string_view key);  // "meta|b|k"
// "body@<id>|b|k": the body that one fill stored, named by its metadata's body id (lower-case hex,
// never containing "|"); "body|b|k" when `body_id` is empty, for entries stored before bodies had ids.
std::string MakeBodyKey(std::string_view bucket, std::string_view key, std::string_view body_id = {});
std::string MakeTombstoneKey(std::string_view bucket, std::string_view key);  // "tomb|b|k"
// "complete:b|k|upload": the stored answer of a completed multipart upload.
std::string MakeCompletionKey(std::string_view bucket, std::string_view key, std::string_view upload_id);

}  // namespace kav::cache
