// A fetch's body kept on disk from some byte on, written as the fetch receives it, so that a reader
// the broadcast cut off (its client paused, or fell a window behind) goes on from its own byte at its
// own pace: from what the fetch already received at once, and from the rest as it comes. The bytes
// are the fetch's own, so what such a reader is sent is always the version its answer began with,
// whatever the cache holds by then, and wherever the cache keeps the object.
//
// A spool claims the room for the whole rest of the body before its first write, from what the site
// has free (the disk budget's free room, then the volume's above its reserve): where that room is
// not there, the spool ends at once holding nothing, its readers go on another way, and nothing
// waits for room. The file is unlinked from the moment it is made: it lies on the volume only while
// a descriptor holds it, and goes with the last of the spool's holders (its writer until the body's
// end, cut-off readers, file ranges queued on their connections). Whoever drops the last holder, the
// file is closed by the site's `discard` (off that thread: freeing a large file's blocks takes long,
// and the last holder is often a connection's event loop). What was claimed and never written is
// given back once the spool ended.
//
// The producer only hands chunks over (Append, a queue push): a task of the site's (`run`) claims
// the room, makes the file and writes the chunks to it in order, so neither the producer nor
// whoever begins the spool (a cut, maybe on another fetch's thread, under the broadcaster's lock)
// waits for the disk or the room. The chunks wait in memory until written, counted in their pool.
//
// Readers that go on from the spool hold a SpoolReading while they do, so that the fetch knows it
// has readers still and reads on to the body's end for them (Readers).
//
// Thread-safe: producers' Append and End calls are ordered by the caller (the broadcaster's lock);
// any number of readers call Look and RangeFrom on any thread. Nothing blocks: only the writer task
// (or, for a site without one, Append itself) writes the file. A spool is shared (Open returns a
// shared pointer), and a range it hands out keeps it alive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/unique_fd.h"
#include "proxy/broadcast/chunk.h"

namespace kav::proxy::broadcast {

// Where spools are made, what their bytes are counted against, and what writes them.
struct SpoolSite {
  std::string dir;  // an existing directory on the cache's volume
  // Takes room for `bytes` to be written, only where it is free; never waits. False refuses them.
  // Null: nothing is counted (and `wrote` and `give_back` are not called).
  std::function<bool(int64_t bytes)> claim;
  // `bytes` of a claim now lie in the file.
  std::function<void(int64_t bytes)> wrote;
  // Gives back claimed bytes that were never written.
  std::function<void(int64_t bytes)> give_back;
  // Closes a spool's file and then gives back the `written` bytes, on a thread of its own. Null: the
  // file is closed where the spool goes, and `release` gives the bytes back.
  std::function<void(UniqueFd file, int64_t written)> discard;
  std::function<void(int64_t bytes)> release;
  // Starts a spool's writer: a task that returns soon once its context ends; false when none can
  // start. Null: Append writes on the caller's thread (for tests).
  std::function<bool(std::function<void(const Context&)> task)> run;
};

// "no room on the cache's volume for the spool": a spool whose claim was refused. Recognise it with
// Is().
const Error& ErrNoSpoolRoom();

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

  // A spool of the body from byte `start` on, `length` bytes at most, with its writer started. The
  // writer claims their room and makes the spool's file (a new unlinked file under `site.dir`)
  // before it writes anything: a spool whose site has not that room free ends at once with
  // ErrNoSpoolRoom, holding nothing. Fails only when the writer cannot start.
  static Result<std::shared_ptr<Spool>> Open(SpoolSite site, int64_t start, int64_t length);

  Spool(Passkey, SpoolSite site, int64_t start, int64_t length);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The first body byte it holds.
  int64_t Start() const { return start_; }

