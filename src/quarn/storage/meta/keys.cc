/*
 * Builds the metadata database's keys by joining a family prefix, zero-padded decimal times and
 * the user key or file path, and takes them apart again. The parsers work by fixed offsets or by
 * the first separator rather than by a general grammar. Time digits go through ParseDecimal, whose
 * syntax and range failures become the error text of the deletion-queue parser.
 */
#include "quarn/storage/meta/keys.h"

#include <ctime>

#include <fmt/format.h>

namespace quarn::storage {
namespace {

std::string Concat(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix);
  out.append(rest);
  return out;
}

// Offsets of an access key's fields.
constexpr size_t kAccessTimeOffset = kAccessBucketLength;  // 19 digits
constexpr size_t kAccessTimeDigits = 19;
// 26 bucket bytes, then 19 time digits, then their slash, so the user key starts at byte 46.
constexpr size_t kAccessUserKeyOffset = kAccessTimeOffset + kAccessTimeDigits + 1;  // 46

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unsigned decimal digits to int64; fails on an empty text, any other character or overflow.
enum class ParseFailure { kSyntax, kRange };
std::expected<int64_t, ParseFailure> ParseDecimal(std::string_view s) {
  if (!AllDigits(s)) return std::unexpected(ParseFailure::kSyntax);
  int64_t value = 0;
  for (char c : s) {
    const int digit = c - '0';
    // Checks before multiplying, so the value never overflows: with "9223372036854775808" the
    // value before the last digit is 922337203685477580, which exceeds (INT64_MAX - 8) / 10 =
    // 922337203685477579, so the result is kRange.
    if (value > (INT64_MAX - digit) / 10) return std::unexpected(ParseFailure::kRange);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string MakeMetadataKey(std::string_view user_key) {
  return Concat(kMetadataKeyPrefix, user_key);
}

std::string MakeBucketedAccessIndexKey(std::string_view user_key) {
  return Concat(kAccessBucketIndexPrefix, user_key);
}

std::string GetBucketedAccessKey(AccessTime access_time) {
  // Cast to the system clock's duration for to_time_t; localtime_r then applies the process's
  // local time zone, which decides the bucket's hour.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(access_time));
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{}{:04d}{:02d}{:02d}{:02d}/", kAccessBucketPrefix, local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour);
}

std::string MakeBucketedAccessKey(std::string_view user_key, AccessTime access_time) {
  // The count is padded to 19 digits, e.g. 1 ns gives "0000000000000000001", so keys in one bucket
  // sort by time.
  return fmt::format("{}{:019d}/{}", GetBucketedAccessKey(access_time),
                     access_time.time_since_epoch().count(), user_key);
}

std::string MakeCompactionKey(int64_t time_ns, std::string_view user_key) {
  // 20-digit padding keeps byte order equal to time order for non-negative times: 5 becomes
  // "00000000000000000005".
  return fmt::format("{}{:020d}|{}", kCompactionIndexPrefix, time_ns, user_key);
}

std::string MakeDeletionQueueKey(int64_t time_ns, std::string_view file_path) {
  return fmt::format("{}{:020d}/{}", kDeletionQueuePrefix, time_ns, file_path);
}

std::string MakeDeleteIndexKey(std::string_view segment_path) {
  return Concat(kDeleteIndexPrefix, segment_path);
}

bool IsMetadataKey(std::string_view key) { return key.starts_with(kMetadataKeyPrefix); }

bool IsDeleteIndexKey(std::string_view key) { return key.starts_with(kDeleteIndexPrefix); }

std::string_view ExtractUserKey(std::string_view metadata_key) {
  if (metadata_key.starts_with(kMetadataKeyPrefix)) {
    metadata_key.remove_prefix(kMetadataKeyPrefix.size());
  }
  return metadata_key;
}

std::string_view ExtractSegmentPath(std::string_view delete_index_key) {
  if (!delete_index_key.starts_with(kDeleteIndexPrefix)) return {};
  return delete_index_key.substr(kDeleteIndexPrefix.size());
}

std::string_view ExtractAccessBucketFromKey(std::string_view access_key) {
  if (access_key.size() < kAccessBucketLength) return {};
  return access_key.substr(0, kAccessBucketLength);
}

kav::Result<BucketedAccessKey> ParseBucketedAccessKey(std::string_view key) {
  if (key.size() < kAccessBucketPrefix.size()) return kav::Fail("invalid bucketed key: too short");
  if (key.size() < kAccessBucketLength) return kav::Fail("invalid bucketed key: missing bucket");
  // These length checks make the substr calls below stay in range; a key of exactly 46 bytes
  // parses with an empty user key.
  if (key.size() < kAccessUserKeyOffset) {
    return kav::Fail("invalid bucketed key: missing timestamp");
  }
  const auto nanos = ParseDecimal(key.substr(kAccessTimeOffset, kAccessTimeDigits));
  if (!nanos) return kav::Fail("invalid timestamp in bucketed key");
  return BucketedAccessKey{std::string(key.substr(kAccessUserKeyOffset)),
                           AccessTime(std::chrono::nanoseconds(*nanos))};
}

kav::Result<DeletionQueueKey> ParseDeletionQueueKey(std::string_view key) {
  if (!key.starts_with(kDeletionQueuePrefix)) return kav::Fail("invalid deletion queue key prefix");
  const std::string_view rest = key.substr(kDeletionQueuePrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return kav::Fail("invalid deletion queue key format");
  const std::string_view digits = rest.substr(0, slash);
  // More than 20 digits is reported as a syntax error; 20 digits above INT64_MAX, such as
  // "99999999999999999999", are reported as out of range by ParseDecimal.
  const auto nanos =
      digits.size() <= 20 ? ParseDecimal(digits) : std::unexpected(ParseFailure::kSyntax);
  if (!nanos) {
    const kav::Error cause(fmt::format(
        "parsing \"{}\": {}", digits,
        nanos.error() == ParseFailure::kSyntax ? "invalid syntax" : "value out of range"));
    return kav::Fail(kav::Wrap(cause, "failed to parse timestamp"));
  }
  // The path is everything after the first slash, so slashes inside it are kept.
  return DeletionQueueKey{*nanos, std::string(rest.substr(slash + 1))};
}

std::optional<CompactionIndexRow> ParseCompactionIndexRow(std::string_view row_key,
                                                          std::string_view row_value) {
  const size_t bar = row_key.find('|');
  // Neither the prefix nor the time digits are checked here; only the first "|" splits the row.
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  return CompactionIndexRow{std::string(row_key.substr(bar + 1)), std::string(row_value)};
}

}  // namespace quarn::storage
