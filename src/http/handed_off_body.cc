#include "http/handed_off_body.h"

#include <fmt/format.h>

namespace kav::http {

HandedOffBody::HandedOffBody(std::unique_ptr<BodySource> source, uint64_t owed, EventLoops::Waker waker)
    : waker_(waker), owed_(owed), source_(std::move(source)) {
  source_->SetWake([this] { Wake(); });
}

HandedOffBody::~HandedOffBody() { source_.reset(); }

Result<BodySource::Pulled> HandedOffBody::Pull(Outbound& out) {
  // Every wake until now is answered by this pull: the source says what it has.
  state_.store(kRunning, std::memory_order_release);
  const uint64_t before = out.AddedBytes();
  Result<BodySource::Pulled> pulled = source_->Pull(out);
  const uint64_t given = out.AddedBytes() - before;
  if (!pulled) return pulled;
  // Checked before anything of it is sent: the bytes past the declared length never go out.
  if (given > owed_) {
    return Fail(fmt::format("http: response body source gave {} bytes more than the {} owed", given - owed_, owed_));
  }
  owed_ -= given;
  if (*pulled == BodySource::Pulled::kEnd && owed_ > 0) {
    return Fail(fmt::format("http: response body source ended {} bytes short", owed_));
  }
  return pulled;
}

bool HandedOffBody::BeginWait() {
  uint8_t expected = kRunning;
  return state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel);
}

// The exchange makes one wake, and only one, find the step waiting: that one re-arms the socket.
void HandedOffBody::Wake() {
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kWaiting) waker_.Wake();
}

}  // namespace kav::http
