// The rest of a fetched answer whose client's socket took nothing: handed to the connection
// (http::BodySource), which pulls it whenever the socket takes bytes and holds no thread while
// either side waits, so a client that stops reading costs a listener, not a worker.
//
// The bytes come from the client's listener of the fetch's broadcast. A listener cut off behind its
// fetch (it took nothing while the fetch waited, fell a window behind, or was cut for the memory
// bound) goes on from the fetch's spool when the fetch kept one from before the listener's byte:
// from there the client is sent the fetch's own bytes at its own pace, those already received at
// once and the rest as they come, so its answer stays whole and the version it began with, whatever
// the cache holds by then and wherever it holds it. Where no spool holds its next byte (no room was
// free for one, or the spool failed), the rest is asked of the upstream from that byte on, as the
// version the answer began with (Owed::resume), and read through a listener of its own as before.
// An answer that cannot go on breaks off (its client sees a truncated transfer), with a warning that
// says why: only when the upstream no longer has that version, or one such request brought nothing.
//
// Thread-safety: as http::BodySource. Pull and the destructor run on the connection's step; the
// wake comes from the producer's thread, and never once the destructor has begun.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/body_source.h"
#include "http/outbound.h"
#include "proxy/broadcast/broadcaster.h"

namespace kav::proxy {

// Records an answer of `object` that ended short of its declared length, once, whichever way it went:
// a warning with `why`, and a slow consumer counted when its client had been cut off behind its fetch.
// `handed_off`: the answer was its connection's (ParkedAnswer), not written by a request's thread.
void WarnBrokeOff(std::string_view bucket, std::string_view key, int64_t sent, int64_t declared, const Error& why,
                  bool cut_off, bool handed_off);

class ParkedAnswer final : public http::BodySource {
 public:
  // What the client is owed: the answer's body of `declared` bytes, `sent` of them already written.
  struct Owed {
    std::string bucket;
    std::string key;
    int64_t declared = 0;
    int64_t sent = 0;
    // Asks the upstream for the body from a byte on, as the version the answer began with; null
    // when it cannot be asked for.
    std::function<std::optional<broadcast::Listener>(int64_t from)> resume;
  };

  // `first`: an item already taken from the listener's queue, pulled before the rest.
  ParkedAnswer(broadcast::Listener listener, Owed owed, std::optional<broadcast::Chunk> first = std::nullopt);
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
  enum class Stage { kListening, kSpooled, kDone };

  // Moves queued chunks into `out`.
  Result<Pulled> PullQueued(http::Outbound& out);
  // Moves what the spool holds past the client's byte into `out`, as a range of its file.
  Result<Pulled> PullSpooled(http::Outbound& out);
  // Goes on from the spool the listener was cut off with, when it holds the client's next byte.
  bool TakeSpool();
  // Goes on from the upstream's answer for the rest, when it can be asked for and the last such
  // answer brought something.
  bool Resume();
  // Ends the answer short with `why` (WarnBrokeOff).
  Error BreakOff(const Error& why, bool cut_off);

  broadcast::Listener listener_;
  std::optional<broadcast::Chunk> first_;
  Owed owed_;
  const std::shared_ptr<WakeSlot> wake_;
  broadcast::SpoolReading spool_;  // once cut off with one: the fetch reads on for it meanwhile
  Stage stage_ = Stage::kListening;
  int64_t pulled_ = 0;  // bytes moved out by this source
  std::optional<int64_t> resumed_at_;  // where the last request for the rest began
};

}  // namespace kav::proxy
