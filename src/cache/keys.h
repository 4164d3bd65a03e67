// The keys under which an S3 object lives in the cache. Bucket and key are joined as the request's
// path gave them, without escaping; the family prefix keeps the four kinds of entry apart.
// Free functions; thread-safe; never block.
#pragma once

#include <string>
#include <string_view>

namespace kav::cache {

std::string MakeMetaKey(std::string_view bucket, std::string_view key);       // "meta|b|k"
std::string MakeBodyKey(std::string_view bucket, std::string_view key);       // "body|b|k"
std::string MakeTombstoneKey(std::string_view bucket, std::string_view key);  // "tomb|b|k"
// "complete:b|k|upload": the stored answer of a completed multipart upload.
std::string MakeCompletionKey(std::string_view bucket, std::string_view key, std::string_view upload_id);

}  // namespace kav::cache
