// The operations that change objects. Each invalidates before it forwards (whatever the upstream
// then answers) and again after a 2xx; see service.h.
#include "base/log.h"
#include "base/readers.h"
#include "http/wire_format.h"
#include "proxy/copy_headers.h"
#include "proxy/invalidating_writer.h"
#include "proxy/service.h"
#include "proxy/service_delete_objects.h"
#include "proxy/service_request.h"
#include "proxy/upstream/http_client.h"
#include "s3err/error_reply.h"

namespace kav::proxy {

namespace {

// Headers of a stored completion answer that are never replayed: those of one connection, the
// signing keys meant for the gateway alone, and the length, which the replayed body sets itself.
bool Replayable(std::string_view name) {
  return !upstream::IsHopByHopHeader(name) && !http::EqualFold(name, kSigningKeysHeader) &&
         !http::EqualFold(name, "Content-Length");
}

// Puts `r.body` back when the operation that replaced it ends.
class BodySwap {
 public:
  BodySwap(http::Request& r, kav::Reader& replacement) : r_(r), original_(r.body) { r.body = &replacement; }
  ~BodySwap() { r_.body = original_; }
  BodySwap(const BodySwap&) = delete;
  BodySwap& operator=(const BodySwap&) = delete;

 private:
  http::Request& r_;
  kav::Reader* original_;
};

}  // namespace

Result<void> Service::HandlePutObject(http::ResponseWriter& w, http::Request& r) {
  return ForwardObjectWrite("PutObject", w, r);
}

Result<void> Service::HandleDeleteObject(http::ResponseWriter& w, http::Request& r) {
  return ForwardObjectWrite("DeleteObject", w, r);
}

Result<void> Service::ForwardObjectWrite(std::string_view operation, http::ResponseWriter& w, http::Request& r) {
  RequestRecorder recorder(operation);
  BucketKey target = ParseBucketKey(r);
  log::Debug(operation == "PutObject" ? "HandlePutObject" : "HandleDeleteObject",
             {{"bucket", target.bucket}, {"key", target.key}});
  return recorder.Finish(ForwardInvalidating(w, r, target.bucket, {std::move(target.key)}, Counted::kYes));
}

Result<void> Service::HandleCopyObject(http::ResponseWriter& w, http::Request& r) {
  BucketKey target = ParseBucketKey(r);
  log::Debug("HandleCopyObject", {{"bucket", target.bucket}, {"key", target.key}});
  // Only the destination changes; the copy source is left cached.
  return ForwardInvalidating(w, r, target.bucket, {std::move(target.key)}, Counted::kNo);
}

Result<void> Service::HandleDeleteObjects(http::ResponseWriter& w, http::Request& r) {
  RequestRecorder recorder("DeleteObjects");
  const std::string bucket = ParseBucketKey(r).bucket;
  log::Debug("HandleDeleteObjects", {{"bucket", bucket}});

  Result<std::string> body = ReadDeleteObjectsBody(*r.body);
  if (!body) {
    recorder.Set("error");  // also when the client was answered MalformedXML
    if (!Is(body.error(), ErrStreamTooLong())) return std::unexpected(body.error());
    s3err::WriteError(w, r, s3err::kMalformedXML);
    return {};
  }
  // A body that does not parse invalidates nothing and still goes to the upstream, which answers it.
  std::vector<std::string> keys;
  if (cache_.IsEnabled()) {
    if (auto parsed = ParseDeleteObjectsKeys(*body)) keys = std::move(*parsed);
  }
  // Its keys side by side, under the one bound of the write: a thousand keys wait no longer than one.
  WriteBudget budget = AcknowledgementBudget();
  InvalidateKeys(budget, bucket, keys, Counted::kYes);
  if (!keys.empty()) log::Debug("Cache invalidated for bulk-delete objects", {{"bucket", bucket}, {"keys", keys.size()}});
  // The same bytes go to the upstream.
  StringReader replay(std::move(*body));
  BodySwap swap(r, replay);
  return recorder.Finish(ForwardThenInvalidate(w, r, bucket, keys, budget));
}

Result<void> Service::HandleCompleteMultipartUpload(http::ResponseWriter& w, http::Request& r) {
  const BucketKey target = ParseBucketKey(r);
  const http::QueryValues query = r.Query();
  const std::string upload_id(query.Get("uploadId"));
  log::Debug("HandleCompleteMultipartUpload",
             {{"bucket", target.bucket}, {"key", target.key}, {"uploadId", upload_id}});

  // Only a client the gateway itself verified may be answered from the cache: anyone else could
  // otherwise read a completion answer by guessing an upload id.
  if (cache_.IsEnabled()) {
    Result<ValidatedCredentials> credentials = forwarder_->ValidateAndGetCredentials(r);
    if (credentials && credentials->result == AuthResult::kAuthValidated) {
      Result<bool> served = ServeCachedCompletion(w, r, target.bucket, target.key, upload_id);
      if (!served) return std::unexpected(served.error());
      if (*served) return {};
    }
  }

  // Completing an upload replaces the object, so it is a write like any other, under one bound.
  const std::vector<std::string> keys{target.key};
  WriteBudget budget = AcknowledgementBudget();
  InvalidateKeys(budget, target.bucket, keys, Counted::kNo);
  InvalidatingResponseWriter out(w, [&] { InvalidateWrittenKeys(budget, target.bucket, keys); });
  Result<ResponseCapture> capture = forwarder_->ForwardWithCapture(r.ctx, out, r);
  if (!w.Committed()) InvalidateKeys(budget, target.bucket, keys, Counted::kNo);
  if (!capture) return std::unexpected(capture.error());
  if (IsSuccessStatus(capture->status_code) && capture->complete) {
    http::Headers kept;
    for (const http::Headers::Field& field : capture->headers) {
      if (Replayable(field.name)) kept.Add(field.name, field.value);
    }
    Result<void> stored = cache_.PutCompletion(*r.ctx, target.bucket, target.key, upload_id,
                                               capture->status_code, kept, capture->body);
    if (!stored) log::Debug("Failed to cache completion response", {{"error", stored.error()}});
  }
  return {};
}

Result<bool> Service::ServeCachedCompletion(http::ResponseWriter& w, const http::Request& r,
                                            std::string_view bucket, std::string_view key,
                                            std::string_view upload_id) {
  Result<std::optional<cache::CompletionEntry>> entry = cache_.GetCompletion(*r.ctx, bucket, key, upload_id);
  if (!entry || !entry->has_value()) return false;
  log::Debug("CompleteMultipartUpload cache hit - returning cached response", {{"uploadId", upload_id}});
  const cache::CompletionEntry& answer = **entry;
  for (const auto& [name, value] : answer.headers) {
    if (Replayable(name)) w.Header().Set(http::CanonicalHeaderKey(name), value);
  }
  w.WriteHeader(answer.status_code);
  KAV_RETURN_IF_ERROR(w.WriteString(answer.body));
  return true;
}

}  // namespace kav::proxy
