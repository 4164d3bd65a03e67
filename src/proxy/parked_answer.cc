#include "proxy/parked_answer.h"

#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "base/copy.h"
#include "base/log.h"
#include "metrics/gateway_metrics.h"

namespace kav::proxy {

namespace {

// About what one pull moves: a chunk, so a waiting connection holds little besides its queue.
constexpr int64_t kPullBytes = 64 << 10;
// The most of the cached rest taken as copies rather than as a file range (a value kept in the
// metadata store, or one read from another node): more would be held in memory for a client that
// may not read it for minutes.
constexpr int64_t kMostCopied = 1 << 20;
// How long the cache may take to say what it holds, on a worker of the server's loops.
constexpr auto kCacheReadTime = std::chrono::seconds(5);

// Takes the cached rest into the connection's outbound: file ranges as ranges, a little as copies.
class OutboundWriter final : public Writer {
 public:
  explicit OutboundWriter(http::Outbound& out) : out_(out) {}

  Result<void> Write(std::span<const char> data) override {
    if (copied_ + static_cast<int64_t>(data.size()) > kMostCopied) {
      return Fail("the cached rest of the answer is not in a local file");
    }
    const std::array<std::span<const char>, 1> pieces{data};
    out_.HoldBytes(pieces);
    copied_ += static_cast<int64_t>(data.size());
    taken_ += static_cast<int64_t>(data.size());
    return {};
  }
  bool SendsFiles() const override { return true; }
  Result<void> SendFile(const FileRange& range) override {
    if (range.keep_alive == nullptr) return Fail("a cached file range that does not keep its file");
    out_.HoldFile(range);
    taken_ += range.length;
    return {};
  }

  int64_t Taken() const { return taken_; }

 private:
  http::Outbound& out_;
  int64_t copied_ = 0;
  int64_t taken_ = 0;
};

}  // namespace

struct ParkedAnswer::WakeSlot {
  // Calls the wake unless it was turned off; turning it off waits for a call under way.
  void Fire() {
    std::lock_guard lock(mu);
    if (wake) wake();
  }
  void Set(std::function<void()> fn) {
    std::lock_guard lock(mu);
    wake = std::move(fn);
  }
  std::mutex mu;
  std::function<void()> wake;
};

ParkedAnswer::ParkedAnswer(broadcast::Listener listener, Owed owed, std::optional<FromCache> from_cache)
    : listener_(std::move(listener)),
      owed_(std::move(owed)),
      from_cache_(std::move(from_cache)),
      wake_(std::make_shared<WakeSlot>()) {}

ParkedAnswer::~ParkedAnswer() {
  // No wake may reach the connection from here on, whoever calls it.
  wake_->Set(nullptr);
  listener_.Chunks().ClearWake();
  fill_watch_.Reset();
  if (pulled_ > 0) metrics::BytesTransferred("out").Increment(static_cast<double>(pulled_));
}

void ParkedAnswer::SetWake(std::function<void()> wake) { wake_->Set(std::move(wake)); }

Result<http::BodySource::Pulled> ParkedAnswer::Pull(http::Outbound& out) {
  switch (stage_) {
    case Stage::kListening:
      return PullQueued(out);
    case Stage::kAwaitingFill:
      return PullFromCache(out);
    case Stage::kDone:
      return Pulled::kEnd;
  }
  return Pulled::kEnd;
}

Result<http::BodySource::Pulled> ParkedAnswer::PullQueued(http::Outbound& out) {
  int64_t moved = 0;
  bool wake_set = false;
  while (moved < kPullBytes) {
    std::optional<broadcast::Chunk> item = listener_.Chunks().TryReceive();
    if (!item) {
      if (moved > 0) return Pulled::kMore;
      if (wake_set) return Pulled::kWait;
      // Set before looking again, so a chunk that comes in between is not missed.
      listener_.Chunks().WakeOnItem([slot = wake_] { slot->Fire(); });
      wake_set = true;
      continue;
    }
    if (!item->IsFinal()) {
      const std::string_view bytes = item->Bytes();
      const std::array<std::span<const char>, 1> pieces{std::span<const char>(bytes.data(), bytes.size())};
      out.HoldBytes(pieces);
      moved += static_cast<int64_t>(bytes.size());
      owed_.sent += static_cast<int64_t>(bytes.size());
      pulled_ += static_cast<int64_t>(bytes.size());
      continue;
    }
    listener_.Chunks().ClearWake();
    if (!item->err) {
      stage_ = Stage::kDone;
      if (owed_.sent != owed_.declared) {
        return Fail("the fetched body ended at " + std::to_string(owed_.sent) + " of " +
                    std::to_string(owed_.declared) + " bytes");
      }
      return moved > 0 ? Pulled::kMore : Pulled::kEnd;
    }
    if (!Is(*item->err, broadcast::ErrSlowConsumer())) return Fail(*item->err);
    if (!from_cache_) {
      metrics::RecordBroadcastSlowConsumer();
      return Fail(*item->err);
    }
    stage_ = Stage::kAwaitingFill;
    return moved > 0 ? Pulled::kMore : PullFromCache(out);
  }
  return Pulled::kMore;
}

Result<http::BodySource::Pulled> ParkedAnswer::PullFromCache(http::Outbound& out) {
  const ContextPtr& fill_ended = from_cache_->fill_ended;
  if (!fill_ended->Done()) {
    fill_watch_ = fill_ended->OnDone([slot = wake_] { slot->Fire(); });
    if (!fill_ended->Done()) return Pulled::kWait;
  }
  stage_ = Stage::kDone;
  const ContextPtr deadline = WithTimeout(Background(), kCacheReadTime);
  const cache::Cache& cache = from_cache_->cache;
  Result<std::optional<cache::CachedObjectMeta>> meta = cache.GetMeta(*deadline, owed_.bucket, owed_.key);
  if (!meta) return Fail(meta.error());
  // Another answer (or none) is no continuation of this one.
  if (!*meta || (*meta)->etag != owed_.etag || (*meta)->content_length != owed_.declared) {
    return Fail("the cache does not hold the fetched object to send the rest of it from");
  }
  OutboundWriter rest(out);
  KAV_RETURN_IF_ERROR(cache.GetRangeStream(*deadline, cache::BodyRef::Of(owed_.bucket, owed_.key, **meta),
                                           owed_.sent, std::nullopt, rest));
  if (owed_.sent + rest.Taken() != owed_.declared) return Fail("the cached object is shorter than its answer");
  log::Debug("Rest of a fetched answer sent from the cache",
             {{"bucket", owed_.bucket}, {"key", owed_.key}, {"start", owed_.sent}});
  pulled_ += rest.Taken();
  owed_.sent = owed_.declared;
  return Pulled::kMore;
}

}  // namespace kav::proxy
