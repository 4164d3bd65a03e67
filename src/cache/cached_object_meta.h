// The metadata of one cached S3 object: what the upstream's answer said about it, kept beside the
// body so that a hit can be answered without the upstream.
//
// Stored as one JSON object whose keys are written in declared order; texts marked "omitted when
// empty" are left out when empty, the rest always written. Bytes that are not valid UTF-8 (header
// values, keys from a path like /b/%FF) are stored as U+FFFD: encoding never fails on input.
// Reading ignores unknown keys and leaves missing ones at zero.
//
// Plain value type and free functions: thread-safe for distinct objects; nothing blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace kav::cache {

struct CachedObjectMeta {
  std::string key;                   // "key"
  std::string bucket;                // "bucket"
  std::string etag;                  // "etag", omitted when empty
  std::string content_type;          // "content_type", omitted when empty
  int64_t content_length = 0;        // "content_length"
  int64_t last_modified = 0;         // "last_modified", Unix seconds; 0: unknown
  std::string cache_control;         // "cache_control", omitted when empty
  std::string storage_class;         // "storage_class", omitted when empty
  std::string acl;                   // "acl", omitted when empty
  std::string content_encoding;      // "content_encoding", omitted when empty
  std::string content_disposition;   // "content_disposition", omitted when empty
  std::string content_language;      // "content_language", omitted when empty
  std::string expires;               // "expires", omitted when empty
  std::string server_side_encryption;  // "server_side_encryption", omitted when empty
  std::string version_id;            // "version_id", omitted when empty
  std::string parts_count;           // "parts_count", omitted when empty
  std::map<std::string, std::string> user_metadata;  // "user_metadata", omitted when empty
  int status_code = 0;                               // "status_code"
  // The fill that stored the body: the body lives under this fill's own key, so metadata and body
  // of different fills can never be paired. Empty in entries stored before bodies had ids (their
  // body lives under the object's plain body key).
  std::string body_id;  // "body_id", omitted when empty
  // When the fill that published this entry sent its upstream request, in Unix microseconds
  // rounded down (16 digits, which the direct reading takes; 0 in entries stored before). A reader
  // that finds a tombstone at or after it reads a miss: the fill published over an invalidation and
  // has not removed its entry yet.
  int64_t fill_start = 0;  // "fill_start", omitted when 0

  // The JSON bytes of this metadata.
  Result<std::string> Encode() const;

  // The tests the GET and HEAD operations use.
  // The ACL grants everyone read ("public-read" or "public-read-write", exactly).
  bool IsPublicRead() const;
  // For If-None-Match: "*" matches any entry with an ETag; otherwise the two ETags compared without
  // a weak prefix and quotes. The given text is one value: a list is not split.
  bool MatchesETag(std::string_view etag) const;
  // True when the object changed after `t` (whole seconds), or its time is unknown.
  bool IsModifiedSince(std::chrono::system_clock::time_point t) const;

  friend bool operator==(const CachedObjectMeta&, const CachedObjectMeta&) = default;
};

// Reads metadata written by Encode; malformed JSON, a key of the wrong type or a negative
// content_length (a damaged record) is an error. Unknown keys are ignored, a null or missing key
// leaves its field at its default.
Result<CachedObjectMeta> DecodeMeta(std::string_view json);

// The two readings DecodeMeta combines, apart for the tests that hold one against the other.
// DecodeMetaDirect reads the flat shape Encode writes in place, without a JSON tree, and gives
// nothing for any text outside it (unknown or repeated keys, numbers with fractions, malformed
// text...); DecodeMetaTree reads any text through the general JSON parser.
std::optional<CachedObjectMeta> DecodeMetaDirect(std::string_view json);
Result<CachedObjectMeta> DecodeMetaTree(std::string_view json);

// The metadata of an upstream answer for bucket/key. Never fails: a length that does not parse is
// 0 (beyond the 64-bit range: the nearest limit), a date that does not parse is 0.
CachedObjectMeta MetaFromHTTPHeaders(std::string_view bucket, std::string_view key, int status_code,
                                     const http::Headers& headers);

// Whether an upstream answer may be stored as the object: a whole object (200) whose first
// Cache-Control value says neither "no-store" nor "private" (in any case) and whose Content-Length
// (read as MetaFromHTTPHeaders reads it; none counts as 0) is at most `max_size`. A body that
// declared no length is held to `max_size` while it is stored.
bool IsStorableAnswer(int status_code, const http::Headers& headers, int64_t max_size);

// Runs on a response's headers after WriteHeaders wrote the metadata's, so it overrides them.
using WriteHeaderOption = std::function<void(http::Headers&)>;

// Content-Length, Content-Range "bytes start-end/total" and Accept-Ranges for a range answer.
WriteHeaderOption WithRangeHeaders(int64_t start, int64_t end, int64_t total_size);

// Sets the metadata's headers on `out` (replacing what they held), then runs `options` in order.
// Writes no status.
void WriteHeaders(const CachedObjectMeta& meta, http::Headers& out,
                  std::span<const WriteHeaderOption> options = {});

}  // namespace kav::cache
