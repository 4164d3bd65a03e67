/*
 * Validates a bucket name and the declared upload length before a request is forwarded. Each check
 * has a pure form that returns the reason or S3 code, and a Validate form. The Validate form
 * writes the S3 error reply through s3err::WriteError and returns false, or returns true and
 * writes nothing when the check passes. A bucket name must pass a 3–63 length range, then a
 * character pattern, then two substring rules. The length check picks its header from the payload
 * mode named in X-Amz-Content-Sha256.
 */
#include "handlers/checks.h"

#include <charconv>
#include <vector>

#include "base/log.h"
#include "s3err/error_reply.h"

namespace kav::handlers {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9.-]*[a-z0-9]$
bool MatchesBucketPattern(std::string_view name) {
  // At least two characters, so the front and back tests look at different characters; the
  // 3-character minimum is enforced earlier by BucketNameProblem. For example "ab" passes here and
  // "a-" fails on its last character.
  if (name.size() < 2 || !IsLowerAlnum(name.front()) || !IsLowerAlnum(name.back())) return false;
  for (char c : name) {
    if (!IsLowerAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// A decimal integer as a signed 64-bit parse accepts it (an optional sign included), and not
// negative.
bool IsValidLength(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // A leading sign is stripped because from_chars refuses '+'. Taking '-' off too lets "-0" pass
  // while "-5" is refused; a lone sign leaves nothing and fails.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text such as "12a" fails, and so does a value beyond the int64 range (from_chars
  // reports result_out_of_range).
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return !negative || value == 0;
}

}  // namespace

std::optional<std::string_view> BucketNameProblem(std::string_view bucket) {
  // Length is tested first, so a 64-character name reports a length problem even when its
  // characters are also bad.
  if (bucket.size() < 3 || bucket.size() > 63) return "Bucket name length invalid";
  if (!MatchesBucketPattern(bucket)) return "Bucket name format invalid";
  // "a..b" satisfies the pattern, so consecutive dots need their own test.
  if (bucket.find("..") != std::string_view::npos) return "Bucket name contains consecutive dots";
  if (bucket.find(".-") != std::string_view::npos || bucket.find("-.") != std::string_view::npos) {
    return "Bucket name contains invalid dot-dash pattern";
  }
  return std::nullopt;
}

bool ValidateBucketName(http::ResponseWriter& w, const http::Request& r, std::string_view bucket) {
  std::optional<std::string_view> problem = BucketNameProblem(bucket);
  if (!problem) return true;
  log::Debug(*problem, {{"bucket", bucket}});
  s3err::WriteError(w, r, s3err::kInvalidBucketName);
  return false;
}

std::optional<std::string_view> ContentLengthProblem(const http::Request& r) {
  std::vector<std::string_view> sha = r.headers.Values("X-Amz-Content-Sha256");
  // Only the first header value decides. In the two streaming modes the body is chunk-framed, so
  // the decoded length is checked instead of Content-Length.
  bool streaming = !sha.empty() && (sha.front() == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" ||
                                    sha.front() == "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
  std::string_view length =
      r.headers.Get(streaming ? "X-Amz-Decoded-Content-Length" : "Content-Length");
  // An absent header and an empty value both give MissingContentLength.
  if (length.empty()) return s3err::kMissingContentLength;
  if (!IsValidLength(length)) return s3err::kBadContentLength;
  return std::nullopt;
}

bool ValidateContentLength(http::ResponseWriter& w, const http::Request& r) {
  std::optional<std::string_view> problem = ContentLengthProblem(r);
  if (!problem) return true;
  s3err::WriteError(w, r, *problem);
  return false;
}

}  // namespace kav::handlers