  // Producer: the next bytes of the body, written to the file after those before. Past the claimed
  // length, or after a failure (a failed write), nothing more is kept, and readers past what it
  // holds get that failure.
  void Append(ChunkData chunk);
  // Producer: the fetch ended, with `outcome` (nothing for a body that ended plainly). Readers learn
  // it once what came before is written. Later Appends are ignored.
  void End(std::optional<Error> outcome);

  // What a reader at body byte `from` finds now. When nothing past `from` is held yet and more can
  // come, `wake` is kept and called once (from the producer's thread) as soon as something changes;
  // a reader that gives up leaves it to be called harmlessly.
  Extent Look(int64_t from, std::function<void()> wake);
  // Bytes from..end of what is held, at most `most` of them, as a range of the file that keeps the
  // spool alive. REQUIRES: Start() <= from < Look(from).end.
  FileRange RangeFrom(int64_t from, int64_t end, int64_t most);

  // How many SpoolReadings exist: readers that go on from the spool.
  int Readers() const { return readers_.load(std::memory_order_acquire); }

 private:
  friend class SpoolReading;

  // The writer task: writes what is handed over until the spool ended or `ctx` ends.
  void WriteUntilEnded(const Context& ctx);
  // Claims the room and makes the file; the failure that ends the spool instead. Writer only.
  std::optional<Error> Prepare();
  // Writes the chunks handed over so far (after Prepare, the first time) and, once none is left
  // after End, ends the spool. Writer only.
  void WritePending();
  // Ends the spool with `failure` (or the producer's outcome), gives back the room never written,
  // and wakes the readers. Only the writer calls it. REQUIRES: mu_ held by `lock`, which it
  // releases.
  void Finish(std::unique_lock<std::mutex>& lock, std::optional<Error> failure);
  // Takes the wakes to call. REQUIRES: mu_ held.
  std::vector<std::function<void()>> TakeWakes();

  const SpoolSite site_;
  const int64_t start_;
  const int64_t length_;
  // The writer's (and the destructor's) alone: the file is made before the first write, which is
  // what lets readers at it; moved to the site's discard only by the destructor.
  UniqueFd file_;
  bool prepared_ = false;
  int64_t claimed_ = 0;  // given back down to what was written once the spool ended
  std::atomic<int> readers_{0};

  std::mutex mu_;
  std::condition_variable handed_;  // the writer waits on it for chunks, the end, or its stop
  int64_t end_;                     // guarded by mu_: written up to here
  int64_t handed_end_;              // guarded by mu_: handed over up to here
  std::deque<ChunkData> pending_;   // guarded by mu_: handed over, not written yet
  std::optional<std::optional<Error>> ending_;  // guarded by mu_: End's outcome, once it came
  bool ended_ = false;
  std::optional<Error> failure_;
  std::vector<std::function<void()>> wakes_;
};

// A reader that goes on from a spool: counted in the spool's Readers while it lives. Movable; one
// reader's.
class SpoolReading {
 public:
  SpoolReading() = default;
  explicit SpoolReading(std::shared_ptr<Spool> spool) : spool_(std::move(spool)) {
    if (spool_) spool_->readers_.fetch_add(1, std::memory_order_acq_rel);
  }
  SpoolReading(SpoolReading&& other) noexcept : spool_(std::move(other.spool_)) {}
  SpoolReading& operator=(SpoolReading&& other) noexcept {
    if (this != &other) {
      Leave();
      spool_ = std::move(other.spool_);
    }
    return *this;
  }
  SpoolReading(const SpoolReading&) = delete;
  SpoolReading& operator=(const SpoolReading&) = delete;
  ~SpoolReading() { Leave(); }

  Spool* Get() const { return spool_.get(); }
  Spool* operator->() const { return spool_.get(); }
  explicit operator bool() const { return spool_ != nullptr; }

 private:
  void Leave() {
    if (spool_) spool_->readers_.fetch_sub(1, std::memory_order_acq_rel);
    spool_.reset();
  }

  std::shared_ptr<Spool> spool_;
};

}  // namespace kav::proxy::broadcast
