// The S3 error codes the gateway answers with itself, and their statuses and messages.
//
// Constant data; thread-safe; nothing blocks.
#pragma once

#include <string_view>

namespace kav::s3err {

// An S3 error code as it appears in <Code>. Codes outside the table are allowed (status 500).
using ErrorCode = std::string_view;

inline constexpr ErrorCode kAccessDenied = "AccessDenied";
inline constexpr ErrorCode kBucketNotEmpty = "BucketNotEmpty";
inline constexpr ErrorCode kBucketAlreadyExists = "BucketAlreadyExists";
inline constexpr ErrorCode kBucketAlreadyOwnedByYou = "BucketAlreadyOwnedByYou";
inline constexpr ErrorCode kNoSuchBucket = "NoSuchBucket";
inline constexpr ErrorCode kNoSuchKey = "NoSuchKey";
inline constexpr ErrorCode kNoSuchUpload = "NoSuchUpload";
inline constexpr ErrorCode kInvalidAccessKeyId = "InvalidAccessKeyId";
inline constexpr ErrorCode kSignatureDoesNotMatch = "SignatureDoesNotMatch";
inline constexpr ErrorCode kInvalidBucketName = "InvalidBucketName";
inline constexpr ErrorCode kInvalidObjectName = "InvalidObjectName";
inline constexpr ErrorCode kInvalidPart = "InvalidPart";
inline constexpr ErrorCode kInvalidPartNumber = "InvalidPartNumber";
inline constexpr ErrorCode kInvalidPartOrder = "InvalidPartOrder";
inline constexpr ErrorCode kInternalError = "InternalError";
inline constexpr ErrorCode kMalformedXML = "MalformedXML";
inline constexpr ErrorCode kMethodNotAllowed = "MethodNotAllowed";
inline constexpr ErrorCode kNotImplemented = "NotImplemented";
inline constexpr ErrorCode kRequestTimeout = "RequestTimeout";
inline constexpr ErrorCode kServiceUnavailable = "ServiceUnavailable";
inline constexpr ErrorCode kSlowDown = "SlowDown";
inline constexpr ErrorCode kInvalidRequest = "InvalidRequest";
inline constexpr ErrorCode kMissingContentLength = "MissingContentLength";
inline constexpr ErrorCode kIncompleteBody = "IncompleteBody";
inline constexpr ErrorCode kInvalidRange = "InvalidRange";
inline constexpr ErrorCode kAuthorizationHeaderMalformed = "AuthorizationHeaderMalformed";
inline constexpr ErrorCode kInvalidArgument = "InvalidArgument";
inline constexpr ErrorCode kBadContentLength = "BadContentLength";

// One row of the table.
struct ErrorInfo {
  int http_status;
  ErrorCode code;
  std::string_view message;
};

// Status and message of a code outside the table.
inline constexpr int kUnknownCodeStatus = 500;
inline constexpr std::string_view kUnknownCodeMessage = "Internal Server Error";

// The table row of `code` (case-sensitive), or nullptr when the table has none.
const ErrorInfo* Lookup(ErrorCode code);

}  // namespace kav::s3err
