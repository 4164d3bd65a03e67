#include "proxy/parked_answer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "metrics/gateway_metrics.h"

namespace kav::proxy {

namespace {

// About what one pull moves from the listener's queue: a chunk, so a waiting connection holds little
// besides its queue.
constexpr int64_t kPullBytes = 64 << 10;
// The most of the spool one pull hands over: a range of its file, which costs no memory, so a pull
// may take much more than a chunk.
constexpr int64_t kSpoolPullBytes = 4 << 20;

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

ParkedAnswer::ParkedAnswer(broadcast::Listener listener, Owed owed, std::optional<broadcast::Chunk> first)
    : listener_(std::move(listener)),
      first_(std::move(first)),
      owed_(std::move(owed)),
      wake_(std::make_shared<WakeSlot>()) {}

ParkedAnswer::~ParkedAnswer() {
  // No wake may reach the connection from here on, whoever calls it.
  wake_->Set(nullptr);
  listener_.Chunks().ClearWake();
  if (pulled_ > 0) metrics::BytesTransferred("out").Increment(static_cast<double>(pulled_));
}

void ParkedAnswer::SetWake(std::function<void()> wake) { wake_->Set(std::move(wake)); }

Result<http::BodySource::Pulled> ParkedAnswer::Pull(http::Outbound& out) {
  switch (stage_) {
    case Stage::kListening:
      return PullQueued(out);
    case Stage::kSpooled:
      return PullSpooled(out);
    case Stage::kDone:
      return Pulled::kEnd;
  }
  return Pulled::kEnd;
}

Result<http::BodySource::Pulled> ParkedAnswer::PullQueued(http::Outbound& out) {
  int64_t moved = 0;
  bool wake_set = false;
  while (moved < kPullBytes) {
    std::optional<broadcast::Chunk> item = std::exchange(first_, std::nullopt);
    if (!item) item = listener_.Chunks().TryReceive();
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
    stage_ = Stage::kDone;
    if (!item->err) {
      if (owed_.sent != owed_.declared) {
        return Fail(BreakOff(Error("the fetched body ended at " + std::to_string(owed_.sent) + " of " +
                                   std::to_string(owed_.declared) + " bytes"),
                             false));
      }
      return moved > 0 ? Pulled::kMore : Pulled::kEnd;
    }
    // A request for the rest that failed ends an answer cut off behind its fetch.
    const bool cut_off = Is(*item->err, broadcast::ErrSlowConsumer()) || resumed_at_.has_value();
    if (!Is(*item->err, broadcast::ErrSlowConsumer())) return Fail(BreakOff(*item->err, cut_off));
    if (TakeSpool()) return moved > 0 ? Pulled::kMore : PullSpooled(out);
    if (Resume()) return moved > 0 ? Pulled::kMore : PullQueued(out);
    return Fail(BreakOff(Error("cut off behind its fetch, which kept nothing to go on from"), true));
  }
  return Pulled::kMore;
}

bool ParkedAnswer::Resume() {
  // One request for the rest at a time, and another only after the last one brought bytes.
  if (!owed_.resume || (resumed_at_ && *resumed_at_ >= owed_.sent)) return false;
  std::optional<broadcast::Listener> rest = owed_.resume(owed_.sent);
  if (!rest) return false;
  resumed_at_ = owed_.sent;
  listener_ = std::move(*rest);
  spool_ = broadcast::SpoolReading();
  stage_ = Stage::kListening;
  return true;
}

bool ParkedAnswer::TakeSpool() {
  broadcast::SpoolReading spool = listener_.TakeSpoolAfterCut();
  if (!spool || spool->Start() > owed_.sent) return false;
  spool_ = std::move(spool);
  stage_ = Stage::kSpooled;
  // The broadcast has nothing more for this client: let its fetch go (the spool keeps what it needs).
  broadcast::Listener done = std::move(listener_);
  return true;
}

Result<http::BodySource::Pulled> ParkedAnswer::PullSpooled(http::Outbound& out) {
  if (owed_.sent == owed_.declared) {
    stage_ = Stage::kDone;
    return Pulled::kEnd;
  }
  const broadcast::Spool::Extent held = spool_->Look(owed_.sent, [slot = wake_] { slot->Fire(); });
  const int64_t end = std::min(held.end, owed_.declared);
  if (end > owed_.sent) {
    const FileRange range = spool_->RangeFrom(owed_.sent, end, kSpoolPullBytes);
    out.HoldFile(range);
    owed_.sent += range.length;
    pulled_ += range.length;
    return Pulled::kMore;
  }
  if (!held.ended) return Pulled::kWait;
  // The spool failed, or its fetch ended short: the rest may still come from the upstream.
  if (Resume()) return PullQueued(out);
  stage_ = Stage::kDone;
  // Cut off behind its fetch, and the spool could not make up for it.
  return Fail(BreakOff(held.failure.value_or(Error("the fetched body ended at " + std::to_string(held.end) +
                                                   " of " + std::to_string(owed_.declared) + " bytes")),
                       true));
}

Error ParkedAnswer::BreakOff(const Error& why, bool cut_off) {
  WarnBrokeOff(owed_.bucket, owed_.key, owed_.sent, owed_.declared, why, cut_off, true);
  return why;
}

void WarnBrokeOff(std::string_view bucket, std::string_view key, int64_t sent, int64_t declared, const Error& why,
                  bool cut_off, bool handed_off) {
  if (cut_off) metrics::RecordBroadcastSlowConsumer();
  log::Warn(handed_off ? "Handed-off answer broke off before its end" : "Fetched answer broke off before its end",
            {{"bucket", bucket}, {"key", key}, {"sent", sent}, {"declared", declared}, {"error", why}});
}

}  // namespace kav::proxy
