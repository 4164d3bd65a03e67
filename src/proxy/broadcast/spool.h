// A fetch's body kept on disk from some byte on, written as the fetch receives it, so that a reader
// the broadcast cut off (its client paused, or fell a window behind) goes on from its own byte at its
// own pace: from what the fetch already received at once, and from the rest as it comes. The bytes
// are the fetch's own, so what such a reader is sent is always the version its answer began with,
// whatever the cache holds by then, and wherever the cache keeps the object.
//
// The file is unlinked from the moment it is made: it lies on the volume only while a descriptor
// holds it, and goes with the last of the spool's holders (the fetch until its end, cut-off readers,
// file ranges queued on their connections). Its bytes are claimed from the site's account as they
// are written (counted against the cache's disk budget and its volume's free-space reserve) and
// given back when it goes. A claim the account refuses, or a write that fails, ends the spool
// there: readers get what it holds, then its failure.
//
// Thread-safe: one producer calls Append and End; any number of readers call Look and RangeFrom on
// any thread. Nothing blocks but Append's write to the file (page cache, a chunk at a time). A
// spool is shared (Open returns a shared pointer), and a range it hands out keeps it alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/unique_fd.h"

namespace kav::proxy::broadcast {

// Where spools are made and what their bytes are counted against.
struct SpoolSite {
  std::string dir;  // an existing directory on the cache's volume
  // Claims bytes about to be written; false refuses them. Null: nothing is counted.
  std::function<bool(int64_t bytes)> claim;
  // Gives back what `claim` took, when the spool goes.
  std::function<void(int64_t bytes)> release;
};

class Spool : public std::enable_shared_from_this<Spool> {
  struct Passkey {};

 public:
  // What a reader at some byte finds: the bytes held up to `end` (exclusive, in body offsets), and
  // whether more can come (`ended` once the fetch ended or the spool failed; `failure` then says
  // why the bytes stop at `end` when they were not the whole body).
  struct Extent {
    int64_t end = 0;
    bool ended = false;
    std::optional<Error> failure;
  };

  // A spool of the body from byte `start` on, in a new unlinked file under `site.dir`.
  static Result<std::shared_ptr<Spool>> Open(SpoolSite site, int64_t start);

  Spool(Passkey, SpoolSite site, UniqueFd file, int64_t start);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The first body byte it holds.
  int64_t Start() const { return start_; }

  // Producer: writes the next bytes of the body. After a failure (refused claim, failed write)
  // nothing more is kept, and readers past what it holds get that failure.
  void Append(std::string_view bytes);
  // Producer: the fetch ended, with `outcome` (nothing for a body that ended plainly); also how the
  // spool stops after a failure of its own. Readers waiting for more are woken. Later Appends are
  // ignored.
  void End(std::optional<Error> outcome);

  // What a reader at body byte `from` finds now. When nothing past `from` is held yet and more can
  // come, `wake` is kept and called once (from the producer's thread) as soon as something changes;
  // a reader that gives up leaves it to be called harmlessly.
  Extent Look(int64_t from, std::function<void()> wake);
  // Bytes from..end of what is held, at most `most` of them, as a range of the file that keeps the
  // spool alive. REQUIRES: Start() <= from < Look(from).end.
  FileRange RangeFrom(int64_t from, int64_t end, int64_t most);

 private:
  // Takes the wakes to call. REQUIRES: mu_ held.
  std::vector<std::function<void()>> TakeWakes();

  const SpoolSite site_;
  const UniqueFd file_;
  const int64_t start_;
  int64_t claimed_ = 0;  // the producer's alone

  std::mutex mu_;
  int64_t end_;  // guarded by mu_
  bool ended_ = false;
  std::optional<Error> failure_;
  std::vector<std::function<void()>> wakes_;
};

}  // namespace kav::proxy::broadcast
