// A fetch's body kept on disk from some byte on, written as the fetch receives it, so that a reader
// the broadcast cut off (its client paused, or fell a window behind) goes on from its own byte at its
// own pace: from what the fetch already received at once, and from the rest as it comes. The bytes
// are the fetch's own, so what such a reader is sent is always the version its answer began with,
// whatever the cache holds by then, and wherever the cache keeps the object.
//
// The file is unlinked from the moment it is made: it lies on the volume only while a descriptor
// holds it, and goes with the last of the spool's holders (the fetch until its end, cut-off readers,
// file ranges queued on their connections). Whoever drops the last holder, the file is closed by
// the site's `discard` (off that thread: freeing a large file's blocks takes long, and the last
// holder is often a connection's event loop). Its bytes are admitted through the site's account as
// they are written (the cache's disk budget, which makes room first as it does for a value being
// written, and its volume's free-space reserve) and given back once the file is closed. A claim the
// account refuses, when the producer cannot make room either, or a write that fails, ends the
// spool there: readers get what it holds, then its failure.
//
// Readers that go on from the spool hold a SpoolReading while they do, so that the fetch knows it
// has readers still and reads on to the body's end for them (Readers).
//
// Thread-safe: one producer at a time calls Append and End (from any thread, its calls ordered by a
// lock of its own, as the broadcaster's spool lock orders them); any number of readers call Look and
// RangeFrom on any thread. Nothing blocks but Append: its write to the file (page cache, a chunk at
// a time) and its claim, which waits while the site makes room. A spool is shared (Open returns a
// shared pointer), and a range it hands out keeps it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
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
  // Admits bytes about to be written, waiting for room at most `patience` (lowered by the time
  // waited; one spool's waits together); false refuses them. Null: nothing is counted.
  std::function<bool(int64_t bytes, std::chrono::steady_clock::duration& patience)> claim;
  // Closes a spool's file and then gives back the `claimed` bytes, on a thread of its own. Null: the
  // file is closed where the spool goes, and `release` gives the bytes back.
  std::function<void(UniqueFd file, int64_t claimed)> discard;
  std::function<void(int64_t bytes)> release;
};

// How long a spool may wait for room, over all its bytes (as a value being written may).
inline constexpr std::chrono::seconds kSpoolRoomPatience{2};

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

  // Producer: writes the next bytes of the body. When the site refuses them room, `make_room` (when
  // given) is asked to free some (a fetch gives up its fill, whose copy of the body takes that
  // room): when it did, the claim is tried again for a while. After a failure (refused claim,
  // failed write) nothing more is kept, and readers past what it holds get that failure.
  void Append(std::string_view bytes, const std::function<bool()>& make_room = nullptr);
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

  // How many SpoolReadings exist: readers that go on from the spool.
  int Readers() const { return readers_.load(std::memory_order_acquire); }

 private:
  friend class SpoolReading;

  // Admits `size` more bytes, asking `make_room` once when the site refuses them. Producer only.
  bool Claim(int64_t size, const std::function<bool()>& make_room);
  // Takes the wakes to call. REQUIRES: mu_ held.
  std::vector<std::function<void()>> TakeWakes();

  const SpoolSite site_;
  UniqueFd file_;  // moved to the site's discard only by the destructor
  const int64_t start_;
  int64_t claimed_ = 0;  // the producer's alone
  std::chrono::steady_clock::duration patience_ = kSpoolRoomPatience;  // the producer's alone
  std::atomic<int> readers_{0};

  std::mutex mu_;
  int64_t end_;  // guarded by mu_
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
