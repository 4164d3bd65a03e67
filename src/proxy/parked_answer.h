// The rest of a fetched answer whose client's socket took nothing: handed to the connection
// (http::BodySource), which pulls it whenever the socket takes bytes and holds no thread while
// either side waits, so a client that stops reading costs a listener, not a worker.
//
// The bytes come from the client's listener of the fetch's broadcast. A listener cut off behind its
// fetch (a window behind, or for the memory bound) goes on from the cache when it may: once the
// fill of the same answer ended, the rest of the body is sent from the stored object, from the byte
// where the listener stopped, provided the cache holds the same answer (its ETag and length). So a
// client alone with its fill gets its whole object at its own pace, also once the fetch went on
// without it. Without a fill, or when the cache holds another object by then, the answer breaks
// off, and its client sees a truncated transfer.
//
// Thread-safety: as http::BodySource. Pull and the destructor run on the connection's step; the
// wake comes from the producer's thread or the fill's, and never once the destructor has begun.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "http/body_source.h"
#include "http/outbound.h"
#include "proxy/broadcast/broadcaster.h"

namespace kav::proxy {

class ParkedAnswer final : public http::BodySource {
 public:
  // Where a cut-off listener goes on: the cache that the fill stores into, and a context that ends
  // with the fill.
  struct FromCache {
    cache::Cache cache;
    ContextPtr fill_ended;
  };
  // What the client is owed: the answer's body of `declared` bytes, `sent` of them already written.
  struct Owed {
    std::string bucket;
    std::string key;
    std::string etag;  // the answer's, as the cache stores it
    int64_t declared = 0;
    int64_t sent = 0;
  };

  ParkedAnswer(broadcast::Listener listener, Owed owed, std::optional<FromCache> from_cache);
  ~ParkedAnswer() override;
  ParkedAnswer(const ParkedAnswer&) = delete;
  ParkedAnswer& operator=(const ParkedAnswer&) = delete;

  Result<Pulled> Pull(http::Outbound& out) override;
  void SetWake(std::function<void()> wake) override;

  // The listener back, from a source that its connection refused before any Pull.
  broadcast::Listener TakeListener() && { return std::move(listener_); }

 private:
  // The connection's wake, which the destructor turns off before anything it needs goes.
  struct WakeSlot;
  enum class Stage { kListening, kAwaitingFill, kDone };

  // Moves queued chunks into `out`.
  Result<Pulled> PullQueued(http::Outbound& out);
  // Moves the rest of the body from the cache into `out` once the fill ended.
  Result<Pulled> PullFromCache(http::Outbound& out);

  broadcast::Listener listener_;
  Owed owed_;
  std::optional<FromCache> from_cache_;
  const std::shared_ptr<WakeSlot> wake_;
  ContextRegistration fill_watch_;  // wakes the connection once the fill ended
  Stage stage_ = Stage::kListening;
  int64_t pulled_ = 0;  // bytes moved out by this source
};

}  // namespace kav::proxy
