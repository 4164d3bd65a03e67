// Key families of the metadata database: their prefixes, makers and parsers.
//
// All records of a node share one key space and are told apart by prefix. Byte order is the only
// index the engine has, so every time field is a fixed-width, zero-padded decimal: a prefix scan
// returns rows oldest first. Formats, byte for byte:
//
//   "!meta/" <user key>                                   -> ValueMessage
//   "!access_bucket/" <YYYYMMDDHH local> "/" <ns, 19 digits> "/" <user key>   -> empty
//   "!access_bucket_index/" <user key>                    -> the user key's current access key
//   "!compact/" <ns, 20 digits> "|" <user key>            -> raw file path
//   "!del/" <ns, 20 digits> "/" <file path>               -> 0x01
//   "!delete:segment/" <segment path>                     -> DeleteIndexEntry (merged)
//
// Pure functions, thread-safe. Access-key hours use the process's local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::storage {

inline constexpr std::string_view kMetadataKeyPrefix = "!meta/";
inline constexpr std::string_view kAccessBucketPrefix = "!access_bucket/";
inline constexpr std::string_view kAccessBucketIndexPrefix = "!access_bucket_index/";
inline constexpr std::string_view kCompactionIndexPrefix = "!compact/";
inline constexpr std::string_view kDeletionQueuePrefix = "!del/";
inline constexpr std::string_view kDeleteIndexPrefix = "!delete:segment/";

// Length of an access key's bucket: the prefix, the ten-digit hour and its slash.
inline constexpr size_t kAccessBucketLength = 26;

// Access times are kept to the nanosecond.
using AccessTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string MakeMetadataKey(std::string_view user_key);
std::string MakeBucketedAccessIndexKey(std::string_view user_key);
// The 26-byte bucket of an access time: prefix, local hour "YYYYMMDDHH", "/".
std::string GetBucketedAccessKey(AccessTime access_time);
std::string MakeBucketedAccessKey(std::string_view user_key, AccessTime access_time);
std::string MakeCompactionKey(int64_t time_ns, std::string_view user_key);
std::string MakeDeletionQueueKey(int64_t time_ns, std::string_view file_path);
std::string MakeDeleteIndexKey(std::string_view segment_path);

bool IsMetadataKey(std::string_view key);
bool IsDeleteIndexKey(std::string_view key);
// The key without "!meta/" when it has it, else the whole key.
std::string_view ExtractUserKey(std::string_view metadata_key);
// The key without "!delete:segment/" when it has it, else empty.
std::string_view ExtractSegmentPath(std::string_view delete_index_key);
// The first 26 bytes of an access key, or empty when it is shorter.
std::string_view ExtractAccessBucketFromKey(std::string_view access_key);

struct BucketedAccessKey {
  std::string user_key;
  AccessTime access_time;
};
// Takes an access key apart by its fixed offsets; neither the prefix nor the slashes are compared
// (callers only pass keys found under kAccessBucketPrefix).
kav::Result<BucketedAccessKey> ParseBucketedAccessKey(std::string_view key);

struct DeletionQueueKey {
  int64_t time_ns = 0;
  std::string file_path;  // may itself contain "/"
};
kav::Result<DeletionQueueKey> ParseDeletionQueueKey(std::string_view key);

struct CompactionIndexRow {
  std::string user_key;
  std::string raw_file_path;
};
// Nothing when the row key has no "|" or starts with one. The user key is everything after the
// first "|" (it may contain more of them).
std::optional<CompactionIndexRow> ParseCompactionIndexRow(std::string_view row_key,
                                                          std::string_view row_value);

}  // namespace quarn::storage
