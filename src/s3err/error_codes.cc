/*
 * Maps each S3 error code to its HTTP status and message through one fixed table, searched in
 * order. Lookup hands back a pointer into that table, or null when the code has no entry, so
 * callers must check before they use the status or message.
 */
#include "s3err/error_codes.h"

#include <algorithm>
#include <array>

namespace kav::s3err {
namespace {

// Each entry holds a status, a code and a message. The 28 in the type must grow with each added
// entry; listing more entries than the count fails to compile.
constexpr std::array<ErrorInfo, 28> kTable = {{
    {403, kAccessDenied, "Access Denied"},
    {409, kBucketNotEmpty, "The bucket you tried to delete is not empty"},
    {409, kBucketAlreadyExists, "The requested bucket name is not available"},
    {409, kBucketAlreadyOwnedByYou, "Your previous request to create the named bucket succeeded"},
    {404, kNoSuchBucket, "The specified bucket does not exist"},
    {404, kNoSuchKey, "The specified key does not exist"},
    {404, kNoSuchUpload, "The specified multipart upload does not exist"},
    {403, kInvalidAccessKeyId, "The AWS access key ID you provided does not exist in our records"},
    {403, kSignatureDoesNotMatch,
     "The request signature we calculated does not match the signature you provided"},
    {400, kInvalidBucketName, "The specified bucket is not valid"},
    {400, kInvalidObjectName, "Object name is not valid"},
    {400, kInvalidPart, "One or more of the specified parts could not be found"},
    {400, kInvalidPartNumber, "The part number you specified is not valid"},
    {400, kInvalidPartOrder, "The list of parts was not in ascending order"},
    {500, kInternalError, "We encountered an internal error. Please try again."},
    {400, kMalformedXML, "The XML you provided was not well-formed"},
    {405, kMethodNotAllowed, "The specified method is not allowed against this resource"},
    {501, kNotImplemented, "A header you provided implies functionality that is not implemented"},
    {400, kRequestTimeout,
     "Your socket connection to the server was not read from or written to within the timeout period"},
    {503, kServiceUnavailable, "Service is unable to handle request"},
    {503, kSlowDown, "Please reduce your request rate"},
    {400, kInvalidRequest, "Invalid Request"},
    {411, kMissingContentLength, "You must provide the Content-Length HTTP header"},
    {400, kIncompleteBody,
     "You did not provide the number of bytes specified by the Content-Length HTTP header"},
    {416, kInvalidRange, "The requested range is not satisfiable"},
    {400, kAuthorizationHeaderMalformed, "The authorization header is malformed"},
    {400, kInvalidArgument, "Invalid argument"},
    {400, kBadContentLength, "The Content-Length you specified is invalid"},
}};

}  // namespace

// The result points into static storage and stays valid for the life of the program.
const ErrorInfo* Lookup(ErrorCode code) {
  // A linear scan over at most 28 entries; the first entry with the code wins, so a second entry
  // for the same code would never be returned.
  auto it =
      std::find_if(kTable.begin(), kTable.end(), [&](const ErrorInfo& info) { return info.code == code; });
  // Reaching the end means no entry matched, which gives null.
  return it == kTable.end() ? nullptr : &*it;
}

}  // namespace kav::s3err
