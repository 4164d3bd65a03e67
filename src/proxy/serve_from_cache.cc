#include "proxy/serve_from_cache.h"

#include <string>

#include "base/log.h"
#include "base/readers.h"
#include "metrics/gateway_metrics.h"
#include "proxy/range_header.h"
#include "proxy/service.h"
#include "proxy/service_request.h"
#include "s3err/error_reply.h"

namespace kav::proxy {

namespace {

// Buffers of small bodies, kept for reuse while they stay small: one per thread, so that a hit
// takes no lock that other requests share.
class BufferPool {
 public:
  std::string Take() {
    std::string buf;
    buf.swap(Spare());
    buf.clear();
    return buf;
  }
  void Give(std::string buf) {
    if (buf.capacity() > static_cast<size_t>(kSmallObjectThreshold)) return;
    if (Spare().capacity() < buf.capacity()) Spare().swap(buf);
  }

 private:
  static std::string& Spare() {
    thread_local std::string spare;
    return spare;
  }
};

BufferPool& SmallBodyBuffers() {
  static BufferPool pool;
  return pool;
}

void CountBytesOut(int64_t n) {
  if (n > 0) metrics::BytesTransferred("out").Increment(static_cast<double>(n));
}

// A client that left before its cached body was sent is no fault of the cache, so it is logged
// below the warnings of real faults (a body that ended short). The request counts as the answer it
// was: a whole body as a success, a range (whose stream failed after its 206) as an error.
void LogClientGone(const ObjectRef& object, int64_t written, int64_t length) {
  log::Debug("Client went away before the cached body was sent",
             {{"bucket", object.bucket}, {"key", object.key}, {"written", written}, {"length", length}});
}

}  // namespace

void CommittingWriter::CommitOnce() {
  if (committed_) return;
  committed_ = true;
  commit_();
}

Result<void> CommittingWriter::Write(std::span<const char> data) {
  if (data.empty()) return {};
  CommitOnce();
  if (Result<void> sent = w_.Write(data); !sent) {
    client_gone_ = true;
    return sent;
  }
  written_ += static_cast<int64_t>(data.size());
  return {};
}

Result<void> CommittingWriter::SendFile(const FileRange& range) {
  if (range.length <= 0) return {};
  CommitOnce();
  if (Result<void> sent = w_.SendFile(range); !sent) {
    client_gone_ = true;
    return sent;
  }
  written_ += range.length;
  return {};
}

void Service::WriteCachedHead(http::ResponseWriter& w, const cache::CachedObjectMeta& meta,
                              std::span<const cache::WriteHeaderOption> options, int status) const {
  cache::WriteHeaders(meta, w.Header(), options);
  // Fills record the length they stored, so a length of 0 is an empty body, which a HEAD must declare
  // as a GET does (clients read the object's size from it).
  if (meta.content_length == 0 && !w.Header().Has("Content-Length")) w.Header().Set("Content-Length", "0");
  w.Header().Set("X-Cache", "HIT");
  w.WriteHeader(status != 0 ? status : 200);
}

Result<void> Service::ServeFromCache(const Context& ctx, http::ResponseWriter& w, const ObjectRef& object,
                                     const cache::CachedObjectMeta& meta,
                                     std::optional<Result<quarn::common::ValueBytes>> small_body) const {
  auto serve_head = [&] {
    metrics::RecordCacheHit();
    WriteCachedHead(w, meta, {}, meta.status_code);
  };
  if (meta.content_length == 0) {
    serve_head();
    return {};
  }
  if (meta.content_length <= kSmallObjectThreshold) {
    // The body the lookup read with the metadata is written from the store's own buffer; one not
    // read yet is read now into a pooled one.
    std::string buf;
    const bool pooled = !small_body;
    auto give_back = [&] {
      if (pooled) SmallBodyBuffers().Give(std::move(buf));
    };
    if (pooled) {
      buf = SmallBodyBuffers().Take();
      Result<void> read = cache_.ReadBody(ctx, cache::BodyRef::Of(object.bucket, object.key, meta),
                                          static_cast<size_t>(meta.content_length), buf);
      if (!read) small_body = std::unexpected(read.error());
    }
    if (small_body && !*small_body) {
      give_back();
      return Fail(Wrap(small_body->error(), "cache body read failed"));
    }
    const std::string_view bytes = small_body ? (*small_body)->View() : std::string_view(buf);
    // A body of another length than the one recorded is not the object the metadata describes.
    if (static_cast<int64_t>(bytes.size()) != meta.content_length) {
      const size_t got = bytes.size();
      give_back();
      return Fail("cache body empty for " + std::string(object.bucket) + "/" + std::string(object.key) +
                  (got == 0 ? "" : " (length differs from its metadata)"));
    }
    serve_head();
    const bool sent = w.Write(std::span<const char>(bytes.data(), bytes.size())).has_value();
    give_back();
    if (!sent) {
      LogClientGone(object, 0, meta.content_length);
      return {};
    }
    CountBytesOut(meta.content_length);
    return {};
  }
  CommittingWriter body(w, serve_head);
  Result<void> streamed = cache_.GetBodyStream(ctx, cache::BodyRef::Of(object.bucket, object.key, meta), body);
  if (!body.Committed()) {
    return Fail(Wrap(streamed ? Error(ErrUnexpectedEnd()) : streamed.error(), "cache body unavailable"));
  }
  CountBytesOut(body.Written());
  if (body.ClientGone()) {
    body.AbortIfCommitted();
    LogClientGone(object, body.Written(), meta.content_length);
    return {};
  }
  if (!streamed || body.Written() != meta.content_length) {
    log::Warn("Cached body ended short, closing the connection",
              {{"bucket", object.bucket}, {"key", object.key}, {"written", body.Written()},
               {"length", meta.content_length}});
    body.AbortIfCommitted();
  }
  // The answer is committed: what the client received is the request's outcome.
  return {};
}

Result<void> Service::ServeRangeFromCache(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                          const ObjectRef& object, const cache::CachedObjectMeta& meta,
                                          std::string_view range_header, RequestRecorder& recorder) const {
  const int64_t total = meta.content_length;
  Result<std::vector<ByteRange>> ranges = ParseRangeHeader(range_header, total);
  if (ranges && ranges->size() > 1) {
    log::Debug("Multi-range not supported from cache", {{"bucket", object.bucket}, {"key", object.key}});
  }
  if (!ranges || ranges->size() != 1) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(total));
    w.Header().Set("X-Cache", "HIT");
    s3err::WriteError(w, r, s3err::kInvalidRange);
    recorder.Set("range_not_satisfiable");
    return {};
  }
  const ByteRange range = ranges->front();
  const cache::WriteHeaderOption options[] = {cache::WithRangeHeaders(range.start, range.end, total)};
  CommittingWriter body(w, [&] { WriteCachedHead(w, meta, options, 206); });
  Result<void> streamed =
      cache_.GetRangeStream(ctx, cache::BodyRef::Of(object.bucket, object.key, meta), range.start, range.end, body);
  CountBytesOut(body.Written());
  const int64_t want = range.end - range.start + 1;
  if (body.ClientGone()) {
    body.AbortIfCommitted();
    LogClientGone(object, body.Written(), want);
    recorder.Set("error");
    return {};
  }
  if (!streamed || body.Written() != want) {
    const Error err = streamed ? Error(ErrUnexpectedEnd()) : streamed.error();
    log::Warn("Failed to stream range from cache", {{"error", err},
                                                     {"bucket", object.bucket},
                                                     {"key", object.key},
                                                     {"start", range.start},
                                                     {"end", range.end}});
    // Nothing went out when the body was already gone: the caller may still ask the upstream.
    body.AbortIfCommitted();
    return Fail(body.Committed() ? err : Wrap(err, "cache body unavailable"));
  }
  metrics::RecordRangeFromCacheHit();
  return {};
}

Result<void> Service::ServeEntryFromCache(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                          const ObjectRef& object, const cache::CachedObjectMeta& meta,
                                          std::string_view range_header, RequestRecorder& recorder) const {
  if (!range_header.empty()) return ServeRangeFromCache(ctx, w, r, object, meta, range_header, recorder);
  return ServeFromCache(ctx, w, object, meta);
}

}  // namespace kav::proxy
