// The proxy service: the S3 operations that the front end's routes run, between the client and
// the upstream store, with the cached-object layer beside them.
//
// Writes (PUT, DELETE, copy, multi-object delete, multipart completion, PUT ?acl on an object)
// invalidate the cached object before they are forwarded, whatever the upstream then answers, and
// again after an upstream 2xx: a fill that raced the write (it read the old object while the write
// was on its way) cannot leave the old object behind. Invalidation runs under a context of its own,
// so a client that goes away mid-request does not leave a stale entry. Answers of completed multipart
// uploads are kept for 5 s, so a client that repeats the completion gets the same answer. Every
// other operation is forwarded unchanged; GET and HEAD of objects are forwarded too, through the
// seams ServeObjectGet and ServeObjectHead that the caching read path takes over.
//
// Thread-safe: one Service serves every request task at once and holds no lock of its own; each
// operation runs on its request's task and blocks on the upstream, the request body and the cache.
// The Service owns its forwarder and cache; destroy it only after the front end stopped calling it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "config/config.h"
#include "handlers/service.h"
#include "proxy/broadcast/manager.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy {

class Service final : public handlers::Service {
 public:
  // `forwarder` must not be null. The broadcast registry gets config.broadcast.channel_buffer.
  Service(std::unique_ptr<RequestForwarder> forwarder, cache::Cache cache, config::Config config);

  Result<void> HandleGetObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleHeadObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandlePutObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleDeleteObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleCopyObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleDeleteObjects(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleCompleteMultipartUpload(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandlePassthrough(http::ResponseWriter& w, http::Request& r) override;
  std::string GetRegion() const override { return config_.upstream.region; }

 private:
  // The object reads, forwarded until the caching read path takes them over.
  Result<void> ServeObjectGet(http::ResponseWriter& w, http::Request& r);
  Result<void> ServeObjectHead(http::ResponseWriter& w, http::Request& r);

  // Whether an invalidation counts in kav_cache_operations_total: the first one of a PUT, DELETE or
  // multi-object delete does; repeats and those of other writes do not.
  enum class Counted { kYes, kNo };

  // PUT and DELETE share everything but their names.
  Result<void> ForwardObjectWrite(std::string_view operation, http::ResponseWriter& w, http::Request& r);
  // Forwards a write of `keys` in `bucket`: invalidates before, and again after a 2xx answer.
  Result<void> ForwardInvalidating(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                   const std::vector<std::string>& keys, Counted counted);
  // The second half of that: forwards, then invalidates `keys` again after a 2xx answer.
  Result<void> ForwardThenInvalidate(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                     const std::vector<std::string>& keys);
  // Writes the stored answer of this completion when there is one: true when it was served (the
  // error is the write's), false when the request must be forwarded.
  Result<bool> ServeCachedCompletion(http::ResponseWriter& w, const http::Request& r, std::string_view bucket,
                                     std::string_view key, std::string_view upload_id);
  // Removes bucket/key from the cache when it is enabled. Never fails.
  void Invalidate(std::string_view bucket, std::string_view key, Counted counted) const;

  const std::unique_ptr<RequestForwarder> forwarder_;
  const cache::Cache cache_;
  const config::Config config_;
  broadcast::Manager broadcast_manager_;  // shared upstream fetches of the caching read path
};

}  // namespace kav::proxy
